// Hand-off to an IDE, the file manager or a terminal, with small launchers on PATH that record
// their arguments, their working folder and their environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "workspace/handoff.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::canonical_text;
using kavrel::testing::read_text;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_script;
using kavrel::testing::write_text;

// Records one start: "{name}.args" (one argument a line), "{name}.cwd", "{name}.env".
void install_launcher(const fs::path& bin, const fs::path& records, const std::string& name) {
    // The path goes between single quotes in the script below, so it must not contain a single
    // quote itself.
    const std::string out = (records / name).string();
    // The order inside the script matters. Arguments go to a temporary name, and the rename to
    // ".args" comes last, so once ".args" exists the ".cwd" and ".env" records are complete. env
    // and mv are called by full path because the fixture's PATH holds nothing but the launcher
    // folder.
    write_script(bin / name, "printf '%s\\n' \"$@\" > '" + out +
                                 ".args.tmp'\n"
                                 "pwd > '" +
                                 out +
                                 ".cwd'\n"
                                 "/usr/bin/env > '" +
                                 out +
                                 ".env'\n"
                                 "/usr/bin/mv '" +
                                 out + ".args.tmp' '" + out + ".args'\n");
}

struct Started {
    std::vector<std::string> args;
    std::string cwd;
};

// Each test runs against a fresh project folder and a PATH of its own. A test installs launchers,
// sends a request through open(), then reads what the launcher recorded through started().
class HandoffTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(project);
        // Requests carry the project path as it is spelled, while expectations compare with this
        // canonical form.
        root = canonical_text(project);
        write_text(project / "src" / "main.cpp", "");
        // PATH is replaced, not extended, so an IDE or terminal installed on the machine cannot be
        // picked up.
        path.set("PATH", bin.path().string());
    }
    void install(const std::vector<std::string>& names) {
        for (const std::string& name : names) install_launcher(bin.path(), records.path(), name);
    }
    Started started(const std::string& name) {
        const fs::path args = records / (name + ".args");
        // A fatal ASSERT needs a void function, so a timeout is recorded here and the reading goes
        // on.
        EXPECT_TRUE(kavrel::testing::wait_for_file(args)) << name << " did not start";
        Started s;
        std::string text = read_text(args);
        // Relies on the newline that printf puts after every argument. "/r\n-g\n" gives "/r" (end
        // 2, next start 3) and "-g" (end 5, next start 6, the size, so the loop stops). A start
        // without arguments reads back as one empty string.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            s.args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        s.cwd = read_text(records / (name + ".cwd"));
        // Drops the newline written by pwd; pop_back on an empty string would be undefined.
        if (!s.cwd.empty()) s.cwd.pop_back();
        return s;
    }
    std::vector<std::string> records_made() const {
        return kavrel::testing::entry_names(records.path());
    }
    Result<bool, rpc::RpcError> open(const std::string& params) {
        // The params must be valid JSON and decode into a request, because both results are
        // unwrapped here. The errors that tests compare therefore come from open_handoff, not from
        // decoding.
        auto request = wire::HandoffOpenRequest::from_params(kavrel::json::parse(params).value());
        EXPECT_TRUE(request) << params;
        return open_handoff(*request);
    }
    // Members are spliced in as raw JSON, so they are either empty or start with a comma.
    std::string with_path(const std::string& members) const {
        return "{\"path\":\"" + project.string() + "\"" + members + "}";
    }

    TempDir scratch;
    TempDir bin;
    TempDir records;
    // The space and the shell characters would split the path if a shell ever parsed it. Must stay
    // declared after scratch, which it is built from.
    fs::path project = scratch / "my proj;&|";
    std::string root;
    ScopedEnv path;
};

TEST_F(HandoffTest, TheIdeGetsTheRootAndTheFileAtItsLine) {
    install({"code", "cursor", "zed"});
    const std::string file = root + "/src/main.cpp";
    // IDE names are matched without regard to case or outer spaces. code and cursor take the file
    // after "-g", zed takes it bare, and ":42" is added only when a line is given. A file that
    // does not exist yet is still passed on.
    const struct {
        std::string members;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"", "code", {root}},
        {R"(,"ide":"VSCode ")", "code", {root}},
        {R"(,"ide":"cursor","file":"src/main.cpp","line":42)",
         "cursor",
         {root, "-g", file + ":42"}},
        {R"(,"ide":"zed","file":" src/main.cpp ","line":42)", "zed", {root, file + ":42"}},
        {R"(,"ide":"code","file":"src/main.cpp")", "code", {root, "-g", file}},
        {R"(,"ide":"code","file":"src/new/later.cpp")",
         "code",
         {root, "-g", root + "/src/new/later.cpp"}},
        {R"(,"target":"explorer")", "code", {root}},  // not a file-manager target
    };
    for (const auto& c : cases) {
        auto opened = open(with_path(c.members));
        ASSERT_TRUE(opened) << c.members << ": " << opened.error().message;
        Started s = started(c.program);
        EXPECT_EQ(s.args, c.args) << c.members;
        EXPECT_EQ(s.cwd, root) << c.members;
        // Several cases start the same program; without this the next wait would return at once
        // with the old record.
        fs::remove(records / (c.program + ".args"));
    }
}

