#pragma once

#include <QWidget>

namespace zuvo {

// Covers the window while files are dragged over it; never takes pointer input.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget *parent);

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace zuvo
