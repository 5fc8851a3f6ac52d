#pragma once

// Header-only, so that the benchmarks measure the event loop the way the tests bound it.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace zuvo::test {

// The longest time the event loop went without serving a timer due every 2 ms: about the
// longest single step it took.
class StepMeter {
public:
    StepMeter() {
        _beat.setTimerType(Qt::PreciseTimer);
        _beat.setInterval(2);
        QObject::connect(&_beat, &QTimer::timeout, [this] {
            if (_clock.isValid())
                _longest = std::max(_longest, _clock.restart());
            else
                _clock.start();
        });
        _beat.start();
    }
    StepMeter(const StepMeter &) = delete;
    StepMeter &operator=(const StepMeter &) = delete;
    qint64 longestMs() const { return _longest; }

private:
    QTimer _beat;
    QElapsedTimer _clock;
    qint64 _longest = 0;
};

} // namespace zuvo::test
