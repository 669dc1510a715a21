#include "config/lifetime.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "home/home.h"
#include "json/reader.h"
#include "json/value.h"
#include "platform/file.h"

namespace kavrel::daemon {

namespace {

template <class N>
Result<N, NumberTextError> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail(NumberTextError::invalid_digit);
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<N>::max();
    bool too_large = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail(NumberTextError::invalid_digit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (too_large || value > (max - digit) / 10) {
            too_large = true;  // keep scanning: a later bad character is an invalid digit
            continue;
        }
        value = value * 10 + digit;
    }
    if (too_large) return fail(NumberTextError::too_large);
    return static_cast<N>(value);
}

// One UTF-8 sequence at the front of `text`: its length, or 0 when it is not well formed.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t n = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 0;
    if (n <= 1 || n > text.size()) return n == 1 ? 1 : 0;
    return home::is_valid_utf8(text.substr(0, n)) ? n : 0;
}

}  // namespace

std::uint64_t epoch_ms_of(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_epoch_ms() {
    return epoch_ms_of(std::chrono::system_clock::now());
}

Result<std::uint16_t, NumberTextError> parse_u16_text(std::string_view text) {
    return parse_unsigned<std::uint16_t>(text);
}

Result<std::uint64_t, NumberTextError> parse_u64_text(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        // Keeps the compiler from turning the loop into an early-exit comparison.
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

Result<AhpSettings> read_ahp_settings(const std::filesystem::path& home) {
    const std::filesystem::path path = home::ahp_json_path(home);
    const std::string shown = path.string();
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return AhpSettings{};
        return fail(fmt::format("{}: {}", shown, bytes.error().message()));
    }
    auto value = json::parse(*bytes);
    if (!value) return fail(fmt::format("{}: not JSON ({})", shown, value.error().text()));
    if (!value->is_object()) return fail(fmt::format("{}: not a JSON object", shown));
    const json::Value* enabled = value->find("enabled");
    if (enabled == nullptr) return AhpSettings{};
    if (!enabled->is_bool()) {
        return fail(fmt::format("{}: \"enabled\" is not true or false", shown));
    }
    if (!enabled->as_bool()) return AhpSettings{};
    const json::Value* port = value->find("port");
    if (port == nullptr || port->is_null()) return AhpSettings{true, 0};
    if (port->kind() == json::Kind::unsigned_int && port->as_u64() <= 65535) {
        return AhpSettings{true, static_cast<std::uint16_t>(port->as_u64())};
    }
    return fail(fmt::format("{}: \"port\" is not a port number", shown));
}

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            const char c = text[0];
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
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    out.push_back('"');
    return out;
}

}  // namespace kavrel::daemon
