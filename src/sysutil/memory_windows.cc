// Large buffers on Windows: the process heap already gives blocks this large memory of their own
// and returns it when they are freed.
#include "sysutil/memory.h"

namespace korvo::sysutil {

void ReturnLargeBuffersToTheSystem() {}

}  // namespace korvo::sysutil
