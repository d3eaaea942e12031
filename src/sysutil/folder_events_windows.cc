// Folder events on Windows: none yet. The watcher's timed scan finds every file; a dropped file
// then starts within a scan's interval instead of at once.
#include "sysutil/folder_events.h"

#include <thread>

namespace korvo::sysutil {

struct FolderEvents::Impl {};

FolderEvents::FolderEvents() : impl_(std::make_unique<Impl>()) {}
FolderEvents::~FolderEvents() = default;
bool FolderEvents::Available() const { return false; }
bool FolderEvents::Watch(const std::string&) { return false; }
void FolderEvents::KeepOnly(const std::vector<std::string>&) {}
bool FolderEvents::Wait(std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(timeout);
  return false;
}

}  // namespace korvo::sysutil
