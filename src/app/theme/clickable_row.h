#pragma once

#include <QWidget>

#include <functional>

namespace zuvo {

// A row that acts on a left click inside it, or on Space or Return when focused.
class ClickableRow : public QWidget {
public:
    explicit ClickableRow(std::function<void()> onClick, QWidget *parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::function<void()> _onClick;
};

} // namespace zuvo
