#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

// After the Qt headers: moc cannot read <concepts> when this comes first.
#include "protocol/one_shot.h"

#include <vector>

class QDialog;
class QStackedWidget;

namespace zuvo {

// A page of the navigator. The back gesture asks it first.
class Screen : public QWidget {
    Q_OBJECT
public:
    explicit Screen(QWidget *parent = nullptr) : QWidget(parent) {}
    // false keeps the route; the screen may act on the attempt itself.
    virtual bool willPop() { return true; }
};

enum class RouteKind { page, fullScreenDialog };

// The one navigation stack of a window: page routes in a QStackedWidget (covered pages keep their
// state), full-screen dialog routes, and window-modal dialogs over the top route that stack,
// the newest on top. Removed pages and dialogs are deleted later; their waiters resume first.
class Navigator : public QObject {
    Q_OBJECT
public:
    Navigator(QWidget *window, QStackedWidget *stack);
    // Resumes every waiter; the pages go with the window.
    ~Navigator() override;

    // The window exists and has not been closed.
    bool isReady() const { return _window && !_closed; }
    QWidget *window() const { return _window; }

    void push(QWidget *page, RouteKind kind = RouteKind::page);
    // Pushes page and waits until its route is gone (popped, replaced or removed).
    QCoro::Task<void> pushAndWait(QWidget *page, RouteKind kind = RouteKind::page);
    // Removes the route of page; false when page is not a route or is the only one.
    bool remove(QWidget *page);
    // Removes the top route, never the last one.
    bool pop();
    // The back gesture: pops the top route when its screen allows it. Dialogs are not popped.
    void maybePop();
    // Puts page in the place of old's route.
    void replace(QWidget *old, QWidget *page);
    // Removes every route above the first one.
    void popUntilFirst();
    // Pushes page and removes every other route beneath it, dialogs included.
    void resetTo(QWidget *page);
    // Opens dialog window-modal over the top route and waits until it closes.
    QCoro::Task<void> showDialog(QDialog *dialog);

    QList<QWidget *> routes() const;
    QWidget *top() const;
    RouteKind kindOf(QWidget *page) const;
    QList<QDialog *> dialogs() const;
    // Object names of the routes, bottom first, then of the open dialogs, oldest first.
    QStringList describe() const;

signals:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Route {
        QPointer<QWidget> page;
        RouteKind kind;
        OneShot<> gone;
    };
    struct OpenDialog {
        QPointer<QDialog> dialog;
        OneShot<> closed;
    };

    std::vector<Route>::iterator _find(QWidget *page);
    void _show();
    // Takes a route out of the stack; its waiters are resumed by the caller once the stack is settled.
    OneShot<> _detach(std::vector<Route>::iterator it);
    void _closeDialog(QDialog *dialog);

    QPointer<QWidget> _window;
    QPointer<QStackedWidget> _stack;
    bool _closed = false;
    std::vector<Route> _routes;
    std::vector<OpenDialog> _dialogs;
};

} // namespace zuvo
