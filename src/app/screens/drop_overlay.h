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
    // accepting: whether drops are taken now; empty: always.
    DropOverlay(QWidget *screen, OnUrls onUrls, std::function<bool()> accepting = {});
    // Ctrl+V with a text and no files on the clipboard hands the text here; none: ignored.
    void setOnText(std::function<void(QString)> onText) { _onText = std::move(onText); }

    bool isDragging() const { return isVisible(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    void _setDragging(bool dragging);

    QWidget *_screen;
    OnUrls _onUrls;
    std::function<void(QString)> _onText;
    std::function<bool()> _accepting;
};

} // namespace zuvo
