/*
 * Checks the files a daemon start leaves under its home (tokens, saved port, discovery record),
 * the endpoint name it makes up and the texts of its errors. Most tests follow one pattern:
 * prepare a fresh temporary home, call one function, then compare the returned value with the
 * bytes, mode and folder entries on disk. Tables of cases hold the accepted and refused inputs,
 * each run in its own TempDir so that no case sees another's files. The discovery tests share one
 * record builder, so their inputs differ only in epoch and in whether the AHP members are set.
 */
#include "startup/startup_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "home/home.h"
#include "startup/lifecycle_error.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "wire/discovery.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::entry_names;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// 64 lower-case hex digits and one line feed, as in the token files. Callers that hold a bare
// token append the line feed before matching.
const std::regex kTokenFile("^[0-9a-f]{64}\n$");
const std::string kValidToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The daemon folder always ends at 0700, whatever it was before, while the mode of an existing
// home is left as found.
TEST(PrivateDir, CreatedOrNarrowedToTheOwner) {
    // A new home is the owner's alone; an existing one keeps the access its owner chose.
    struct Case {
        const char* name;
        bool exists;
        unsigned initial;
        unsigned home_mode;
    };
    const Case cases[] = {
        {"new", false, 0, 0700}, {"open folder", true, 0755, 0755}, {"world", true, 0777, 0777}};
    for (const auto& c : cases) {
        TempDir dir;
        // Two levels are missing in the "new" case, so the parent of home has to be created as
        // well.
        const fs::path home = dir / "h" / "home";
        if (c.exists) {
            // The umask affects the modes of created folders, so the chmod calls set the exact
            // starting modes.
            fs::create_directories(home / "daemon");
            ::chmod(home.c_str(), c.initial);
            ::chmod((home / "daemon").c_str(), c.initial);
        }
        auto r = create_private_dir(home);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, home / "daemon");
        EXPECT_EQ(mode_of(home / "daemon"), 0700u) << c.name;
        EXPECT_EQ(mode_of(home), c.home_mode) << c.name;
    }
    TempDir dir;
    // A plain file where the daemon folder belongs must make the call fail.
    write_text(dir / "home" / "daemon", "a file");
    EXPECT_FALSE(create_private_dir(dir / "home"));
}

TEST(DaemonToken, NewAtEveryStartPrivateAndWellFormed) {
    TempDir dir;
    const fs::path home = dir / "home";
    std::set<std::string> tokens;
    // All three starts use the same home, so from the second one on a token file already exists
    // and must be replaced rather than read back.
    for (int start = 0; start < 3; ++start) {
        auto token = write_daemon_token(home);
        ASSERT_TRUE(token) << token.error().text();
        // insert reports false in second when the set already holds the value.
        EXPECT_TRUE(tokens.insert(*token).second) << "a token was reused";
        const std::string file = read_text(home::daemon_token_path(home));
        EXPECT_TRUE(std::regex_match(file, kTokenFile)) << file;
        // The caller gets the bare token; the line feed exists only in the file.
        EXPECT_EQ(file, *token + "\n");
        EXPECT_EQ(mode_of(home::daemon_token_path(home)), 0600u);
        EXPECT_EQ(mode_of(home / "daemon"), 0700u);
        // The token must be the sole entry, so a temporary file left behind by the write would
        // fail here.
        EXPECT_EQ(entry_names(home / "daemon"), std::vector<std::string>{"daemon.token"});
    }
}

TEST(DaemonToken, UnwritableDaemonFolderIsALifecycleIoError) {
    TempDir dir;
    write_text(dir / "home" / "daemon", "a file in the way");
    auto token = write_daemon_token(dir / "home");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, LifecycleError::Kind::io);
    // rfind with position 0 can match only at the start, which makes this a prefix check. The rest
    // of the text depends on the system and is left open.
    EXPECT_EQ(token.error().text().rfind("I/O error during daemon lifecycle operation: ", 0), 0u);
}

