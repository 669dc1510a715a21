/*
 * Walks the text one UTF-8 sequence at a time and appends to a single output string. Sequences of
 * several bytes are copied unchanged, single bytes go through the escape switch, and a byte that
 * starts no well-formed sequence is written in hex.
 */
#include "text/quote.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace kavrel::text {

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const int n = utf8::sequence(p, end);
        if (n <= 0) {
            out += fmt::format("\\x{:02X}", *p);
            // Moves on by one byte only, so decoding is tried again at the very next byte and good
            // text after a broken one is kept.
            ++p;
            continue;
        }
        if (n > 1) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            p += n;
            continue;
        }
        const auto c = static_cast<char>(*p++);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kavrel::text
