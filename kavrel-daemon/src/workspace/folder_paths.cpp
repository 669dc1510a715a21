/*
 * Turns folder paths into readable text, a key for comparing projects, and a storage key that
 * leads back to the same bytes. stored_folder_key and folder_of_stored_key form a pair, so a
 * change to the escaping in one must be matched in the other. Nothing here keeps state between
 * calls.
 */
#include "workspace/folder_paths.h"

#include <optional>
#include <system_error>

#include "platform/canonical_path.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteKeyScheme = "file://";
constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool is_kept_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives nothing on a malformed escape: "%F" is cut short and "%G0" has a bad digit, while "%fF"
// becomes 15 * 16 + 15 = 255. Both letter cases are read, though kHex writes capitals.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

std::string path_text(const fs::path& path) {
    return text::utf8::replace_invalid(path.native());
}

bool is_existing_folder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

Result<fs::path> canonical_form(const fs::path& path) {
    return platform::plain_canonical_path(path);
}

std::string normalize_path_key(const fs::path& path) {
    auto canonical = platform::plain_canonical_path(path);
    // A folder that cannot be resolved still gets a key, but from the spelling given, so two
    // spellings of it may then differ.
    std::string key = canonical ? canonical->native() : path.native();
    if constexpr (platform::kPathsIgnoreCase) key = text::ascii_lower(key);
    return key;
}

// The folder "/w/a b" with a byte 0xFF at its end becomes "/w/a%20b%FF" behind the scheme.
std::string stored_folder_key(const fs::path& folder) {
    const std::string& bytes = folder.native();
    if (text::utf8::is_valid(bytes)) return bytes;
    std::string key(kByteKeyScheme);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Only a well-formed sequence longer than one byte is copied whole. Otherwise the loop
        // moves on by one byte, so a bad byte cannot swallow a good one after it.
        const int n = text::utf8::sequence(p, end);
        if (n > 1) {
            key.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            p += n;
            continue;
        }
        if (n == 1 && is_kept_ascii(*p)) {
            key += static_cast<char>(*p);
        } else {
            key += '%';
            key += kHex[*p >> 4];
            key += kHex[*p & 0x0F];
        }
        ++p;
    }
    return key;
}

fs::path folder_of_stored_key(std::string_view key) {
    if (key.starts_with(kByteKeyScheme)) {
        auto bytes = percent_decoded(key.substr(kByteKeyScheme.size()));
        // stored_folder_key leaves valid UTF-8 unescaped, so an address that decodes to it was not
        // written there and is taken as plain text below.
        if (bytes && !text::utf8::is_valid(*bytes)) {
            fs::path folder(std::move(*bytes));
            if (folder.is_absolute()) return folder;
        }
    }
    return fs::path(std::string(key));
}

}  // namespace kavrel::daemon
