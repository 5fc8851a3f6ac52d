#pragma once

namespace zuvo::platform {

// Keeps frame-sized buffers (a few hundred KiB, one or two per frame) on the heap instead of
// fresh mappings, so a transfer does not page-fault on every frame.
void tuneAllocator();

} // namespace zuvo::platform
