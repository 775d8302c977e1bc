/*
 * Makes folders closed to other users, replaces files whole and reads small ones back. What can't
 * be made or written is thrown as private_file_error with the path in its text, while
 * read_small_file() returns nothing instead. The functions share no state, but
 * write_private_file() makes no folder: the one it writes into must exist first.
 */
#include "net/private_files.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QtGlobal>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace net {
namespace {

constexpr QFile::Permissions owner_only = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void make_private_folder(const std::string& path) {
#ifdef Q_OS_UNIX
    // Made and then looked at without following links: in a folder others can write to, whatever is already
    // at the name may be theirs.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw private_file_error(path + " can't be made: " + std::strerror(errno));
    struct stat found {};
    // lstat() looks at the link itself, so even a link to a good folder is refused below.
    if (::lstat(path.c_str(), &found) != 0)
        throw private_file_error(path + " can't be looked at: " + std::strerror(errno));
    if (S_ISLNK(found.st_mode)) throw private_file_error(path + " is a link, not a folder");
    if (!S_ISDIR(found.st_mode)) throw private_file_error(path + " is not a folder");
    if (found.st_uid != ::geteuid()) throw private_file_error(path + " belongs to another user");
    // One group or other bit is enough to refuse: 0750 & 077 leaves 050, 0700 leaves 0.
    if ((found.st_mode & 077) != 0) throw private_file_error(path + " is open to other users");
#else
    // Elsewhere the temporary folder is the user's own, below their profile.
    const QFileInfo before(q(path));
    // Looked at again after a failed mkdir, since another program may have made the folder in
    // between.
    if (!before.exists() && !QDir().mkdir(q(path), owner_only) && !QFileInfo(q(path)).isDir())
        throw private_file_error(path + " can't be made");
    const QFileInfo found(q(path));
    if (found.isSymLink()) throw private_file_error(path + " is a link, not a folder");
    if (!found.isDir()) throw private_file_error(path + " is not a folder");
#endif
}

void make_folders(const std::string& path) {
    const QString clean = QDir::cleanPath(QDir(q(path)).absolutePath());
    QString prefix;
    // "/home/u" splits into "", "home" and "u": the empty part is skipped but still adds its "/",
    // so the folders tried are "/home", then "/home/u".
    for (const QString& part : clean.split(u'/')) {
        prefix += part;
        if (!prefix.isEmpty() && !QFileInfo(prefix).isDir() && !QDir().mkdir(prefix, owner_only) &&
            !QFileInfo(prefix).isDir())
            throw private_file_error(prefix.toStdString() + " can't be made");
        prefix += u'/';
    }
}

void write_private_file(const std::string& path, std::string_view bytes) {
    QTemporaryFile part(q(path) + QStringLiteral(".XXXXXX"));  // made 0600, in the same folder
    if (!part.open())
        throw private_file_error(path + " can't be written: " + part.errorString().toStdString());
    // Flushed here so that a failed write shows before the rename, while the old file is still in
    // place.
    if (part.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !part.flush())
        throw private_file_error(path + " can't be written: " + part.errorString().toStdString());
    part.close();
    std::error_code failure;
    // std::filesystem::rename replaces the target on every platform; QFile::rename refuses to.
    std::filesystem::rename(part.filesystemFileName(), QFile(q(path)).filesystemFileName(), failure);
    // Auto-remove is still on here, so the part file goes when this throws.
    if (failure) throw private_file_error(path + " can't be written: " + failure.message());
    part.setAutoRemove(false);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    if (!QFileInfo(q(path)).isFile()) return std::nullopt;
    QFile file(q(path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > qint64(limit)) return std::nullopt;
    // One byte past the limit is asked for, to catch a file that grew since the size check: with a
    // limit of 10, 11 bytes come back and are refused.
    const QByteArray bytes = file.read(qint64(limit) + 1);
    if (file.error() != QFileDevice::NoError || std::size_t(bytes.size()) > limit) return std::nullopt;
    return bytes.toStdString();
}

}  // namespace net
