#pragma once

#include <stdexcept>
#include <string>

namespace net {

// The lock file can't be used for a reason other than another program holding it: one line naming it.
struct file_lock_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An operating-system lock on an open file (flock on Unix, LockFileEx on Windows): taken and given back
// without a write or a flush, and given back by the system when its program dies. The file is opened as
// it is at `path`, made 0600 when missing; a link or anything but a plain file there is refused.
class file_lock {
  public:
    // Opens the lock's file; throws file_lock_error in one line when it can't.
    explicit file_lock(const std::string& path);
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    ~file_lock();  // gives the lock back, if held, and closes the file

    // Takes the lock if nobody holds it and returns true; false at once when another holds it. Throws
    // file_lock_error when it can't be taken for another reason (the file was replaced meanwhile and can't be
    // opened again, say).
    bool try_lock();

  private:
    std::string path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

}  // namespace net
