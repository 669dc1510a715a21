#pragma once

// Provider secrets (API keys, each named by the environment variable under which a worker
// expects it): kept in the system's credential store, with local.env of the home as the
// fallback when that store is switched off or refuses the write.
//
// Credentials are named "<namespace>/<NAME>", where the namespace is "kavrel" for the user's
// default and legacy homes and "kavrel-" plus a digest of the canonical path for any other
// home, so that every other home has secrets of its own. Nothing is cached: every call reads
// the environment, the credential store and local.env anew.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "wire/config_documents.h"

namespace kavrel::secrets {

inline constexpr std::string_view kBackendKeychain = "keychain";
inline constexpr std::string_view kBackendLocalEnv = "local_env";
inline constexpr std::string_view kBackendEnv = "env";
inline constexpr std::string_view kBackendNone = "none";

inline constexpr std::string_view kNameLengthError =
    "environment variable name must be 1..=128 characters";
inline constexpr std::string_view kEmptyValueError = "secret value cannot be empty";

// Whether one secret is available, and from where ("keychain", "local_env", "env", "none").
using wire::SecretStatus;

// KAVREL_DISABLE_KEYCHAIN is exactly "1", "true", "TRUE" or "yes".
bool keychain_disabled();

// The trimmed name when it is 1 to 128 bytes of an environment variable name.
Result<std::string> validate_secret_name(std::string_view name);

std::string credential_namespace(const std::filesystem::path& home);

// The stored secret of NAME as text (invalid UTF-8 replaced by U+FFFD); nothing when the
// store is switched off, holds none, or cannot be reached.
std::optional<std::string> read_keychain_secret(std::string_view credential_namespace,
                                                std::string_view name);

// Stores the trimmed value; gives where it went: "keychain" or "local_env".
Result<std::string> store_secret(const std::filesystem::path& home, std::string_view name,
                                 std::string_view value);

// Removes the secret from the credential store and from local.env.
Result<void> delete_secret(const std::filesystem::path& home, std::string_view name);

SecretStatus secret_status(const std::filesystem::path& home, std::string_view name);

// Every local.env entry, with the stored secrets of `names` in place of local.env values.
// Invalid names are skipped. The process environment is not consulted.
std::unordered_map<std::string, std::string> collect_provider_secrets(
    const std::filesystem::path& home, const std::vector<std::string>& names);

}  // namespace kavrel::secrets
