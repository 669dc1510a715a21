#pragma once

// SHA-256 digests, as text.

#include <string>
#include <string_view>

namespace kavrel::secrets {

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kavrel::secrets
