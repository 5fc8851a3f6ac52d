#pragma once

#include <QWidget>

namespace zuvo {

// The flat top bar of a page: an optional back control and a left-aligned title.
class TopBar : public QWidget {
    Q_OBJECT
public:
    TopBar(const QString &title, bool back, QWidget *parent = nullptr);

signals:
    void backRequested();
};

} // namespace zuvo
