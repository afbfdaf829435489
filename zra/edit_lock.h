// Runs of zra that change the same archive take turns: each holds the archive's edit
// lock from before it reads the archive until its new archive has taken the old one's
// place, so that no run writes over an edit it never saw. Readers never wait for it.
#pragma once

#include <functional>
#include <string>

namespace zra::cli {

class EditLock {
 public:
  // Waits until no other run holds the lock of the file at `path`; `waiting` is called
  // once first when one does. A file that took the path's place meanwhile is waited for
  // in turn. No lock where there is no regular file at `path`, or the system has none.
  static EditLock Take(const std::string& path, const std::function<void()>& waiting);

  EditLock() = default;
  EditLock(EditLock&& other) noexcept;
  EditLock& operator=(EditLock&& other) noexcept;
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;
  ~EditLock();

  bool held() const { return held_; }

 private:
  void Release() noexcept;

  bool held_ = false;
  void* handle_ = nullptr;  // the named mutex (Windows)
  int fd_ = -1;             // the archive open, locked with flock (POSIX)
};

}  // namespace zra::cli
