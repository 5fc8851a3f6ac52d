#pragma once

#include "protocol/one_shot.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace zuvo {

// Runs blocking work (a sync to disk, a long copy) on a pool thread so that the event loop keeps
// serving every other connection; rethrows what the work throws.
QCoro::Task<void> runOffLoop(std::function<void()> work);
// The same, started at once: the signal completes on the event loop with what the work threw
// (null when it succeeded), whether or not anyone still waits for it.
OneShot<std::exception_ptr> startOffLoop(std::function<void()> work);

} // namespace zuvo
