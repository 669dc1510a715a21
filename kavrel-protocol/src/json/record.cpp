/*
 * Words the error sentences for reads that do not fit a descriptor. The functions in detail only
 * build and return text, which the templates in the header pass to fail_here() or fail(), so the
 * text path and the value path describe the same mistake alike. The two ValueReader members also
 * record their sentence and return false, so a codec can return their result directly.
 */
#include "json/record.h"

namespace kavrel::json {

bool ValueReader::invalid_type(const Value& v, std::string_view expected) {
    std::string message = "invalid type: " + describe_found(v) + ", expected ";
    message += expected;
    return fail(std::move(message));
}

bool ValueReader::invalid_value(const Value& v, std::string_view expected) {
    std::string message = "invalid value: " + describe_found(v) + ", expected ";
    message += expected;
    return fail(std::move(message));
}

namespace detail {

std::string duplicate_field(std::string_view key) {
    std::string s = "duplicate field `";
    s += key;
    s += '`';
    return s;
}

std::string missing_field(std::string_view key) {
    std::string s = "missing field `";
    s += key;
    s += '`';
    return s;
}

std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t n) {
    std::string s = "unknown variant `";
    s += got;
    s += '`';
    if (n == 0) {
        s += ", there are no variants";
        return s;
    }
    s += ", expected ";
    auto quoted = [&](std::string_view name) {
        s += '`';
        s += name;
        s += '`';
    };
    if (n == 1) {
        quoted(names[0]);
    } else if (n == 2) {
        quoted(names[0]);
        s += " or ";
        quoted(names[1]);
    } else {
        // Three or more names become a comma list: one of `a`, `b`, `c`.
        s += "one of ";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) s += ", ";
            quoted(names[i]);
        }
    }
    return s;
}

std::string invalid_length(std::size_t k, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(k) + ", expected ";
    s += expected;
    return s;
}

std::string struct_text(std::string_view record, std::string_view enum_name, std::string_view tag) {
    std::string s;
    // An empty enum_name marks a plain record; otherwise record is ignored and the name comes from
    // the enum and the tag.
    if (enum_name.empty()) {
        s = "struct ";
        s += record;
        return s;
    }
    s = "struct variant ";
    s += enum_name;
    s += "::";
    // The tag's words capitalised and joined: tool_start gives ToolStart.
    bool upper = true;
    for (char c : tag) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only a to z are shifted, so a digit after an underscore stays as it is: step_2 gives
        // Step2.
        s += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return s;
}

std::string with_elements(std::string text, std::size_t n) {
    text += " with ";
    text += std::to_string(n);
    // Zero takes the plural too: "with 0 elements".
    text += n == 1 ? " element" : " elements";
    return text;
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace detail

}  // namespace kavrel::json
