/*
 * Finds control characters by byte pattern, and trims or splits text by decoding one code point at
 * a time. The trimmed text and the pieces are views into the caller's bytes, so those bytes must
 * outlive them.
 */
#include "text/characters.h"

#include "text/utf8.h"

namespace kavrel::text {

bool has_control(std::string_view text) noexcept {
    // Byte by byte: C0 and DEL are single bytes in UTF-8, and U+0080..U+009F are C2 80..C2 9F,
    // where C2 can only be a lead byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // C2 A0, the no-break space, passes because its second byte is above 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        const utf8::CodePoint c = utf8::decode(text, start);
        if (!is_white_space(c.value)) break;
        start += c.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over at most three continuation bytes, as a UTF-8 character has no more than
        // four bytes.
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && utf8::is_continuation(text[begin])) --begin;
        const utf8::CodePoint c = utf8::decode(text, begin);
        // The character must end exactly at `end`. In "a", 20, 80 the decoded space stops one byte
        // short, so the stray 80 ends the trimming.
        if (begin + c.length != end || !is_white_space(c.value)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const utf8::CodePoint c = utf8::decode(text, pos);
        if (is_white_space(c.value)) {
            if (pos > start) pieces.push_back(text.substr(start, pos - start));
            // Inside a run, `start` equals `pos` at the next white space, so no empty piece is
            // added.
            start = pos + c.length;
        }
        pos += c.length;
    }
    if (pos > start) pieces.push_back(text.substr(start, pos - start));
    return pieces;
}

}  // namespace kavrel::text
