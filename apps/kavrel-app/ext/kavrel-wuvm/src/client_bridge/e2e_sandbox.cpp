/*
 * Creates throwaway git repositories under the system temp folder for end-to-end tests and writes
 * files into them. create_e2e_sandbox makes a home and a repository, commits a small fixture and
 * then edits it, so that a diff is waiting. write_e2e_file accepts a repository only below the
 * temp folder and checks the target both as written and after links are resolved. Git runs as a
 * child process that is waited for, and the first failing step ends the call with its text.
 */
#include "client_bridge/e2e_sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "client_bridge/home_info.h"
#include "json/record.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "text/characters.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

namespace {

constexpr std::string_view kFixtureName = "hello.rs";
constexpr std::string_view kFixtureCommitted =
    "pub fn greet(name: &str) -> String {\n"
    "    format!(\"hello {name}\")\n"
    "}\n";
// Against the committed text this adds a comment line and replaces the format line: two lines
// added and one removed in the diff.
constexpr std::string_view kFixtureEdited =
    "pub fn greet(name: &str) -> String {\n"
    "    // verified diff edit\n"
    "    format!(\"hello from kavrel, {name}!\")\n"
    "}\n";
constexpr std::string_view kTestEmail = "kavrel-test@example.invalid";

constexpr std::string_view kOutsideTemp =
    "write_e2e_file is restricted to repositories under system temp_dir";
constexpr std::string_view kLeavesRepository = "rel_path must not lead outside the repository";
constexpr std::string_view kUncleanRelPath =
    "rel_path must be a clean relative path without '..' or root";

struct E2eSandbox {
    std::string root;
    std::string home;
    std::string repo_path;
};

constexpr auto describe_json(json::Of<E2eSandbox>) {
    using R = E2eSandbox;
    return json::record<R>("E2eSandbox",                    //
                           json::member("root", &R::root),  //
                           json::member("home", &R::home),  //
                           json::member("repo_path", &R::repo_path));
}

std::string system_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

// Shows arguments for error texts, as in ["add", "hello.rs"]; quotes inside an argument are not
// escaped.
std::string debug_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += '"' + args[i] + '"';
    }
    return out + "]";
}

// A normal exit has a code and a killed process has a signal; describe covers a status with
// neither.
std::string exit_text(const platform::ExitStatus& s) {
    if (auto code = s.code()) return fmt::format("exit code: {}", *code);
    if (auto sig = s.signal()) return fmt::format("signal: {}", *sig);
    return s.describe();
}

// Keeps the low 32 bits of the nanosecond clock, which repeat about every 4.3 seconds, so this is
// a suffix beside the process id and not a unique number by itself. A clock before 1970 gives 0.
std::uint32_t clock_low_bits() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
}

// Resolves links because write_e2e_file compares it with a canonical repository path; with a
// linked temp folder the two would otherwise not match. If resolving fails, the path is used as it
// is.
fs::path temp_dir() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    if (ec) t = "/tmp";
    fs::path canonical = fs::canonical(t, ec);
    return ec ? t : canonical;
}

// Component by component; the folder itself counts as inside.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        // Comparing whole components keeps /tmp/ab out of /tmp/a: the third components "ab" and
        // "a" differ, where a comparison of text prefixes would accept it.
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

Result<void> write_text_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    // Makes missing parent folders, so a new file may lie several folders deep; folders that exist
    // already are no error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    // O_NOFOLLOW: a link put at the target after the check cannot redirect the write.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(system_text(errno));
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(system_text(err));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so an error here counts as a failed
    // write.
    if (::close(fd) != 0) return fail(system_text(errno));
    return {};
}

// Plain names only; "." between names and repeated separators are no components.
Result<fs::path> clean_relative_path(std::string_view rel) {
    const std::string_view trimmed = text::trim_white_space(rel);
    const fs::path p{std::string(trimmed)};
    if (trimmed.empty() || p.has_root_path()) return fail(std::string(kUncleanRelPath));
    fs::path clean;
    bool first = true;
    for (const fs::path& part : p) {
        const std::string& s = part.native();
        // A leading "C:" is an ordinary name to a POSIX path and passes has_root_path, so it is
        // refused here.
        const bool drive = first && s.size() == 2 && s[1] == ':' &&
                           ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
        // ".." is refused wherever it stands, even in "a/../b", while "." is refused only at the
        // start: "src/./a.rs" becomes "src/a.rs".
        if (s == ".." || drive || (first && s == ".")) return fail(std::string(kUncleanRelPath));
        first = false;
        if (s.empty() || s == ".") continue;
        clean /= part;
    }
    if (clean.empty()) return fail(std::string(kUncleanRelPath));
    return clean;
}

}  // namespace

