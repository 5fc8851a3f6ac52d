#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace zuvo {

// Coalesces change notifications: urgent ones rebuild at once, the rest at most once per
// interval, so that progress at every chunk never slows a transfer. Idle when nothing changes.
class RebuildGate : public QObject {
public:
    RebuildGate(QObject *parent, std::function<void()> rebuild, int intervalMs = 50)
        : QObject(parent), _rebuild(std::move(rebuild)) {
        _timer.setParent(this);
        _timer.setSingleShot(true);
        _timer.setInterval(intervalMs);
        connect(&_timer, &QTimer::timeout, this, [this] { _rebuild(); });
    }

    void poke(bool urgent) {
        if (urgent) {
            _timer.stop();
            _rebuild();
        } else if (!_timer.isActive()) {
            _timer.start();
        }
    }

private:
    std::function<void()> _rebuild;
    QTimer _timer;
};

} // namespace zuvo
