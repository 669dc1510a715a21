/*
 * Lists one folder by reading its directory stream and giving each entry a type. type_of answers
 * from the listing where it can and falls back on a stat, decoded by type_of_mode, where the file
 * system gives no type.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_listing.h"

namespace kavrel::platform {
namespace {

FolderEntry::Type type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FolderEntry::Type::regular;
    if (S_ISDIR(mode)) return FolderEntry::Type::folder;
    if (S_ISLNK(mode)) return FolderEntry::Type::link;
    return FolderEntry::Type::other;
}

FolderEntry::Type type_of(int folder_fd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return FolderEntry::Type::regular;
        case DT_DIR:
            return FolderEntry::Type::folder;
        case DT_LNK:
            return FolderEntry::Type::link;
        case DT_UNKNOWN: {
            // Some file systems do not say; ask about the entry itself.
            struct stat st;
            // The name is resolved against the open folder, so the process's working directory
            // does not matter. An entry that can no longer be examined stays in the list as
            // `other`.
            if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return FolderEntry::Type::other;
            }
            return type_of_mode(st.st_mode);
        }
        default:
            return FolderEntry::Type::other;
    }
}

}  // namespace

Result<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::error_code(errno, std::system_category()));
    // On success the stream owns fd, so closedir closes it; only the failure branch closes it
    // directly.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail(std::error_code(err, std::system_category()));
    }
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // The name is copied into the entry because readdir may reuse its storage on the next
        // call.
        entries.push_back(FolderEntry{entry->d_name, type_of(fd, *entry)});
    }
    ::closedir(dir);
    return entries;
}

}  // namespace kavrel::platform
