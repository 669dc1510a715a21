#pragma once

// The folder an IDE starts in, named by ahp-folder.json in the daemon folder, and the
// protocol version both sides speak.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rpc/rpc.h"

namespace kavrel::daemon {

// The canonical folder that ahp-folder.json names: at most 65536 bytes, an object whose
// "folder" is an absolute path of an existing folder. Anything else gives none, silently.
std::optional<std::filesystem::path> read_start_folder(const std::filesystem::path& home);

// The greatest acceptable offer, as the client spelled it. Supported: "1.0.0", "0.9.0".
Result<std::string, rpc::RpcError> choose_protocol_version(const std::vector<std::string>& offers);

}  // namespace kavrel::daemon