// A token survives if, once the blanks around it are trimmed, exactly 64 hex digits of either case
// remain. Anything else, a missing file included, leads to a new token and not to an error.
TEST(AhpToken, KeptWhenWellFormedElseReplaced) {
    std::string upper = kValidToken;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> kept;  // nullopt: a new token replaces it
    };
    // The "g" and "inner blank" rows swap one character and keep the length at 64, so a length
    // check alone would accept them. The 63 and 65 digit rows are the reverse: every character is
    // valid and only the length is wrong.
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"exact", kValidToken + "\n", kValidToken},
        {"blanks and crlf", "  \t" + kValidToken + "  \r\n", kValidToken},
        {"upper case kept", upper, upper},
        {"63 digits", kValidToken.substr(1), std::nullopt},
        {"65 digits", kValidToken + "0", std::nullopt},
        {"a g among them", "g" + kValidToken.substr(1), std::nullopt},
        {"inner blank", kValidToken.substr(0, 32) + " " + kValidToken.substr(33), std::nullopt},
        {"not UTF-8", "\xff" + kValidToken.substr(1), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path home = dir / "home";
        if (c.file) write_text(home::ahp_token_path(home), *c.file);
        auto token = load_or_create_ahp_token(home);
        ASSERT_TRUE(token) << c.name;
        if (c.kept) {
            EXPECT_EQ(*token, *c.kept) << c.name;
        } else {
            EXPECT_TRUE(std::regex_match(*token + "\n", kTokenFile)) << c.name;
            if (c.file) {
                // A replacement must not be cut from the refused text: shortening the 65 digits to
                // the first 64 would give a well-formed token that this search finds.
                EXPECT_EQ(c.file->find(*token), std::string::npos) << c.name;
            }
        }
        // The file is normalised even when its token is kept: the padded row loses its blanks and
        // carriage return, and the upper-case row gains a line feed.
        EXPECT_EQ(read_text(home::ahp_token_path(home)), *token + "\n") << c.name;
        EXPECT_EQ(mode_of(home::ahp_token_path(home)), 0600u) << c.name;
        // A second start keeps what the first one left.
        EXPECT_EQ(load_or_create_ahp_token(home).value(), *token) << c.name;
    }
}

// Blanks around the number, one plus sign and leading zeros are accepted, and the value must lie
// in 1 to 65535. A missing file and an unusable one both read as no port.
TEST(AhpPort, SavedPortReading) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::uint16_t> port;
    };
    // The large values guard against wrapping to 16 bits: 65536 would become 0, and 99999999999
    // would become 59391, which looks like a usable port.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"+8080", 8080},
        {"8080\n", 8080},
        {" 443 \r\n", 443},
        {"65535", 65535},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"65536", std::nullopt},
        {"80a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++80", std::nullopt},
        {"8 0", std::nullopt},
        {"0080", 80},
        {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file) write_text(home::ahp_port_path(dir.path()), *c.file);
        EXPECT_EQ(read_saved_ahp_port(dir.path()), c.port) << (c.file ? *c.file : "(missing)");
    }
}

TEST(AhpPort, WrittenPortReadsBack) {
    TempDir dir;
    // 49152 is above 32767, so a port passed through a signed 16-bit value would not read back the
    // same.
    ASSERT_TRUE(write_ahp_port(dir.path(), 49152));
    EXPECT_EQ(read_text(home::ahp_port_path(dir.path())), "49152\n");
    EXPECT_EQ(mode_of(home::ahp_port_path(dir.path())), 0600u);
    EXPECT_EQ(read_saved_ahp_port(dir.path()), std::uint16_t{49152});
}

TEST(PipeEndpoint, AbstractSocketNameWithFreshDigits) {
    const std::regex layout("^@kavrel-d-[0-9a-f]{32}$");
    std::set<std::string> seen;
    // Many names are drawn within one process, so digits derived from something fixed per process,
    // such as its pid, would repeat and fail the insert below.
    for (int i = 0; i < 100; ++i) {
        auto endpoint = new_pipe_endpoint();
        ASSERT_TRUE(endpoint);
        EXPECT_TRUE(std::regex_match(*endpoint, layout)) << *endpoint;
        EXPECT_TRUE(seen.insert(*endpoint).second);
    }
}

