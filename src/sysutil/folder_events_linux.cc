// Folder events through inotify.
#include "sysutil/folder_events.h"

#include <map>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "sysutil/files.h"

namespace korvo::sysutil {

struct FolderEvents::Impl {
  Fd fd;
  std::mutex mu;
  std::map<std::string, int> watches;  // folder -> watch descriptor; guarded by mu
};

FolderEvents::FolderEvents() : impl_(std::make_unique<Impl>()) {
  impl_->fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

FolderEvents::~FolderEvents() = default;

bool FolderEvents::Available() const { return impl_->fd.Valid(); }

bool FolderEvents::Watch(const std::string& folder) {
  if (!impl_->fd.Valid()) return false;
  std::lock_guard lock(impl_->mu);
  // Added again even when known: a folder removed and made anew needs a new watch, and adding
  // one that exists only gives back the same descriptor.
  const int wd = ::inotify_add_watch(impl_->fd.Get(), folder.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (wd < 0) {
    impl_->watches.erase(folder);
    return false;
  }
  impl_->watches[folder] = wd;
  return true;
}

void FolderEvents::KeepOnly(const std::vector<std::string>& folders) {
  if (!impl_->fd.Valid()) return;
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->watches.begin(); it != impl_->watches.end();) {
    bool keep = false;
    for (const std::string& f : folders) keep = keep || f == it->first;
    if (keep) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(impl_->fd.Get(), it->second);
    it = impl_->watches.erase(it);
  }
}

bool FolderEvents::Wait(std::chrono::milliseconds timeout) {
  if (!impl_->fd.Valid()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{.fd = impl_->fd.Get(), .events = POLLIN, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  // Drain: the events themselves do not matter, only that something came.
  alignas(inotify_event) char buf[16 * 1024];
  bool any = false;
  for (;;) {
    const ssize_t got = ::read(impl_->fd.Get(), buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) any = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return any;
}

}  // namespace korvo::sysutil
