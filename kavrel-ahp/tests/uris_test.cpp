// Times, file URIs, working directories and channels of projected sessions.

#include "projection/uris.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrel::ahp {
namespace {

TEST(AhpTimes, UtcWithMilliseconds) {
    // The cases sit on edges: 86'399'999 is the last millisecond of the first day, 951'782'400'000
    // falls on the leap day of a century year, and 253'402'300'800'000 is the first millisecond
    // that needs a five-digit year, which is written in full and not cut to four.
    struct Case {
        std::uint64_t ms;
        std::string_view text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {86'399'999, "1970-01-01T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_time_from_ms(c.ms), c.text) << c.ms;
}

TEST(AhpUris, PathToFileUri) {
    // Escaping works on bytes, so the two UTF-8 bytes of one letter give two escapes. A percent
    // sign is itself escaped, to %25, or decoding would misread it. A drive path has its
    // backslashes turned and gains a leading slash; an empty path becomes the root.
    struct Case {
        std::string_view path;
        std::string_view uri;
    } cases[] = {
        {"", "file:///"},
        {"/tmp/a b", "file:///tmp/a%20b"},
        {"/h/\xC3\xA9", "file:///h/%C3%A9"},
        {"/a~b:c", "file:///a~b:c"},
        {"C:\\Users\\me\\My Project", "file:///C:/Users/me/My%20Project"},
        {"/50%#?", "file:///50%25%23%3F"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_to_file_uri(c.path), c.uri) << c.path;
}

TEST(AhpUris, FileUriToPath) {
    // No path means the URI is refused. The leading slash goes only before a letter with a colon,
    // so /C: gives C: but /c stays. A percent sign with two characters that are not hex is
    // refused, while one with too few characters after it is kept literally.
    struct Case {
        std::string_view uri;
        std::optional<std::string> path;
        std::string_view why;
    } cases[] = {
        {"file:///C:/Work/x", "C:/Work/x", "drive path loses its slash"},
        {"file://localhost/C:/x", "C:/x", "localhost authority"},
        {"file://server/share", std::nullopt, "a remote authority"},
        {"file:///tmp/a%20b", "/tmp/a b", "escapes decoded"},
        {"file:///a%zz", std::nullopt, "a bad escape"},
        {"file:///a%4", "/a%4", "a short escape stays"},
        {"FILE:///a", std::nullopt, "scheme is case-sensitive"},
        {"file:///C:", "C:", "bare drive"},
        {"file:///c", "/c", "a one-letter folder"},
        {"file:///a%00b", std::nullopt, "a NUL is refused, not cut short"},
        {"file:///a%FF", std::nullopt, "not UTF-8"},
        {"file://", std::nullopt, "too short"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri_to_path(c.uri), c.path) << c.why;
}

TEST(AhpUris, WorkingDirectoryPath) {
    // {"scheme":"file","path":"/w%20x"} in Base64 (URL alphabet, no padding).
    const std::string wrapped = "eyJzY2hlbWUiOiJmaWxlIiwicGF0aCI6Ii93JTIweCJ9";
    // {"scheme":"file","authority":"remote","path":"/w"}
    const std::string remote =
        "eyJzY2hlbWUiOiJmaWxlIiwiYXV0aG9yaXR5IjoicmVtb3RlIiwicGF0aCI6Ii93In0";
    // A non-empty _ah decides the result alone: if it cannot be decoded the URI is refused, with
    // no fall back to /x. The path inside the wrapped JSON is unescaped too, so /w%20x gives "/w
    // x". Query and fragment are not part of the plain path.
    struct Case {
        std::string uri;
        std::optional<std::string> path;
        std::string_view why;
    } cases[] = {
        {"file:///p", "/p", "plain file URI"},
        {"vscode-agent-host://any-authority/C:/p?x=1#f", "C:/p", "authority skipped"},
        {"vscode-agent-host:/x?_ah=", "/x", "empty _ah falls back to the path"},
        {"vscode-agent-host:/x?_ah=%%%", std::nullopt, "bad escape in _ah"},
        {"vscode-agent-host:/x?_ah=bm90IGpzb24", std::nullopt, "_ah that is not JSON"},
        {"vscode-agent-host:/x?_ah=*", std::nullopt, "_ah that is not Base64"},
        {"vscode-agent-host:/x?a=1&_ah=" + wrapped, "/w x", "wrapped path, decoded"},
        {"vscode-agent-host:/x?_ah=" + remote, std::nullopt, "wrapped remote authority"},
        {"vscode-agent-host://h", std::nullopt, "no path after the authority"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(working_directory_path(c.uri), c.path) << c.why;
    }
}

TEST(AhpChannels, SessionChannel) {
    // The longest id accepted; the last case adds one character, making 129, and is refused.
    const std::string id128(128, 'a');
    // The scheme may be any name here but not empty, and the id may follow one slash or three. An
    // id with a dot or a further slash is refused, not shortened.
    struct Case {
        std::string channel;
        std::optional<std::string> id;
    } cases[] = {
        {"a:/abc", "abc"},        {"a:///abc", "abc"},
        {":/abc", std::nullopt},  {"a:/", std::nullopt},
        {"a:/a.b", std::nullopt}, {"a:/a/b", std::nullopt},
        {"a:/" + id128, id128},   {"a:/" + id128 + "a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_session_channel(c.channel), c.id) << c.channel;
}

TEST(AhpChannels, TerminalAndChangesetChannels) {
    // The result is the session's id, not the terminal's, yet the terminal part must be there and
    // not empty. Further segments after it are ignored.
    EXPECT_EQ(parse_terminal_channel("ahp-terminal:/s1/t1"), "s1");
    EXPECT_EQ(parse_terminal_channel("ahp-terminal:/s1/"), std::nullopt);
    EXPECT_EQ(parse_terminal_channel("ahp-terminal://t1"), std::nullopt);
    EXPECT_EQ(parse_terminal_channel("ahp-terminal:/s1/t1/x"), "s1");

    auto session = parse_changeset_uri("ahp-changeset:/s1/session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_id, "s1");
    // An unset turn id is what tells a whole session's changeset from a single turn's.
    EXPECT_FALSE(session->turn_id);
    auto turn = parse_changeset_uri("ahp-changeset:/s1/turn/t/2");
    ASSERT_TRUE(turn);
    // The turn id is all that follows "turn/", slashes included, so it is not cut at the next
    // segment.
    EXPECT_EQ(turn->turn_id, "t/2");
    EXPECT_FALSE(parse_changeset_uri("ahp-changeset:/s1/turn/"));
    // The word after the session id must match in full; a mere prefix match would accept this one.
    EXPECT_FALSE(parse_changeset_uri("ahp-changeset:/s1/sessions"));
    EXPECT_FALSE(parse_changeset_uri("ahp-changeset:/s1"));
    // Builder and parser are checked against each other, so the two must be changed together.
    EXPECT_EQ(parse_changeset_channel(turn_changeset_uri("s", "u1")), "s");
    EXPECT_EQ(chat_channel_uri("s"), "ahp-chat:/s");
}

}  // namespace
}  // namespace kavrel::ahp
