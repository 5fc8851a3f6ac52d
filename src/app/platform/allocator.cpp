/*
 * Raises two glibc malloc thresholds for the process; without glibc it does nothing.
 */
#include "app/platform/allocator.h"

#include <malloc.h>

namespace zuvo::platform {

void tuneAllocator() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

} // namespace zuvo::platform
