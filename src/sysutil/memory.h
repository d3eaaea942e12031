// How the process's memory allocator treats large buffers.
#pragma once

namespace korvo::sysutil {

// Buffers of 1 MiB and more get memory of their own from the system and give it back when freed,
// rather than staying in the heap of the task that used them. For a server whose tasks now and
// then hold tens of MiB for a moment (an upload): without it, each task's heap keeps its largest
// buffer for good. Process-wide; call once at start.
void ReturnLargeBuffersToTheSystem();

}  // namespace korvo::sysutil
