#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace net {

// A folder or file the programs keep for the user can't be used; the message is one line naming it and why.
struct private_file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Makes `path` a folder of the user's alone (0700), or checks the one there: a folder, not a link, owned by
// this user and closed to everyone else. Throws private_file_error ("/tmp/jabtrack-0 is a link, not a
// folder") otherwise. For folders in a place others can write to, such as the temporary folder.
void make_private_folder(const std::string& path);

// Makes each missing folder of `path`, 0700; folders already there are left as they are. Throws
// private_file_error when one can't be made.
void make_folders(const std::string& path);

// Replaces the file at `path` whole with `bytes`: written to a new file of 0600 beside it, then renamed over
// it, so a reader never sees half of it. Throws private_file_error when it can't be written.
void write_private_file(const std::string& path, std::string_view bytes);

// The bytes of the plain file at `path`; nothing when it is missing, not a plain file, can't be read, or
// holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace net
