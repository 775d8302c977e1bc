// The lock file on Windows: LockFileEx on a handle opened without following reparse points.
#include "net/file_lock.hpp"

#include <QString>

#include <windows.h>

namespace net {
namespace {

std::string last_error_text() {
    return "error " + std::to_string(::GetLastError());
}

}  // namespace

file_lock::file_lock(const std::string& path) : path_(path) {
    // The path's bytes are read as UTF-8, so names outside ASCII reach the wide-character call
    // intact.
    const std::wstring wide = QString::fromStdString(path).toStdWString();
    // Sharing every kind of access lets other programs open the file too, so a rival shows up in
    // try_lock() and not as a failure here.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw file_lock_error(path + " can't be opened: " + last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(handle);
        throw file_lock_error(path + " is not a file");
    }
    // Stored only once the checks pass: a constructor that throws runs no destructor, hence the
    // explicit close above.
    handle_ = handle;
}

file_lock::~file_lock() {
    if (held_) {
        // Must name the same range that try_lock() took: offset 0, length 1.
        OVERLAPPED whole{};
        ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &whole);
    }
    ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool file_lock::try_lock() {
    // Asking again would fail against our own lock, since exclusive ranges can't overlap.
    if (held_) return true;
    // Zeroed, it puts the range at offset 0; the one byte locked need not exist, so an empty file
    // will do.
    OVERLAPPED whole{};
    if (::LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                     0, &whole)) {
        held_ = true;
        return true;
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
    throw file_lock_error(path_ + " can't be locked: " + last_error_text());
}

}  // namespace net
