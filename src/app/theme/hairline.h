#pragma once

#include <QWidget>

namespace zuvo {

// The horizontal rule: 1 pixel in the rule colour, inset from the left by indent.
class Hairline : public QWidget {
public:
    explicit Hairline(qreal indent = 0, QWidget *parent = nullptr);
    qreal indent() const { return _indent; }
    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    qreal _indent;
};

} // namespace zuvo
