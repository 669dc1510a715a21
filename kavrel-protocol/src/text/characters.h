#pragma once

// Character classes the readers of names, settings and files rely on: Unicode White_Space and
// the control characters, and texts trimmed or split at white space.

#include <string_view>
#include <vector>

namespace kavrel::text {

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Code points 0-31 and 127-159 (C0, DEL and C1).
constexpr bool is_control(char32_t c) noexcept {
    return c <= 31 || (c >= 127 && c <= 159);
}

// Whether `text` holds a control character. Bytes of ill-formed parts are none.
bool has_control(std::string_view text) noexcept;

// `text` without the White_Space characters at both ends. Trimming stops at bytes that are not
// well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The non-empty pieces of `text` between runs of White_Space; ill-formed bytes are no white
// space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kavrel::text
