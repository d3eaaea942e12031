// Word from the system that something arrived in a watched folder, so a watcher can look at
// once instead of at its next timed scan. Only a hint: the watcher still scans on its timer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvo::sysutil {

// Thread-safe: Watch and KeepOnly may be called while another thread waits in Wait.
class FolderEvents {
 public:
  FolderEvents();
  ~FolderEvents();
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  // False where the system gives no such word (Wait then only waits).
  bool Available() const;
  // Watches the folder for files created, moved in or closed after writing. A folder watched
  // already is left as it is; a folder that cannot be watched (missing, too many watches) is
  // reported as false and simply scanned on the timer.
  bool Watch(const std::string& folder);
  // Stops watching every folder not in folders.
  void KeepOnly(const std::vector<std::string>& folders);
  // Waits up to timeout for word of a change in any watched folder; true when some came (all
  // pending word is taken at once).
  bool Wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::sysutil
