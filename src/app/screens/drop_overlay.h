#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace zuvo {

// Makes a screen a drop target for files: covers it while files are dragged over it, and hands
// the URLs dropped, or pasted (Ctrl+V of files copied in the file manager), to onUrls. Never takes
// pointer input.
class DropOverlay : public QWidget {
public:
    using OnUrls = std::function<void(QList<QUrl> urls)>;
    using OnText = std::function<void(const QString &text)>;
    // accepting: whether drops are taken now; empty: always. onText: where a pasted text without
    // files goes; empty: nowhere.
    DropOverlay(QWidget *screen, OnUrls onUrls, std::function<bool()> accepting = {}, OnText onText = {});

    bool isDragging() const { return isVisible(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    void _setDragging(bool dragging);

    QWidget *_screen;
    OnUrls _onUrls;
    std::function<bool()> _accepting;
    OnText _onText;
};

} // namespace zuvo
