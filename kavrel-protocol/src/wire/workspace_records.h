/*
 * Defines the value types of the workspace and hand-off calls, each followed by a describe_json
 * function that ties its fields to their wire names. Requests enter through from_params, which
 * yields the record or an rpc::RpcError. Results leave through serialize_value, which keeps the
 * record, or, for the three types that have it, through into_value, which empties it. Missing
 * members fall back to nullopt or to a field's initializer only where the type is optional or the
 * entry says json::defaulted. The records share no state and do not check paths or act on them.
 */
#pragma once

// Records of the workspace methods ("kavrel/workspace/...") and of "kavrel/handoff/open": the
// registered workspace, a git worktree, the short git status, and the requests to revert
// files, open a pull request, list files and hand a workspace over. Members stand in their
// wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "rpc/rpc.h"

namespace kavrel::wire {

// One registered workspace; result of "kavrel/workspace/register", element of the list.
struct WorkspaceRecord {
    std::string path;  // canonical, as the registry keeps it
    // False until set, so a record built from a path alone does not count as trusted.
    bool trusted = false;
    std::uint64_t registered_at_ms = 0;

    json::Value serialize_value() const;
    // Callable only on an rvalue, as in std::move(record).into_value(). It gives the same JSON as
    // serialize_value but resets the record, so take whatever is still needed from it first.
    json::Value into_value() &&;

    bool operator==(const WorkspaceRecord&) const = default;
};

constexpr auto describe_json(json::Of<WorkspaceRecord>) {
    using R = WorkspaceRecord;
    return json::record<R>("WorkspaceRecord",                     //
                           json::member("path", &R::path),        //
                           json::member("trusted", &R::trusted),  //
                           json::member("registered_at_ms", &R::registered_at_ms));
}

// One git worktree of a workspace's repository.
struct WorktreeInfo {
    std::string path;
    std::optional<std::string> branch;  // without "refs/heads/"; absent when detached
    // Independent of branch: the type allows a head without a branch, as for a detached worktree.
    std::optional<std::string> head;
    bool is_main = false;  // the first worktree git lists

    json::Value serialize_value() const;
    json::Value into_value() &&;

    bool operator==(const WorktreeInfo&) const = default;
};

constexpr auto describe_json(json::Of<WorktreeInfo>) {
    using R = WorktreeInfo;
    return json::record<R>("WorktreeInfo",                      //
                           json::member("path", &R::path),      //
                           json::member("branch", &R::branch),  //
                           json::member("head", &R::head),      //
                           json::member("is_main", &R::is_main));
}

// Result of "kavrel/workspace/git_status"; the lists are always written, [] when empty.
struct GitStatusSummary {
    std::string branch;
    // Nothing keeps the three lists disjoint. Git can report one file as both staged and modified,
    // so adding up their sizes may count a file twice.
    std::vector<std::string> staged;
    std::vector<std::string> modified;
    std::vector<std::string> untracked;

    json::Value serialize_value() const;
    json::Value into_value() &&;

    bool operator==(const GitStatusSummary&) const = default;
};

constexpr auto describe_json(json::Of<GitStatusSummary>) {
    using R = GitStatusSummary;
    // The lists carry no json::skip_empty, which is why a clean tree still shows all three.
    return json::record<R>("GitStatusSummary",                      //
                           json::member("branch", &R::branch),      //
                           json::member("staged", &R::staged),      //
                           json::member("modified", &R::modified),  //
                           json::member("untracked", &R::untracked));
}

// Params of "kavrel/workspace/revert".
struct WorkspaceRevertRequest {
    std::string path;
    // A missing "files" reads as an empty list, the same as an explicit [], so the handler cannot
    // tell them apart and must settle what an empty list means before it reverts anything.
    std::vector<std::string> files;
    // Left out, it stays false, so untracked files are included only when the request says so.
    bool include_untracked = false;

    // Takes the params by value: a caller that is done with them can move them in, and one that
    // still needs them passes a copy.
    static Result<WorkspaceRevertRequest, rpc::RpcError> from_params(json::Value params);

