#pragma once

#include "app/theme/line_icons.h"

#include <QWidget>

namespace zuvo {

// One line icon at a fixed size.
class Icon : public QWidget {
public:
    Icon(IconKind kind, int size = 18, QWidget *parent = nullptr);
    IconKind kind() const { return _kind; }
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    IconKind _kind;
    int _size;
};

} // namespace zuvo
