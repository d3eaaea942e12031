// Large buffers and the glibc allocator.
#include "sysutil/memory.h"

#include <malloc.h>

namespace korvo::sysutil {

void ReturnLargeBuffersToTheSystem() {
  // glibc raises this threshold by itself after large frees (up to 32 MiB), from then on keeping
  // such buffers in the heaps; set explicitly, it stays where it is.
  // glibc takes its allocator lock for this.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace korvo::sysutil
