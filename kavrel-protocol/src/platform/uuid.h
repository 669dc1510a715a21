#pragma once

// Version 7 UUIDs: a millisecond timestamp followed by random bits.

#include <string>

#include "base/result.h"

namespace kavrel::platform {

// A new version 7 UUID as 36 characters of lowercase hyphenated text.
Result<std::string> new_uuid_v7_text();
// The same text appended to out (an id with a prefix costs one allocation).
Result<void> append_uuid_v7_text(std::string& out);

}  // namespace kavrel::platform
