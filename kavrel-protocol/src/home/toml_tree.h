#pragma once

// The TOML reader with its exceptions turned into error values.

#include <toml++/toml.h>

#include <string_view>

#include "base/result.h"

namespace kavrel::home {

// The tree of `text`; for text that is not TOML, the reader's message and where it stopped:
// "{description} at line L column C".
Result<toml::table> parse_toml(std::string_view text);

}  // namespace kavrel::home
