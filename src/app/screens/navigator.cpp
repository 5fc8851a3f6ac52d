/*
 * Keeps the window's pages and open dialogs, and lets coroutines wait until one of them is gone.
 * Pages stand in _routes with the last on top, and _show() makes the QStackedWidget follow;
 * dialogs stand in _dialogs. An entry carries a OneShot whose copies share one state. Removals
 * take the entry out first and complete its OneShot last, because a resumed waiter may navigate
 * again and must find the lists settled.
 */
#include "app/screens/navigator.h"

#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStackedWidget>

namespace zuvo {

Navigator::Navigator(QWidget *window, QStackedWidget *stack) : QObject(window), _window(window), _stack(stack) {
    window->installEventFilter(this);
}

Navigator::~Navigator() {
    // The waiters are copied out and both lists emptied before any is completed, so a coroutine
    // that resumes finds no half-destroyed entries.
    std::vector<OneShot<>> waiters;
    for (Route &r : _routes) waiters.push_back(r.gone);
    for (OpenDialog &d : _dialogs) waiters.push_back(d.closed);
    _routes.clear();
    _dialogs.clear();
    for (OneShot<> &w : waiters) w.complete();
}

bool Navigator::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Close:
            // The window never refuses its close.
            _closed = true;
            break;
        case QEvent::KeyPress: {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Escape || (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier)) {
                maybePop();
                // Swallowed even when maybePop() refuses, as it does on the first page.
                return true;
            }
            break;
        }
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::BackButton) {
                maybePop();
                return true;
            }
            break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

std::vector<Navigator::Route>::iterator Navigator::_find(QWidget *page) {
    return std::find_if(_routes.begin(), _routes.end(), [page](const Route &r) { return r.page == page; });
}

void Navigator::_show() {
    // Stack and page are guarded pointers that may have turned null, in which case only the signal
    // is sent.
    if (_stack && !_routes.empty() && _routes.back().page) _stack->setCurrentWidget(_routes.back().page);
    emit changed();
}

OneShot<> Navigator::_detach(std::vector<Route>::iterator it) {
    // Both are copied first because erase() invalidates the iterator. The caller must still call
    // _show() and then complete the returned OneShot.
    OneShot<> gone = it->gone;
    QPointer<QWidget> page = it->page;
    _routes.erase(it);
    if (page) {
        if (_stack) _stack->removeWidget(page);
        page->hide();
        // Deletion waits for the event loop, since the page's own back button may have led here
        // and its handler is still running.
        page->deleteLater();
    }
    return gone;
}

void Navigator::push(QWidget *page, RouteKind kind) {
    if (_stack) _stack->addWidget(page);
    _routes.push_back(Route{page, kind, OneShot<>()});
    _show();
}

QCoro::Task<void> Navigator::pushAndWait(QWidget *page, RouteKind kind) {
    push(page, kind);
    // Copied, because a reference into _routes would dangle once the vector grows or the route is
    // erased.
    OneShot<> gone = _routes.back().gone;
    co_await gone;
}

bool Navigator::remove(QWidget *page) {
    auto it = _find(page);
    // The last remaining page can't be removed; replace() and resetTo() can exchange it.
    if (it == _routes.end() || _routes.size() < 2) return false;
    OneShot<> gone = _detach(it);
    _show();
    gone.complete();
    return true;
}

bool Navigator::pop() {
    if (_routes.size() < 2) return false;
    return remove(_routes.back().page);
}

void Navigator::maybePop() {
    // An open dialog blocks going back, so the page beneath it stays.
    if (_routes.size() < 2 || !_dialogs.empty()) return;
    QWidget *top = _routes.back().page;
    if (auto *screen = qobject_cast<Screen *>(top); screen && !screen->willPop()) return;
    // The screen may have navigated itself while asked.
    if (!_routes.empty() && _routes.back().page == top) remove(top);
}

