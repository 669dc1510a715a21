#pragma once

// The lock that serialises every read-modify-write of one file, across threads
// and processes.

#include <filesystem>

#include "base/result.h"
#include "platform/file_lock.h"

namespace kavrel::home {

// Takes the lock of `file` (for example home/agent.toml), waiting while another holder has it,
// on the file "." + its name + ".lock" beside it. The file itself cannot carry the lock: each
// change replaces it by a rename. Fails with "lock {lock file}: {system message}".
Result<platform::FileLock> lock_file_changes(const std::filesystem::path& file);

}  // namespace kavrel::home
