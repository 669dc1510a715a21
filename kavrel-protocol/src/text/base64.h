#pragma once

// Standard Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks), encoding only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::text {

// Four characters for every started group of three bytes; none when that does not fit a
// size_t.
std::optional<std::size_t> base64_encoded_size(std::size_t byte_count) noexcept;

// The encoding of `bytes`, or none when its size does not fit a size_t.
std::optional<std::string> base64_encode(std::string_view bytes);

}  // namespace kavrel::text
