#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace zuvo::platform {

// Follows the kernel's news of links and IPv4 addresses (an rtnetlink socket read from the
// event loop) and says changed() once things have been quiet for a moment, so that a burst of
// news (an interface coming up with its address and routes) is one change.
class InterfaceWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuietMs = 1000;

    // Watching starts here; without a socket (refused by the system) it never says anything.
    explicit InterfaceWatcher(QObject *parent = nullptr, int quietMs = kQuietMs);
    ~InterfaceWatcher() override;

    bool watching() const { return _fd >= 0; }

signals:
    void changed();

private:
    void _read();

    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
    QTimer _quiet;
};

} // namespace zuvo::platform
