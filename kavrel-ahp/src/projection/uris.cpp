/*
 * Turns local paths into file URIs and back, and joins and splits channel URIs, in functions that
 * share nothing but the prefix constants. A working directory is first unwrapped if it has the
 * editor's own scheme and then goes through file_uri_to_path, which decodes the escapes and strips
 * the slash before a drive letter. Unusable input yields nullopt. The terminal and changeset
 * parsers return views into their argument, so the caller's text must outlive the result.
 */
#include "projection/uris.h"

#include <cstdio>

#include "json/reader.h"
#include "json/record.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::ahp {

namespace {

constexpr std::string_view kTerminalPrefix = "ahp-terminal:/";
constexpr std::string_view kChangesetPrefix = "ahp-changeset:/";
constexpr std::string_view kWrappedPrefix = "vscode-agent-host:";

// Returns -1 for anything else, so a caller can reject a bad escape by testing for a negative
// value. Either case is taken: 'b' and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_letter(char c) {
    return text::is_ascii_letter_or_digit(c) && !text::is_ascii_digit(c);
}

// '%' is not in the set, so a literal one becomes %25 and percent_decode restores it. '?' and '#'
// are escaped too and cannot start a query or a fragment.
bool uri_safe(char c) {
    return text::is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '/' || c == ':' ||
           c == '_' || c == '~';
}

