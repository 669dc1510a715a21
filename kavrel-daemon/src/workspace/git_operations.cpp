/*
 * Runs the git and gh commands behind the workspace requests and turns their output into replies.
 * Each operation takes its own reference to the shared State, checks arguments where a rule
 * applies, and runs its programs through the one GitRunner. The file reading and deleting in diff
 * and revert goes to the blocking executor through small coroutine wrappers, so that it does not
 * hold up the thread that awaits it. revert has the strictest order: it settles which file each
 * path means before it changes anything.
 */
#include "workspace/git_operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "platform/canonical_path.h"
#include "text/characters.h"
#include "text/utf8.h"
#include "workspace/git_checks.h"
#include "workspace/git_output.h"
#include "workspace/git_runner.h"
#include "workspace/git_untracked_diff.h"

namespace kavrel::daemon {

namespace fs = std::filesystem;

// Held by shared_ptr so that an operation waiting on a process keeps its settings and runner even
// if the GitOperations object is destroyed meanwhile.
struct GitOperations::State {
    explicit State(GitSettings s) : settings(std::move(s)), runner(settings.timeout) {}

    // Must stay declared before `runner`: members are initialised in this order, and the runner's
    // timeout is read from here.
    GitSettings settings;
    GitRunner runner;
};

GitOperations::GitOperations(GitSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}
GitOperations::~GitOperations() = default;

// The runner is shared by all operations, so this is not limited to one request.
void GitOperations::end_processes() {
    state_->runner.end_processes();
}

namespace {

using Args = std::vector<std::string>;

// The failure holds only the error, so it converts to the result of any operation here, whatever
// its value type.
Failure<WorkspaceError> refuse(std::string message) {
    return fail(WorkspaceError::invalid_argument(std::move(message)));
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Wraps the blocking call as a coroutine that on_pool can run. The arguments are taken by value
// because a coroutine may start after the caller's temporaries are gone.
asio::awaitable<std::string> untracked_diff_body(std::string root, std::string names) {
    co_return untracked_file_diff(root, names);
}

// Whether `path` is `root` or lies below it, component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
    // Comparing components keeps /w/proj2 out of /w/proj, which a plain text prefix would let in.
    // A root written "/w/proj/" ends in an empty component, which is skipped so that it matches
    // like "/w/proj".
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Deletes the new files a revert was asked to throw away; the first failure ends it.
Result<void, WorkspaceError> remove_new_files(const fs::path& root,
                                              const std::vector<std::string>& files) {
    // `root` must already be canonical, since it is compared with canonical parents; a root that
    // runs through a link would make its own files look as if they lay outside. Files deleted
    // before a failure stay deleted.
    for (const std::string& file : files) {
        const fs::path path = root / fs::path(file);
        const fs::path parent = path.parent_path();
        if (parent.empty()) return refuse(fmt::format("invalid revert path: {}", file));
        std::error_code ec;
        if (fs::exists(parent, ec)) {
            // The parent is resolved and not the file itself, because a link named by the caller
            // is to be deleted, not followed. If "out" links to /tmp, the file "out/x" has the
            // real parent /tmp and is refused.
            auto real = platform::plain_canonical_path(parent);
            if (!real) return fail(WorkspaceError::io(real.error()));
            if (!lies_within(*real, root)) {
                return refuse(fmt::format("revert path escapes workspace root: {}", file));
            }
        }
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec || status.type() == fs::file_type::not_found) {
            // A file that is already gone counts as done, so a path listed twice does not fail the
            // second time.
            if (status.type() == fs::file_type::not_found) continue;
            return fail(WorkspaceError::io(ec.message()));
        }
        // The status is that of the link itself, so a link to a folder goes to the branch below
        // and its target keeps its contents.
        if (fs::is_directory(status)) {
            fs::remove_all(path, ec);
        } else {
            fs::remove(path, ec);
        }
        if (ec) return fail(WorkspaceError::io(ec.message()));
    }
    return {};
}

// Whether `name` is on disk below `root`, links not followed.
Result<bool, WorkspaceError> on_disk(const fs::path& root, const std::string& name) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root / fs::path(name), ec);
    // Tested before `ec`, because a missing file may also set the error code and is an answer
    // here, not a failure. A link whose target is missing still counts as present.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return fail(WorkspaceError::io(ec.message()));
    return true;
}