TEST_F(HandoffTest, IdeCandidatesAreTriedInOrder) {
    // With no IDE named, code and cursor are missing from PATH and the search reaches zed.
    install({"zed"});
    ASSERT_TRUE(open(with_path("")));
    EXPECT_EQ(started("zed").args, (std::vector<std::string>{root}));
    // One named IDE that is not there: nothing else is tried.
    auto named = open(with_path(R"(,"ide":"cursor")"));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code, -32603);
    EXPECT_EQ(named.error().message,
              "no supported IDE CLI ('code', 'cursor', or 'zed') found on PATH");
}

TEST_F(HandoffTest, FileManagerAndTerminal) {
    install({"xdg-open", "xterm"});
    ASSERT_TRUE(open(with_path(R"(,"target":" Files")")));
    Started manager = started("xdg-open");
    EXPECT_EQ(manager.args, (std::vector<std::string>{root}));
    EXPECT_EQ(manager.cwd, root);
    // No x-terminal-emulator here: xterm opens in the folder.
    ASSERT_TRUE(open(with_path(R"(,"target":"Terminal")")));
    EXPECT_EQ(started("xterm").cwd, root);

    // xterm is still installed, so this shows that x-terminal-emulator is preferred when both
    // exist.
    install({"x-terminal-emulator"});
    ASSERT_TRUE(open(with_path(R"(,"target":"terminal")")));
    EXPECT_EQ(started("x-terminal-emulator").cwd, root);
    // The launcher sees the daemon's environment, nothing added.
    const std::string env = read_text(records / "x-terminal-emulator.env");
    EXPECT_NE(env.find("PATH=" + bin.path().string() + "\n"), std::string::npos) << env;
}

TEST_F(HandoffTest, Refusals) {
    install({"code"});
    // The link lies inside the project but leads to its parent folder, so "out/outside.txt" looks
    // contained and resolves outside.
    fs::create_directory_symlink(scratch.path(), project / "out");
    write_text(scratch / "outside.txt", "");
    // Codes follow JSON-RPC: -32602 for invalid params, -32603 for an internal error. Paths
    // through the link are refused even when the file, or its folder, does not exist. ".." is
    // refused even where "src/../x" would stay inside the root. The last two cases fail because
    // only code is installed.
    const struct {
        std::string params;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {R"({"path":"/no/such/dir"})", -32602, "workspace directory does not exist: /no/such/dir"},
        {with_path(R"(,"ide":"Emacs ")"), -32602, "unsupported IDE handoff target: emacs"},
        {with_path(R"(,"file":"  ")"), -32602, "invalid file path for handoff"},
        {with_path(R"(,"file":"a\u0000b")"), -32602, "invalid file path for handoff"},
        {with_path(R"(,"file":"src/../x","target":"terminal")"), -32602,
         "handoff file path must not contain '..'"},
        {with_path(R"(,"file":"out/outside.txt")"), -32602,
         "handoff file path escapes workspace root"},
        {with_path(R"(,"file":"out/not-yet.txt")"), -32602,
         "handoff file path escapes workspace root"},
        {with_path(R"(,"file":"out/new/deeper.txt")"), -32602,
         "handoff file path escapes workspace root"},
        {with_path(R"(,"target":"files")"), -32603, "No such file or directory"},
        {with_path(R"(,"target":"terminal")"), -32603, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto opened = open(c.params);
        ASSERT_FALSE(opened) << c.params;
        EXPECT_EQ(opened.error().code, c.code) << c.params;
        EXPECT_EQ(opened.error().message, c.message) << c.params;
        EXPECT_FALSE(opened.error().data.has_value()) << c.params;
    }
    EXPECT_TRUE(records_made().empty()) << "nothing started";

    // The same place given as an absolute path is the user's choice.
    const std::string outside = canonical_text(scratch / "outside.txt");
    // No line is given, so the path arrives without a suffix.
    ASSERT_TRUE(open(with_path(R"(,"file":")" + outside + "\"")));
    EXPECT_EQ(started("code").args, (std::vector<std::string>{root, "-g", outside}));
}

TEST(IoErrorToRpcError, CarriesTheSystemsText) {
    // The message is the system's own text for the error, with the internal error code and no
    // extra data.
    const rpc::RpcError error =
        io_error_to_rpc_error(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error.code, -32603);
    EXPECT_EQ(error.message, "Permission denied");
    EXPECT_FALSE(error.data.has_value());
}

}  // namespace
}  // namespace kavrel::daemon
