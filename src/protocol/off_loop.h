#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

namespace zuvo {

// Runs blocking work (a sync to disk, a long copy) on a pool thread so that the event loop keeps
// serving every other connection; rethrows what the work throws.
QCoro::Task<void> runOffLoop(std::function<void()> work);

} // namespace zuvo