// Builds a record with fixed values apart from the epoch and the two AHP members. Without AHP
// those two stay unset, and the written file then leaves them out instead of showing null or zero.
wire::DaemonDiscovery discovery_of(std::string epoch, bool with_ahp) {
    wire::DaemonDiscovery d;
    d.pid = 4242;
    d.daemon_epoch = std::move(epoch);
    d.daemon_version = "0.4.1";
    d.protocol_version = "0.2.0";
    d.ipc_endpoint = "@kavrel-d-00112233445566778899aabbccddeeff";
    d.ws_port = 51234;
    // This value needs more than 32 bits, so a narrower integer on the way to the file would
    // change it.
    d.started_at_ms = 1718000000123;
    if (with_ahp) {
        d.ahp_port = 8765;
        d.ahp_path = "/ahp";
    }
    return d;
}

// The text is compared byte for byte: two-space indent, fixed member order and no line feed after
// the closing brace.
TEST(DiscoveryFile, WrittenIndentedExactlyAndPrivately) {
    struct Case {
        bool with_ahp;
        const char* file;
    };
    const Case cases[] = {
        {false,
         "{\n"
         "  \"pid\": 4242,\n"
         "  \"daemon_epoch\": \"e1\",\n"
         "  \"daemon_version\": \"0.4.1\",\n"
         "  \"protocol_version\": \"0.2.0\",\n"
         "  \"ipc_endpoint\": \"@kavrel-d-00112233445566778899aabbccddeeff\",\n"
         "  \"ws_port\": 51234,\n"
         "  \"started_at_ms\": 1718000000123\n"
         "}"},
        {true,
         "{\n"
         "  \"pid\": 4242,\n"
         "  \"daemon_epoch\": \"e1\",\n"
         "  \"daemon_version\": \"0.4.1\",\n"
         "  \"protocol_version\": \"0.2.0\",\n"
         "  \"ipc_endpoint\": \"@kavrel-d-00112233445566778899aabbccddeeff\",\n"
         "  \"ws_port\": 51234,\n"
         "  \"started_at_ms\": 1718000000123,\n"
         "  \"ahp_port\": 8765,\n"
         "  \"ahp_path\": \"/ahp\"\n"
         "}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path home = dir / "home";
        // An older file with a wider mode is already there, so the write has to replace the
        // content and narrow 0644 to 0600.
        write_text(home::daemon_json_path(home), "stale");
        ::chmod(home::daemon_json_path(home).c_str(), 0644);
        const wire::DaemonDiscovery record = discovery_of("e1", c.with_ahp);
        auto path = write_discovery_file(home, record);
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(*path, home / "daemon" / "daemon.json");
        EXPECT_EQ(read_text(*path), c.file) << "with_ahp=" << c.with_ahp;
        EXPECT_EQ(mode_of(*path), 0600u);
        EXPECT_EQ(entry_names(home / "daemon"), std::vector<std::string>{"daemon.json"});
        // Parsing the file must give back an equal record, including whether the AHP members are
        // set.
        EXPECT_EQ(wire::DaemonDiscovery::parse_text(read_text(*path)).value(), record);
    }
}

// Writing through the link would put the record into a file outside the home and leave the link
// standing.
TEST(DiscoveryFile, ALinkInItsPlaceIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path home = dir / "home";
    write_text(dir / "elsewhere", "untouched");
    fs::create_directories(home / "daemon");
    fs::create_symlink(dir / "elsewhere", home::daemon_json_path(home));
    const wire::DaemonDiscovery record = discovery_of("e1", false);
    ASSERT_TRUE(write_discovery_file(home, record));
    // symlink_status looks at the entry itself; fs::status would follow a link and report on its
    // target.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home::daemon_json_path(home))));
    EXPECT_EQ(read_text(home::daemon_json_path(home)), record.to_file_text());
    EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
}

// Removal needs a file that parses as a full discovery record and whose epoch equals the given one
// exactly. In every other case the file stays, since it may belong to another run.
TEST(DiscoveryFile, RemovedOnlyWhenItNamesThisRun) {
    const std::string ours = discovery_of("epoch-1", true).to_file_text();
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no daemon.json
        bool removed;
    };
    // The unparsable row and the one lacking members both contain the text epoch-1, so searching
    // the file for the epoch would wrongly remove them. The prefix row has "epoch-", which a
    // comparison limited to the shorter length would accept.
    const Case cases[] = {
        {"this run", ours, true},
        {"this run without AHP, a line feed after it",
         discovery_of("epoch-1", false).to_file_text() + "\n", true},
        {"a newer run", discovery_of("epoch-2", true).to_file_text(), false},
        {"epoch differs only in case", discovery_of("EPOCH-1", true).to_file_text(), false},
        {"epoch is a prefix", discovery_of("epoch-", true).to_file_text(), false},
        {"unparsable", "{\"daemon_epoch\": \"epoch-1\"", false},
        {"required member missing", "{\"daemon_epoch\": \"epoch-1\", \"pid\": 1}", false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path path = home::daemon_json_path(home);
        if (c.file) write_text(path, *c.file);
        remove_discovery_if_ours(home, "epoch-1");
        // The file should remain only if the case wrote one and does not expect removal; for the
        // missing row both sides are false.
        EXPECT_EQ(fs::exists(path), c.file && !c.removed) << c.name;
        if (c.file && !c.removed) {
            // A file that is kept must also keep its bytes, not be rewritten after parsing.
            EXPECT_EQ(read_text(path), *c.file) << c.name;
        }
        // A second call, as at a normal exit, finds nothing more to do.
        remove_discovery_if_ours(home, "epoch-1");
        EXPECT_EQ(fs::exists(path), c.file && !c.removed) << c.name;
    }
}

TEST(DiscoveryFile, ADaemonJsonThatIsAFolderIsLeftAlone) {
    TempDir dir;
    const fs::path home = dir / "home";
    // The nested folder makes a recursive delete visible, since "inside" would vanish along with
    // its parent.
    fs::create_directories(home::daemon_json_path(home) / "inside");
    remove_discovery_if_ours(home, "epoch-1");
    EXPECT_TRUE(fs::is_directory(home::daemon_json_path(home) / "inside"));
}

TEST(LifecycleErrors, Texts) {
    using K = LifecycleError::Kind;
    // The first two entries use the factory functions, the others set kind and detail directly.
    // The kind selects the fixed wording and the detail, a path or a system message, is appended.
    const std::pair<LifecycleError, const char*> lifecycle[] = {
        {LifecycleError::already_running("/h/daemon/daemon.lock"),
         "another kavrel-daemon instance already holds /h/daemon/daemon.lock"},
        {LifecycleError::io("No space left on device"),
         "I/O error during daemon lifecycle operation: No space left on device"},
        {{K::token_generation, "Function not implemented"},
         "failed to generate cryptographic daemon token: Function not implemented"},
        {{K::json_serialization, "bad"}, "JSON serialization error: bad"},
    };
    for (const auto& [error, text] : lifecycle) EXPECT_EQ(error.text(), text);

    using R = DaemonRunError::Kind;
    // Each entry gives a kind, a nested lifecycle error and a detail text. The lifecycle kind puts
    // its prefix before the nested error's own full text, the io kind appends the detail, and an
    // unresolvable home has a fixed sentence.
    const std::pair<DaemonRunError, const char*> run[] = {
        {{R::home_not_resolvable, {}, ""}, "could not resolve kavrel home directory"},
        {{R::lifecycle, LifecycleError::already_running("/l"), ""},
         "lifecycle error: another kavrel-daemon instance already holds /l"},
        {{R::io, {}, "Address already in use"}, "I/O error: Address already in use"},
    };
    for (const auto& [error, text] : run) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace kavrel::daemon