// The file each revert path names. Where "\" read as a separator and "\" read as a byte name
// two different files, the one that is in HEAD or on disk is meant and the other is never
// touched; when both are, nobody can tell which one the caller meant.
Result<std::vector<std::string>, WorkspaceError> revert_targets(
    const fs::path& root, const std::vector<std::string>& files,
    const std::vector<GitPathSpellings>& spellings,
    const std::unordered_set<std::string>& in_head) {
    // HEAD is asked first, so a tracked file that was deleted from disk still exists for this
    // purpose and can be restored.
    const auto exists = [&](const std::string& name) -> Result<bool, WorkspaceError> {
        if (in_head.contains(name)) return true;
        return on_disk(root, name);
    };
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const GitPathSpellings& spelt = spellings[i];
        // The usual case, a path without "\", needs no lookup.
        if (spelt.as_written == spelt.windows_form) {
            targets.push_back(spelt.as_written);
            continue;
        }
        auto written = exists(spelt.as_written);
        if (!written) return fail(std::move(written).error());
        auto windows = exists(spelt.windows_form);
        if (!windows) return fail(std::move(windows).error());
        if (*written && *windows) return refuse(fmt::format("invalid revert path: {}", files[i]));
        // When neither name exists the written one is kept. With only x/y.txt present, "x\y.txt"
        // means x/y.txt; with neither, it stays x\y.txt.
        targets.push_back(*windows ? spelt.windows_form : spelt.as_written);
    }
    return targets;
}

asio::awaitable<Result<std::vector<std::string>, WorkspaceError>> revert_targets_body(
    std::string root, std::vector<std::string> files, std::vector<GitPathSpellings> spellings,
    std::unordered_set<std::string> in_head) {
    // Runs on the pool because revert_targets may ask the disk about each doubtful name.
    co_return revert_targets(root, files, spellings, in_head);
}

asio::awaitable<Result<void, WorkspaceError>> remove_new_files_body(
    std::string root, std::vector<std::string> files) {
    co_return remove_new_files(root, files);
}

// The first line of gh's output that is an address.
std::optional<std::string> first_url(std::string_view out) {
    while (!out.empty()) {
        const std::size_t end = out.find('\n');
        const std::string_view line = text::trim_white_space(out.substr(0, end));
        if (line.starts_with("http")) return std::string(line);
        // Drops the line and its newline: "Done\n" has its newline at 4, so 5 bytes go. A last
        // line without a newline empties the view and ends the loop.
        out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    }
    return std::nullopt;
}

}  // namespace

WorkspaceResult<wire::GitStatusSummary> GitOperations::status(std::string root) {
    auto state = state_;
    // The v1 format is the one git keeps stable for scripts, and -b adds the branch line in front
    // of the file entries.
    Args args{"status", "--porcelain=v1", "-b"};
    auto out = co_await state->runner.git(std::move(root), std::move(args));
    if (!out) co_return fail(std::move(out).error());
    co_return parse_status_porcelain(*out);
}

WorkspaceResult<std::string> GitOperations::diff(std::string root, bool staged) {
    auto state = state_;
    // Untracked files are not in the index, so the staged diff is complete without the listing
    // done below.
    if (staged) {
        Args args{"diff", "--cached"};
        co_return co_await state->runner.git(std::move(root), std::move(args));
    }
    Args diff_args{"diff"};
    // `root` is copied here and in the listing, because later steps still need it.
    auto diff = co_await state->runner.git(root, std::move(diff_args));
    if (!diff) co_return diff;
    // Quoted names, not -z: the runner's text would put U+FFFD for bytes that are not UTF-8,
    // and such a file could then be neither read nor named.
    Args list_args{"-c", "core.quotePath=true", "ls-files", "--others", "--exclude-standard"};
    auto names = co_await state->runner.git(root, std::move(list_args));
    // New files only add to the diff; failing to list them loses nothing git showed.
    if (!names || names->empty()) co_return diff;
    std::string extra;
    try {
        // git_name_list takes the quoted listing and supplies the names that untracked_file_diff
        // reads below the root.
        auto body = untracked_diff_body(std::move(root), git_name_list(*names));
        extra = co_await on_pool(state->settings.blocking_executor, std::move(body));
    } catch (const std::exception&) {
        // As with a failed listing, an exception while reading new files costs only the added
        // part; the diff git gave is still returned.
        co_return diff;
    }
    if (extra.empty()) co_return diff;
    std::string text = std::move(*diff);
    // Without this newline the first header of the added text would run on from git's last line.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += extra;
    co_return text;
}