// Civil date from a day count since 1970-01-01 (Howard Hinnant's algorithm).
void civil_from_days(std::uint64_t days, std::uint64_t& year, unsigned& month, unsigned& day) {
    // Counting starts at 0000-03-01, so a leap day is the last day of its year and shifts no
    // month. For days = 0: z = 719468, era = 4, doe = 135080, yoe = 369 and doy = 306.
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - era * 146097;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0, and five of them span 153 days. With doy = 306, mp is 10 and
    // day is 1: January, which belongs to the year begun the March before, hence the 1 added to
    // 1969 below.
    std::uint64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Base64 of either alphabet; "=" is skipped wherever it stands and leftover bits are dropped.
std::optional<std::string> base64_decode_lenient(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+' || c == '-') {
            v = 62;
        } else if (c == '/' || c == '_') {
            v = 63;
        } else if (c == '=') {
            continue;
        } else {
            return std::nullopt;
        }
        // Older bits are not cleared; they shift out at the top, and the 0xFF mask below hides
        // those still there. "QQ" makes 12 bits, emits 'A' and leaves 4.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string iso_time_from_ms(std::uint64_t ms) {
    std::uint64_t days = ms / 86'400'000;
    std::uint64_t seconds = (ms / 1000) % 86'400;
    std::uint64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // Even the largest 64-bit input gives a nine-digit year, so the text fits and n is its full
    // length.
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04llu-%02u-%02uT%02u:%02u:%02u.%03uZ",
                          static_cast<unsigned long long>(year), month, day,
                          static_cast<unsigned>(seconds / 3600),
                          static_cast<unsigned>(seconds / 60 % 60),
                          static_cast<unsigned>(seconds % 60), static_cast<unsigned>(ms % 1000));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string path_to_file_uri(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    if (slashed.empty() || slashed.front() != '/') slashed.insert(slashed.begin(), '/');
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char c : slashed) {
        if (uri_safe(c)) {
            out.push_back(c);
        } else {
            // Goes through unsigned char, since a plain char may be signed and a byte such as 0xC3
            // would then index kHex below zero.
            auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist before they are read: "a%4" keeps its percent sign, while "%zz"
        // fails.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // Escapes can spell any byte, so the check has to look at the decoded text: "%FF" is refused
    // here.
    if (!text::utf8::is_valid(out)) return std::nullopt;
    return out;
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
    constexpr std::string_view prefix = "file://";
    if (uri.size() <= 6 || !uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost") return std::nullopt;
    auto path = percent_decode(rest.substr(slash));
    if (!path) return std::nullopt;
    // Paths are handed to the file system, where a NUL would cut them short.
    if (path->find('\0') != std::string::npos) return std::nullopt;
    // Runs after decoding, so "/C%3A/x" is recognised as well and becomes C:/x.
    if (path->size() > 2 && is_ascii_letter((*path)[1]) && (*path)[2] == ':') {
        path->erase(0, 1);
    }
    return path;
}

std::optional<std::string> working_directory_path(std::string_view uri) {
    if (!uri.starts_with(kWrappedPrefix)) return file_uri_to_path(uri);
    std::string_view rest = uri.substr(kWrappedPrefix.size());
    // The fragment goes first, as it may contain a '?' or '&' that would be taken for part of a
    // query. When find returns npos, substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    auto question = rest.find('?');
    std::string_view path_part = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // The first _ah parameter decides: an empty one leaves the loop for the plain path, while
        // one that cannot be decoded refuses the whole URI.
        if (!piece.starts_with("_ah=")) continue;
        std::string_view value = piece.substr(4);
        if (value.empty()) break;
        // Base64 padding may arrive as %3D, so the percent escapes are undone before the base64.
        auto decoded = percent_decode(value);
        if (!decoded) return std::nullopt;
        auto bytes = base64_decode_lenient(*decoded);
        if (!bytes) return std::nullopt;
        auto wrapped = json::from_text<json::Value>(*bytes);
        if (!wrapped) return std::nullopt;
        const std::string* scheme = wrapped->find_string("scheme");
        const std::string* authority = wrapped->find_string("authority");
        const std::string* path = wrapped->find_string("path");
        if (!path) return std::nullopt;
        if (scheme && *scheme != "file") return std::nullopt;
        if (authority && !authority->empty() && *authority != "localhost") return std::nullopt;
        return file_uri_to_path("file://" + *path);
    }
    // An authority in the wrapper is dropped unread: "//x/home/a" leaves "/home/a". With no later
    // slash the path is empty, which file_uri_to_path refuses.
    if (path_part.size() >= 2 && path_part.starts_with("//")) {
        auto slash = path_part.find('/', 2);
        path_part = slash == std::string_view::npos ? std::string_view() : path_part.substr(slash);
    }
    return file_uri_to_path("file://" + std::string(path_part));
}

// Any non-empty scheme will do, and extra slashes before the id are skipped before its length is
// checked. A slash inside the id fails, so the channels made by terminal_channel_uri and the
// changeset functions yield nothing here.
std::optional<std::string> parse_session_channel(std::string_view channel) {
    auto sep = channel.find(":/");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view id = channel.substr(sep + 2);
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    if (id.empty() || id.size() > 128) return std::nullopt;
    for (char c : id) {
        if (!text::is_ascii_letter_or_digit(c) && c != '-' && c != '_') return std::nullopt;
    }
    return std::string(id);
}

std::string chat_channel_uri(std::string_view session_id) {
    return "ahp-chat:/" + std::string(session_id);
}

std::string session_channel_uri(std::string_view session_id) {
    return "ahp-session:/" + std::string(session_id);
}

// session_id must not contain a slash, because parse_terminal_channel ends it at the first one;
// terminal_id may.
std::string terminal_channel_uri(std::string_view session_id, std::string_view terminal_id) {
    return std::string(kTerminalPrefix) + std::string(session_id) + "/" + std::string(terminal_id);
}

std::string session_changeset_uri(std::string_view session_id) {
    return std::string(kChangesetPrefix) + std::string(session_id) + "/session";
}

std::string turn_changeset_uri(std::string_view session_id, std::string_view turn_id) {
    return std::string(kChangesetPrefix) + std::string(session_id) + "/turn/" +
           std::string(turn_id);
}

std::optional<std::string_view> parse_terminal_channel(std::string_view channel) {
    if (!channel.starts_with(kTerminalPrefix)) return std::nullopt;
    std::string_view rest = channel.substr(kTerminalPrefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
        return std::nullopt;
    }
    return rest.substr(0, slash);
}

std::optional<ChangesetChannel> parse_changeset_uri(std::string_view channel) {
    if (channel.size() <= 14 || !channel.starts_with(kChangesetPrefix)) return std::nullopt;
    std::string_view rest = channel.substr(kChangesetPrefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view session_id = rest.substr(0, slash);
    std::string_view tail = rest.substr(slash + 1);
    auto next = tail.find('/');
    // "s1/turn/t9" leaves the tail "turn/t9" and so the turn t9. Only the first slash of the tail
    // splits, so later ones stay in the turn id.
    if (next != std::string_view::npos) {
        std::string_view turn_id = tail.substr(next + 1);
        if (tail.substr(0, next) != "turn" || turn_id.empty()) return std::nullopt;
        return ChangesetChannel{session_id, turn_id};
    }
    if (tail != "session") return std::nullopt;
    return ChangesetChannel{session_id, std::nullopt};
}

std::optional<std::string_view> parse_changeset_channel(std::string_view channel) {
    auto parsed = parse_changeset_uri(channel);
    if (!parsed) return std::nullopt;
    return parsed->session_id;
}

}  // namespace kavrel::ahp
