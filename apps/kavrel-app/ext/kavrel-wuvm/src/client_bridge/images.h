#pragma once

// Image files as prompt attachments: read whole, checked by extension and size, and encoded in
// Base64; never decoded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/host.h"
#include "wire/session_requests.h"

namespace kavrel::wuvm::client_bridge {

inline constexpr std::uint64_t kImageSizeLimit = 10 * 1024 * 1024;

// "~" and "~/..." (or "~\...") against $HOME, else $USERPROFILE; anything else as it is.
std::filesystem::path expand_home_prefix(std::string_view path);

// Fails with the text the chat input shows for that file.
Result<wire::PromptAttachment> load_image_attachment(const std::filesystem::path& path);

// KavrelEnv.readImageFileBase64: the path trimmed and expanded, the attachment as JSON text.
Result<std::string> read_image_file_base64(std::string_view path);

// KavrelEnv.pickImageFiles: the dialog, then every chosen file loaded; resolves with
// {attachments, errors}.
host::UiTask pick_image_files_task(host::Host& host);

}  // namespace kavrel::wuvm::client_bridge
