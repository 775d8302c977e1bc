// The lock file on Unix: flock(2) on a descriptor opened without following links.
#include "net/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {
namespace {

int open_lock_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int failure = errno;
        if (failure == ELOOP) throw file_lock_error(path + " is a link, not a file");
        if (failure == EISDIR) throw file_lock_error(path + " is not a file");
        throw file_lock_error(path + " can't be opened: " + std::strerror(failure));
    }
    struct stat found {};
    if (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode)) {
        ::close(fd);
        throw file_lock_error(path + " is not a file");
    }
    return fd;
}

}  // namespace

file_lock::file_lock(const std::string& path) : path_(path), fd_(open_lock_file(path)) {}

file_lock::~file_lock() {
    if (fd_ >= 0) ::close(fd_);  // gives the lock back with it
}

bool file_lock::try_lock() {
    if (held_) return true;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            throw file_lock_error(path_ + " can't be locked: " + std::strerror(errno));
        }
        // Held, but only if the file is still the one at the path: one removed or replaced meanwhile locks
        // nobody out, so take the lock again on what is there now.
        struct stat held {
        }, there{};
        if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            held_ = true;
            return true;
        }
        ::close(fd_);
        fd_ = -1;
        fd_ = open_lock_file(path_);
    }
}

}  // namespace net