void Navigator::replace(QWidget *old, QWidget *page) {
    auto it = _find(old);
    if (it == _routes.end()) {
        push(page);
        return;
    }
    // Kept as a number, as the iterator dies in _detach(). Replacing B in A, B, C uses index 1 and
    // gives A, new, C, with C still on top.
    const size_t index = size_t(it - _routes.begin());
    if (_stack) _stack->addWidget(page);
    OneShot<> gone = _detach(it);
    _routes.insert(_routes.begin() + ptrdiff_t(index), Route{page, RouteKind::page, OneShot<>()});
    _show();
    gone.complete();
}

void Navigator::popUntilFirst() {
    std::vector<OneShot<>> gone;
    while (_routes.size() > 1) gone.push_back(_detach(_routes.end() - 1));
    // Called once after the loop, so changed() is sent a single time however many pages went.
    _show();
    for (OneShot<> &g : gone) g.complete();
}

void Navigator::resetTo(QWidget *page) {
    // The new page goes in first, then the oldest leave from the front: A, B becomes A, B, new,
    // then B, new, then new alone.
    push(page);
    std::vector<OneShot<>> gone;
    while (_routes.size() > 1) gone.push_back(_detach(_routes.begin()));
    // Taken out before the dialogs are hidden, so a finished or destroyed signal from one of them
    // finds no entry to close a second time.
    std::vector<OpenDialog> dialogs = std::move(_dialogs);
    _dialogs.clear();
    for (OpenDialog &d : dialogs) {
        if (d.dialog) {
            d.dialog->hide();
            d.dialog->deleteLater();
        }
        gone.push_back(d.closed);
    }
    _show();
    for (OneShot<> &g : gone) g.complete();
}

QCoro::Task<void> Navigator::showDialog(QDialog *dialog) {
    // setParent() replaces the window flags, so the dialog's own are passed along to survive.
    dialog->setParent(_window, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
    OneShot<> closed;
    _dialogs.push_back(OpenDialog{dialog, closed});
    connect(dialog, &QDialog::finished, this, [this, dialog] { _closeDialog(dialog); });
    // Covers a dialog deleted without finishing, whose waiter would otherwise never resume. After
    // a normal close the entry is already gone and this second call returns early.
    connect(dialog, &QObject::destroyed, this, [this, dialog] { _closeDialog(dialog); });
    dialog->open();
    emit changed();
    co_await closed;
}

void Navigator::_closeDialog(QDialog *dialog) {
    // When destroyed is emitted, the guarded pointer is already null, so a null entry has to match
    // as well.
    auto it = std::find_if(_dialogs.begin(), _dialogs.end(),
                           [dialog](const OpenDialog &d) { return d.dialog == dialog || d.dialog.isNull(); });
    if (it == _dialogs.end()) return;
    OneShot<> closed = it->closed;
    QPointer<QDialog> d = it->dialog;
    _dialogs.erase(it);
    if (d) {
        d->hide();
        d->deleteLater();
    }
    emit changed();
    closed.complete();
}

QList<QWidget *> Navigator::routes() const {
    QList<QWidget *> out;
    // A page deleted elsewhere appears as null here, whereas dialogs() leaves such entries out.
    for (const Route &r : _routes) out << r.page.data();
    return out;
}

QWidget *Navigator::top() const { return _routes.empty() ? nullptr : _routes.back().page.data(); }

RouteKind Navigator::kindOf(QWidget *page) const {
    for (const Route &r : _routes)
        if (r.page == page) return r.kind;
    // An unknown page also counts as an ordinary one.
    return RouteKind::page;
}

QList<QDialog *> Navigator::dialogs() const {
    QList<QDialog *> out;
    for (const OpenDialog &d : _dialogs)
        if (d.dialog) out << d.dialog.data();
    return out;
}

QStringList Navigator::describe() const {
    QStringList out;
    // Pages come bottom to top, then dialogs in opening order; "?" marks a page that no longer
    // exists.
    for (const Route &r : _routes) out << (r.page ? r.page->objectName() : QStringLiteral("?"));
    for (const OpenDialog &d : _dialogs)
        if (d.dialog) out << d.dialog->objectName();
    return out;
}

} // namespace zuvo
