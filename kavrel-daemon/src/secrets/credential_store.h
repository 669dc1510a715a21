#pragma once

// The system's credential store: generic credentials, each a target name holding secret bytes.
// On Linux this is the Secret Service of the desktop session (gnome-keyring and the like).
// Every call gives up after a few seconds when the store does not answer, so a hung bus or
// keyring never holds up the caller for long.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::secrets {

// Creates or replaces the credential `target`. `user_name` is shown beside it where the store
// shows one. Fails with a text that names the store's error; the secret is never part of it.
Result<void> write_credential(std::string_view target, std::string_view user_name,
                              std::string_view secret);

// The secret bytes of the credential `target`, exactly as written; nothing when there is no
// such credential, it is empty, or the store cannot be reached.
std::optional<std::string> read_credential(std::string_view target);

// Removes the credential `target`. A missing credential is no error.
Result<void> delete_credential(std::string_view target);

}  // namespace kavrel::secrets
