#pragma once

#include <string>
#include <string_view>

namespace kavrel::text {

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as the daemon shows a text it refuses: "\"ab\\\"c\"". A byte that is not part of
// well-formed UTF-8 shows as "\xNN".
std::string quoted_text(std::string_view text);

}  // namespace kavrel::text
