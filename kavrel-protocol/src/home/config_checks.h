#pragma once

// The small text rules the writers of agent.toml check their requests with.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {

inline bool is_one_of(std::string_view text, std::initializer_list<std::string_view> accepted) {
    for (std::string_view a : accepted) {
        if (text == a) return true;
    }
    return false;
}

inline std::string trimmed(std::string_view text) {
    return std::string(text::trim_white_space(text));
}

// A text member is written when it holds something after trimming.
inline std::optional<std::string> written_text(const std::optional<std::string>& member) {
    if (!member) return std::nullopt;
    std::string t = trimmed(*member);
    if (t.empty()) return std::nullopt;
    return t;
}

// URLs may hold neither: a space or line break in one would end it in a command line or header.
inline bool has_space_or_control(std::string_view text) {
    return text::utf8::any_code_point(
        text, [](char32_t cp) { return text::is_control(cp) || text::is_white_space(cp); });
}

inline constexpr std::string_view kBaseUrlRefused =
    "base_url must not contain spaces or control characters";

}  // namespace kavrel::home
