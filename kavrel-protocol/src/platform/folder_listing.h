#pragma once

// The entries of one folder with their own types, as cheaply as the system allows.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace kavrel::platform {

struct FolderEntry {
    enum class Type { regular, folder, link, other };

    std::string name;  // raw bytes, as the system stores it
    Type type = Type::other;
};

// The folder's entries in listing order, without "." and "..". Each type is the entry's own
// (a link is a link, never what it leads to), taken from the listing itself where the file
// system reports it, so a walk costs no system call per entry. Fails with the system's error
// when the folder cannot be opened; an error while reading ends the list there.
Result<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

}  // namespace kavrel::platform