WorkspaceResult<void> GitOperations::stage(std::string root, std::vector<std::string> paths) {
    auto state = state_;
    // Everything after "--" is a path to git, so a file called "-n" is staged and not read as an
    // option.
    Args args{"add", "--"};
    for (std::string& path : paths) {
        if (path.empty() || has_nul(path)) {
            co_return refuse("stage path must be non-empty and contain no NUL bytes");
        }
        args.push_back(std::move(path));
    }
    // No paths means everything below the root. The loop moved the strings out but left the
    // vector's size alone, so this test still sees what the caller sent.
    if (paths.empty()) args.emplace_back(".");
    auto out = co_await state->runner.git(std::move(root), std::move(args));
    if (!out) co_return fail(std::move(out).error());
    co_return Result<void, WorkspaceError>{};
}

WorkspaceResult<void> GitOperations::unstage(std::string root, std::vector<std::string> paths) {
    auto state = state_;
    // All paths are checked before git runs, so one bad path leaves the index untouched.
    for (const std::string& path : paths) {
        if (auto checked = check_git_path("unstage path", path); !checked) co_return checked;
    }
    Args probe{"rev-parse", "--verify", "-q", "HEAD"};
    // The probe fails in a repository that has no commit yet, where HEAD names nothing.
    auto head = co_await state->runner.git(root, std::move(probe));
    const bool has_head = head.ok();
    // Without a commit there is nothing to reset to: dropping the entries is the same thing.
    Args args = has_head ? Args{"reset", "-q", "HEAD", "--"}
                         : Args{"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
    // "." stands for the whole tree in both commands; for the second it needs the -r given above.
    // --ignore-unmatch keeps a path that is not in the index from being an error.
    if (paths.empty()) args.emplace_back(".");
    for (std::string& path : paths) args.push_back(std::move(path));
    auto out = co_await state->runner.git(std::move(root), std::move(args));
    if (!out) co_return fail(std::move(out).error());
    co_return Result<void, WorkspaceError>{};
}

WorkspaceResult<std::string> GitOperations::commit(std::string root, std::string message) {
    auto state = state_;
    // A process argument ends at its first NUL, so the rest of the message would be lost.
    if (has_nul(message)) co_return refuse("commit message must not contain NUL bytes");
    Args args{"commit", "-m", std::move(message)};
    co_return co_await state->runner.git(std::move(root), std::move(args));
}

WorkspaceResult<void> GitOperations::revert(wire::WorkspaceRevertRequest request) {
    auto state = state_;
    const std::string root = request.path;
    // Unlike stage and unstage, an empty list does not mean everything, because a revert throws
    // work away.
    if (request.files.empty()) co_return refuse("revert requires explicit path(s)");
    // Spelt as git spells its names, so that "./a" or "dir/" are not taken for new files.
    std::vector<GitPathSpellings> spellings;
    for (const std::string& file : request.files) {
        if (auto checked = check_git_path("revert path", file); !checked) co_return checked;
        spellings.push_back(git_path_spellings(file));
    }

    std::unordered_set<std::string> in_head;
    Args probe{"rev-parse", "--verify", "-q", "HEAD"};
    auto head = co_await state->runner.git(root, std::move(probe));
    if (head) {
        // -z makes git print names unquoted and end each with NUL. Quoted names would not equal
        // the spellings they are looked up by.
        Args list{"ls-tree", "--name-only", "-z", "HEAD", "--"};
        for (const GitPathSpellings& spelt : spellings) {
            list.push_back(spelt.as_written);
            // Both readings are asked about, since revert_targets needs to know which of them HEAD
            // holds.
            if (spelt.windows_form != spelt.as_written) list.push_back(spelt.windows_form);
        }
        auto names = co_await state->runner.git(root, std::move(list));
        std::string_view rest = names ? std::string_view(*names) : std::string_view();
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            // Without a NUL, `end` is npos and substr takes all that is left, so a last name
            // lacking its terminator is kept.
            in_head.emplace(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }

    // Every step below acts on these names, and on no other spelling.
    std::vector<std::string> files;
    try {
        // `in_head` is copied, as it is needed again for the split below, while the spellings are
        // finished with and moved.
        auto body = revert_targets_body(root, request.files, std::move(spellings), in_head);
        auto chosen = co_await on_pool(state->settings.blocking_executor, std::move(body));
        if (!chosen) co_return fail(std::move(chosen).error());
        files = std::move(*chosen);
    } catch (const std::exception& e) {
        co_return fail(WorkspaceError::io(e.what()));
    }

    // A name in HEAD has content to go back to; any other can only be dropped. Each file lands in
    // exactly one list.
    std::vector<std::string> tracked;
    std::vector<std::string> added;
    for (std::string& file : files) {
        (in_head.contains(file) ? tracked : added).push_back(std::move(file));
    }

    if (!tracked.empty()) {
        // Naming HEAD restores both the index and the working file, so staged changes to these
        // paths go as well.
        Args checkout{"checkout", "HEAD", "--"};
        checkout.insert(checkout.end(), tracked.begin(), tracked.end());
        auto out = co_await state->runner.git(root, std::move(checkout));
        if (!out) co_return fail(std::move(out).error());
    }
    if (added.empty()) co_return Result<void, WorkspaceError>{};
    // Only index entries go here, and the files stay on disk. -f is needed where the staged
    // content differs from both the file and HEAD, and --ignore-unmatch lets through files that
    // were never staged.
    Args drop{"rm", "--cached", "-f", "-q", "--ignore-unmatch", "--"};
    drop.insert(drop.end(), added.begin(), added.end());
    auto dropped = co_await state->runner.git(root, std::move(drop));
    if (!dropped) co_return fail(std::move(dropped).error());
    // Without the flag, a file that had been staged as new ends up untracked with its content
    // intact.
    if (!request.include_untracked) co_return Result<void, WorkspaceError>{};

    try {
        auto body = remove_new_files_body(root, std::move(added));
        co_return co_await on_pool(state->settings.blocking_executor, std::move(body));
    } catch (const std::exception& e) {
        co_return fail(WorkspaceError::io(e.what()));
    }
}

WorkspaceResult<std::string> GitOperations::push(std::string root,
                                                 std::optional<std::string> remote,
                                                 std::optional<std::string> branch) {
    auto state = state_;
    // git takes the first plain argument of push as the remote, so a branch sent alone would be
    // read as one.
    if (branch && !remote) co_return refuse("push branch requires an explicit remote");
    if (remote) {
        auto checked = check_git_arg("remote", *remote);
        if (!checked) co_return fail(std::move(checked).error());
    }
    if (branch) {
        auto checked = check_git_arg("branch", *branch);
        if (!checked) co_return fail(std::move(checked).error());
        // `branch` may be a whole refspec such as "+main:release", so its sides are checked one by
        // one after the check on the full text.
        auto refspec = co_await check_push_refspec(state->runner, root, *branch);
        if (!refspec) co_return fail(std::move(refspec).error());
    }
    // Whatever follows --end-of-options is taken as remote or refspec, even if it looks like an
    // option.
    Args args{"push", "--end-of-options"};
    if (remote) args.push_back(std::move(*remote));
    if (branch) args.push_back(std::move(*branch));
    co_return co_await state->runner.git(std::move(root), std::move(args));
}

WorkspaceResult<wire::WorkspaceCreatePrResponse> GitOperations::create_pr(
    wire::WorkspaceCreatePrRequest request) {
    auto state = state_;
    const std::string title(text::trim_white_space(request.title));
    if (title.empty() || has_nul(title)) {
        co_return refuse("PR title must be non-empty and contain no NUL bytes");
    }
    if (has_nul(request.body)) co_return refuse("PR body must not contain NUL bytes");
    std::optional<std::string> base;
    if (request.base) {
        std::string trimmed(text::trim_white_space(*request.base));
        // A base of nothing but white space counts as none, and gh then chooses the base itself.
        if (!trimmed.empty()) base = std::move(trimmed);
    }
    if (base) {
        // Run ahead of check_branch_name so that a refusal speaks of "base"; that function would
        // call it "branch".
        auto checked = check_git_arg("base", *base);
        if (!checked) co_return fail(std::move(checked).error());
        auto named = co_await check_branch_name(state->runner, request.path, *base);
        if (!named) co_return fail(std::move(named).error());
    }

    Args args{"pr", "create", "--title", title, "--body", request.body};
    if (base) {
        args.emplace_back("--base");
        args.push_back(std::move(*base));
    }
    if (request.draft) args.emplace_back("--draft");
    auto ran = co_await state->runner.gh(request.path, std::move(args));
    // This covers only a gh that could not be run to its end. One that ran and exited with an
    // error arrives as a result and is handled after the output is read.
    if (!ran) {
        switch (ran.error().failure) {
            case platform::ProcessFailure::program_not_found:
                co_return fail(WorkspaceError::git_failed(
                    "GitHub CLI ('gh') is not installed or not on PATH"));
            case platform::ProcessFailure::timed_out:
                co_return fail(WorkspaceError::timed_out(state->runner.timeout()));
            default:
                co_return fail(WorkspaceError::io(ran.error().message()));
        }
    }
    // gh's output is raw bytes, so ill-formed sequences are replaced before the text goes into a
    // reply or an error.
    const std::string out_text = text::utf8::replace_invalid(ran->out);
    const std::string err_text = text::utf8::replace_invalid(ran->err);
    const std::string out(text::trim_white_space(out_text));
    const std::string err(text::trim_white_space(err_text));
    if (ran->status.success()) {
        wire::WorkspaceCreatePrResponse response;
        // Stays empty when no line is an address; the request still succeeds and the caller has
        // the full output.
        response.url = first_url(out);
        response.output = out;
        co_return response;
    }
    // The error stream is preferred, then ordinary output, and the exit status is named only when
    // gh printed nothing.
    if (!err.empty()) co_return fail(WorkspaceError::git_failed(err));
    if (!out.empty()) co_return fail(WorkspaceError::git_failed(out));
    co_return fail(WorkspaceError::git_failed(
        fmt::format("gh pr create exited with {}", exit_status_text(ran->status))));
}

WorkspaceResult<std::vector<wire::WorktreeInfo>> GitOperations::worktree_list(std::string root) {
    auto state = state_;
    // With -z a worktree path that contains a newline still comes through as one field.
    Args args{"worktree", "list", "--porcelain", "-z"};
    auto out = co_await state->runner.git(std::move(root), std::move(args));
    if (!out) co_return fail(std::move(out).error());
    co_return parse_worktree_list(*out);
}

WorkspaceResult<wire::WorktreeInfo> GitOperations::worktree_create(std::string root,
                                                                   std::string worktree_path,
                                                                   std::string branch) {
    auto state = state_;
    // Only the argument rules apply, not those of check_git_path, as a worktree may lie outside
    // the root: "../fix" and absolute paths are accepted.
    if (auto checked = check_git_arg("worktree_path", worktree_path); !checked) {
        co_return fail(std::move(checked).error());
    }
    auto checked = co_await check_branch_name(state->runner, root, branch);
    if (!checked) co_return fail(std::move(checked).error());
    // -b creates the branch, so git fails if it already exists. `branch` and `worktree_path` are
    // copied because the reply is built from them.
    Args args{"worktree", "add", "-b", branch, "--", worktree_path};
    auto out = co_await state->runner.git(root, std::move(args));
    if (!out) co_return fail(std::move(out).error());

    // git made a relative path inside the repository's root, not in our own working folder.
    const fs::path made = fs::path(root) / fs::path(worktree_path);
    // An absolute worktree_path replaces the root when joined. If the result cannot be resolved,
    // ".." is removed by text alone: /w/app and "../fix" give /w/fix.
    auto canonical = platform::plain_canonical_path(made);
    wire::WorktreeInfo info;
    info.path = canonical ? canonical->string() : made.lexically_normal().string();
    info.branch = std::move(branch);
    co_return info;
}

WorkspaceResult<void> GitOperations::worktree_remove(std::string root, std::string worktree_path,
                                                     bool force) {
    auto state = state_;
    if (auto checked = check_git_arg("worktree_path", worktree_path); !checked) co_return checked;
    Args args{"worktree", "remove"};
    // Without --force git refuses to remove a worktree that has modified or untracked files.
    if (force) args.emplace_back("--force");
    args.emplace_back("--");
    args.push_back(std::move(worktree_path));
    auto out = co_await state->runner.git(std::move(root), std::move(args));
    if (!out) co_return fail(std::move(out).error());
    co_return Result<void, WorkspaceError>{};
}

WorkspaceResult<std::string> GitOperations::worktree_merge(std::string root, std::string branch) {
    auto state = state_;
    auto checked = co_await check_branch_name(state->runner, root, branch);
    if (!checked) co_return fail(std::move(checked).error());
    // --no-ff records a merge commit even where git could just move the branch forward, so the
    // merge stays visible in the history.
    Args args{"merge", "--no-ff", "--end-of-options", std::move(branch)};
    co_return co_await state->runner.git(std::move(root), std::move(args));
}

}  // namespace kavrel::daemon
