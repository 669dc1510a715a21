#include "config/placeholders.h"

#include <cstdlib>

#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The name of a reference whose "${" ends just before text[at], or empty when none opens there.
std::string_view reference_name(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == at || end == text.size() || text[end] != '}') return {};
    return text.substr(at, end - at);
}

}  // namespace

std::string expand_placeholders(std::string_view text,
                                const std::map<std::string, std::string>& variables) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find("${", pos);
        if (open == std::string_view::npos) break;
        out.append(text, pos, open - pos);
        const std::string_view name = reference_name(text, open + 2);
        if (name.empty()) {
            out.append("${");
            pos = open + 2;
            continue;
        }
        const std::string key(name);
        if (auto it = variables.find(key); it != variables.end()) {
            out.append(it->second);
        } else if (const char* env = std::getenv(key.c_str()); env && text::utf8::is_valid(env)) {
            // A value that is not text is dropped, never handed on mangled.
            out.append(env);
        }
        pos = open + 2 + name.size() + 1;
    }
    out.append(text, pos);
    return out;
}

}  // namespace kavrel::daemon