// Git is started directly with its argument list, without a shell. Its output is discarded, so the
// error text has the arguments and the exit status but not git's own message.
Result<void> run_git(const fs::path& folder, const std::vector<std::string>& args) {
    platform::Command cmd("git");
    cmd.args(args).working_folder(folder);
    cmd.standard_input(platform::Stdio::null)
        .standard_output(platform::Stdio::null)
        .standard_error(platform::Stdio::null);
    auto child = platform::spawn(cmd);
    if (!child) return fail(fmt::format("git {}: {}", debug_list(args), child.error().message()));
    auto status = child->wait();
    if (!status) return fail(fmt::format("git {}: {}", debug_list(args), status.error().message()));
    if (!status->success()) {
        return fail(fmt::format("git {} failed with {}", debug_list(args), exit_text(*status)));
    }
    return {};
}

Result<std::string> sandbox_folder_name(const std::optional<std::string>& label) {
    std::string chosen = "ovo";
    // A blank label falls back to the default; any other is used untrimmed, spaces included.
    if (label && !text::trim_white_space(*label).empty()) chosen = *label;
    if (chosen.find_first_of("/\\") != std::string::npos ||
        chosen.find("..") != std::string::npos || chosen.find('\0') != std::string::npos) {
        return fail("sandbox label must not contain a path separator or '..'");
    }
    // With no label, process 4711 and clock bits 0x1a2b this gives "kv-ovo-4711-00001a2b".
    return fmt::format("kv-{}-{}-{:08x}", chosen, platform::current_process_id(), clock_low_bits());
}

Result<std::string> create_e2e_sandbox(const std::optional<std::string>& label) {
    auto name = sandbox_folder_name(label);
    if (!name) return fail(std::move(name).error());
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    const fs::path root = tmp / *name;
    const fs::path home = root / "home";
    const fs::path repo = root / "repo";
    for (const fs::path& folder : {home, repo}) {
        fs::create_directories(folder, ec);
        if (ec) return fail(ec.message());
    }
    // The branch name and the identity are set in the repository itself, so the commit needs no
    // user-wide git identity.
    const std::vector<std::vector<std::string>> setup = {
        {"init", "-b", "main"},
        {"config", "user.name", "kavrel-test"},
        {"config", "user.email", std::string(kTestEmail)},
    };
    for (const auto& args : setup) {
        if (auto r = run_git(repo, args); !r) return fail(std::move(r).error());
    }
    if (auto r = write_text_file(repo / kFixtureName, kFixtureCommitted); !r)
        return fail(r.error());
    if (auto r = run_git(repo, {"add", std::string(kFixtureName)}); !r) return fail(r.error());
    if (auto r = run_git(repo, {"commit", "-m", "initial commit"}); !r) return fail(r.error());
    // Must follow the commit: the edit then stays unstaged in the working tree as the diff to
    // show.
    if (auto r = write_text_file(repo / kFixtureName, kFixtureEdited); !r) return fail(r.error());
    return json::to_text(E2eSandbox{path_text(root), path_text(home), path_text(repo)});
}

Result<void> write_e2e_file(std::string_view repo_path, std::string_view rel_path,
                            std::string_view content) {
    std::error_code ec;
    // canonical needs an existing folder and resolves its links, so a link inside the temp folder
    // is judged by where it leads.
    const fs::path repo = fs::canonical(fs::path(std::string(repo_path)), ec);
    if (ec) return fail(fmt::format("invalid repo_path: {}", ec.message()));
    if (!lies_within(repo, temp_dir())) return fail(std::string(kOutsideTemp));
    auto rel = clean_relative_path(rel_path);
    if (!rel) return fail(std::move(rel).error());

    // The names may be links: where they lead must still be inside the repository.
    const fs::path target = repo / *rel;
    // Resolves the part of the path that exists and keeps the rest, so a file not yet there can
    // still be checked.
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec || !lies_within(resolved, repo)) return fail(std::string(kLeavesRepository));
    // A dangling link would be followed by the write to wherever it points.
    if (fs::is_symlink(fs::symlink_status(target, ec)) && !fs::exists(target, ec)) {
        return fail(std::string(kLeavesRepository));
    }
    // Writes to the resolved path: a link to another file of the repository still works, although
    // the open refuses a link as the last name.
    if (auto r = write_text_file(resolved, content); !r) return r;
    return {};
}

}  // namespace kavrel::wuvm::client_bridge
