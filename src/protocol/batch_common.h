#pragma once

// What the two halves of a batch transfer share: frame names in messages, and where a resumed
// file's bytes start.
#include "protocol/wire.h"

#include <QtGlobal>

#include <algorithm>
#include <string>

namespace zuvo::batch_detail {

inline std::string typeName(FrameType t) { return std::string(t.name()); }

// A streamed batch's small frames wait in the socket's buffer up to this much, to go out together.
inline constexpr qsizetype kCoalesceBytes = 64 * 1024;

// k * chunkSize clamped to 0..size, without overflow for any k.
inline qint64 startOffset(qint64 k, qint64 size, qint64 chunkSize) {
    if (k <= 0 || size <= 0) return 0;
    return k > size / chunkSize ? size : std::min(size, k * chunkSize);
}

} // namespace zuvo::batch_detail
