#pragma once

#include <QTimer>
#include <QWidget>

namespace zuvo {

// A small spinning progress mark; it animates only while shown.
class Spinner : public QWidget {
public:
    Spinner(int size, qreal stroke, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    int _size;
    qreal _stroke;
    int _angle = 0;
    QTimer _tick;
};

} // namespace zuvo