    bool operator==(const WorkspaceRevertRequest&) const = default;
};

constexpr auto describe_json(json::Of<WorkspaceRevertRequest>) {
    using R = WorkspaceRevertRequest;
    return json::record<R>(
        "WorkspaceRevertRequest",                           //
        json::member("path", &R::path),                     //
        json::member("files", &R::files, json::defaulted),  //
        json::member("include_untracked", &R::include_untracked, json::defaulted));
}

// Params of "kavrel/workspace/create_pr".
struct WorkspaceCreatePrRequest {
    std::string path;
    std::string title;
    std::string body;
    std::optional<std::string> base;
    bool draft = false;

    static Result<WorkspaceCreatePrRequest, rpc::RpcError> from_params(json::Value params);

    bool operator==(const WorkspaceCreatePrRequest&) const = default;
};

constexpr auto describe_json(json::Of<WorkspaceCreatePrRequest>) {
    using R = WorkspaceCreatePrRequest;
    // Only path and title must be sent. {"path": "/r", "title": "Fix"} reads with body "", base
    // nullopt and draft false; a missing base stays distinct from "", while a missing body does
    // not.
    return json::record<R>("WorkspaceCreatePrRequest",                       //
                           json::member("path", &R::path),                   //
                           json::member("title", &R::title),                 //
                           json::member("body", &R::body, json::defaulted),  //
                           json::member("base", &R::base),                   //
                           json::member("draft", &R::draft, json::defaulted));
}

// Result of "kavrel/workspace/create_pr".
struct WorkspaceCreatePrResponse {
    std::optional<std::string> url;  // when the tool's output names one
    // A plain member beside the optional url, so a reply without a link still has the tool's text
    // to show.
    std::string output;

    json::Value serialize_value() const;

    bool operator==(const WorkspaceCreatePrResponse&) const = default;
};

constexpr auto describe_json(json::Of<WorkspaceCreatePrResponse>) {
    using R = WorkspaceCreatePrResponse;
    return json::record<R>("WorkspaceCreatePrResponse",   //
                           json::member("url", &R::url),  //
                           json::member("output", &R::output));
}

// Params of "kavrel/workspace/list_files".
struct WorkspaceListFilesRequest {
    std::string path;
    std::optional<std::string> query;
    // The record sets no default and no upper bound, so the handler has to choose both.
    std::optional<std::uint64_t> limit;

    static Result<WorkspaceListFilesRequest, rpc::RpcError> from_params(json::Value params);

    bool operator==(const WorkspaceListFilesRequest&) const = default;
};

constexpr auto describe_json(json::Of<WorkspaceListFilesRequest>) {
    using R = WorkspaceListFilesRequest;
    return json::record<R>("WorkspaceListFilesRequest",       //
                           json::member("path", &R::path),    //
                           json::member("query", &R::query),  //
                           json::member("limit", &R::limit, json::usize));
}

// The hand-off target when the request names none.
std::string default_handoff_target();

// Params of "kavrel/handoff/open".
struct HandoffOpenRequest {
    std::string path;
    // The initializer runs for each new record, and json::defaulted leaves its result in place
    // when the member is missing: {"path": "/w"} reads with the target "ide".
    std::string target = default_handoff_target();  // an explicit null is refused
    std::optional<std::string> ide;
    std::optional<std::string> file;
    // Not tied to file: params may give a line and no file, and the handler has to allow for that.
    std::optional<std::uint32_t> line;

    static Result<HandoffOpenRequest, rpc::RpcError> from_params(json::Value params);

    bool operator==(const HandoffOpenRequest&) const = default;
};

constexpr auto describe_json(json::Of<HandoffOpenRequest>) {
    using R = HandoffOpenRequest;
    return json::record<R>("HandoffOpenRequest",                                 //
                           json::member("path", &R::path),                       //
                           json::member("target", &R::target, json::defaulted),  //
                           json::member("ide", &R::ide),                         //
                           json::member("file", &R::file),                       //
                           json::member("line", &R::line));
}

}  // namespace kavrel::wire
