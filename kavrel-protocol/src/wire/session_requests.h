/*
 * Defines plain value types for the session calls and, beside each one, a describe_json function
 * that ties its fields to their wire names. A request comes in as a json::Value:
 * deserialize_object reports a json::ReadError on failure, while from_params, where a type has it,
 * gives the same record or an rpc::RpcError. Results go the other way through serialize_value. The
 * types share no state and keep no order of calls between them. A new field needs both a struct
 * member and a describe_json entry, at the same place in the two lists.
 */
#pragma once

// The params and results of the session methods of the app protocol. Members stand in their
// wire order. The readers check shapes only: limits, known ids and engine names are the
// session service's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "rpc/rpc.h"
#include "wire/session_records.h"

namespace kavrel::wire {

// Serves as the initializer of PromptAttachment::kind, so an attachment built in C++ and one read
// without "kind" both become "image". Changing this text changes the meaning of messages that
// leave the member out.
inline std::string default_attachment_kind() {
    return "image";
}

// One file sent with a prompt or a steering message.
struct PromptAttachment {
    std::string kind = default_attachment_kind();
    std::string mime_type;
    // Holds the encoded text, not the file's bytes, so 300 bytes of file take 400 here.
    std::string data;  // Base64
    std::optional<std::string> name;

    // There is no from_params beside it because an attachment is never the params of a call by
    // itself; it arrives as an element of the attachments list of PromptRequest or SteerRequest.
    static Result<PromptAttachment, json::ReadError> deserialize_object(const json::Value& value);

    // Compares member by member: an attachment whose JSON spelled out "image" equals one that left
    // "kind" out, but a name of "" differs from no name.
    bool operator==(const PromptAttachment&) const = default;
};

// The parameter has no name because only its type matters: it selects this overload.
// Argument-dependent lookup finds the function through the record type inside json::Of, so it must
// stay in the namespace of PromptAttachment. The same holds for the other describe_json functions
// below.
constexpr auto describe_json(json::Of<PromptAttachment>) {
    using R = PromptAttachment;
    // Each string is the wire name and each pointer the field it fills, so renaming a field leaves
    // the protocol alone while editing a string changes it. A missing "kind" keeps its initializer
    // and a missing "name" stays nullopt; without "mime_type" or "data" the attachment does not
    // read.
    return json::record<R>("PromptAttachment",                               //
                           json::member("kind", &R::kind, json::defaulted),  //
                           json::member("mime_type", &R::mime_type),         //
                           json::member("data", &R::data),                   //
                           json::member("name", &R::name));
}

// ---------------------------------------------------------------------------------------------
// Session lifecycle

// Params of "kavrel/session/create".
struct CreateSessionRequest {
    // The one member that must be present: params without it do not read, while the five below may
    // be left out.
    std::string cwd;
    // A client that leaves this out can take the id from CreateSessionResponse::session_id, which
    // is not optional.
    std::optional<std::string> session_id;
    std::optional<std::string> engine;
    // requested_permission_mode reports this member for the create method. A second field able to
    // set the mode would have to be reported there too, or it would slip past the remote-client
    // limits.
    std::optional<std::string> permission_mode;
    std::optional<std::string> workspace_root;
    std::optional<std::string> worktree_path;

    static Result<CreateSessionRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    static Result<CreateSessionRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const CreateSessionRequest&) const = default;
};

constexpr auto describe_json(json::Of<CreateSessionRequest>) {
    using R = CreateSessionRequest;
    // The engine comes before the permission mode here and after it in LoadSessionRequest, so the
    // two lists cannot be swapped or shared.
    return json::record<R>("CreateSessionRequest",                                //
                           json::member("cwd", &R::cwd),                          //
                           json::member("session_id", &R::session_id),            //
                           json::member("engine", &R::engine),                    //
                           json::member("permission_mode", &R::permission_mode),  //
                           json::member("workspace_root", &R::workspace_root),    //
                           json::member("worktree_path", &R::worktree_path));
}

struct CreateSessionResponse {
    std::string session_id;
    // LoadSessionResponse carries it as well, so a client receives it whether it creates or loads
    // the session.
    std::string daemon_epoch;
    // Not optional, unlike the engine of the request: the reply has this member even when the
    // client named no engine.
    std::string engine;

    // Const, so the record can still be used after it is written. The result types declare no
    // deserialize_object, since this side only writes them.
    json::Value serialize_value() const;

    bool operator==(const CreateSessionResponse&) const = default;
};

constexpr auto describe_json(json::Of<CreateSessionResponse>) {
    using R = CreateSessionResponse;
    return json::record<R>("CreateSessionResponse",                         //
                           json::member("session_id", &R::session_id),      //
                           json::member("daemon_epoch", &R::daemon_epoch),  //
                           json::member("engine", &R::engine));
}

// Params of "kavrel/session/load".
struct LoadSessionRequest {
    std::string session_id;
    // Optional here though required by CreateSessionRequest; the reply's own cwd is a plain
    // string, so it is there for a client that sent none.
    std::optional<std::string> cwd;
    // Stays nullopt when absent, as the reader does not fill in "ask". That lets
    // requested_permission_mode tell a request without a mode from one that asks for "ask".
    std::optional<std::string> permission_mode;  // the session service takes "ask" when absent
    std::optional<std::string> engine;

    static Result<LoadSessionRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    static Result<LoadSessionRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const LoadSessionRequest&) const = default;
};

constexpr auto describe_json(json::Of<LoadSessionRequest>) {
    using R = LoadSessionRequest;
    // Params may also come as an array, where position decides: ["s1", "/w", "ask"] fills
    // session_id, cwd and permission_mode. In CreateSessionRequest the third place is the engine,
    // so reordering either list would turn one setting into another for such callers.
    return json::record<R>("LoadSessionRequest",                                  //
                           json::member("session_id", &R::session_id),            //
                           json::member("cwd", &R::cwd),                          //
                           json::member("permission_mode", &R::permission_mode),  //
                           json::member("engine", &R::engine));
}

struct LoadSessionResponse {
    std::string session_id;
    std::string daemon_epoch;
    std::string engine;
    std::string cwd;
    // Starts false so that a reply built without setting it still has a defined value.
    bool already_open = false;

    json::Value serialize_value() const;

    bool operator==(const LoadSessionResponse&) const = default;
};

constexpr auto describe_json(json::Of<LoadSessionResponse>) {
    using R = LoadSessionResponse;
    return json::record<R>("LoadSessionResponse",                           //
                           json::member("session_id", &R::session_id),      //
                           json::member("daemon_epoch", &R::daemon_epoch),  //
                           json::member("engine", &R::engine),              //
                           json::member("cwd", &R::cwd),                    //
                           json::member("already_open", &R::already_open));
}

// The permission mode that "kavrel/session/create" or "kavrel/session/load" params ask for,
// read with the very record reader the dispatcher uses, so that no form of params (object or
// array) carries a mode past the remote-client limits unseen. Nothing for other methods, for
// params that do not read (the dispatcher refuses those) and when no mode is given.
std::optional<std::string> requested_permission_mode(std::string_view method,
                                                     const json::Value& params);

// Params of "kavrel/session/history"; the empty request lists everything.
struct ListSessionHistoryRequest {
    std::optional<std::string> cwd;
    // The number is held as sent: the service's range turns 0 into 1 and 500 into 200, while
    // nullopt selects its 50. Replacing nullopt with 0 would therefore ask for one session instead
    // of fifty.
    std::optional<std::uint64_t> limit;  // the session service takes 50, kept within 1 to 200

    // The strict counterpart of from_params_or_default. With a good cwd and a limit that does not
    // read, this returns an error, while the lenient form drops the cwd too and so lists
    // everything.
    static Result<ListSessionHistoryRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    // The dispatcher's lenient reading: params that do not read mean the empty request.
    static ListSessionHistoryRequest from_params_or_default(const json::Value& params);

    bool operator==(const ListSessionHistoryRequest&) const = default;
};

constexpr auto describe_json(json::Of<ListSessionHistoryRequest>) {
    using R = ListSessionHistoryRequest;
    return json::record<R>("ListSessionHistoryRequest",   //
                           json::member("cwd", &R::cwd),  //
                           json::member("limit", &R::limit, json::usize));
}

// One saved session of the transcript listing.
struct PersistedSessionSummary {
    std::string session_id;
    std::string cwd;
    std::string title;
    std::string created_at;
    // A number, unlike created_at, which is text, so the two cannot be compared directly. It also
    // goes without json::usize, which the records here put on counts and indexes.
    std::uint64_t updated_at_ms = 0;

    json::Value serialize_value() const;

    bool operator==(const PersistedSessionSummary&) const = default;
};

constexpr auto describe_json(json::Of<PersistedSessionSummary>) {
    using R = PersistedSessionSummary;
    return json::record<R>("PersistedSessionSummary",                   //
                           json::member("session_id", &R::session_id),  //
                           json::member("cwd", &R::cwd),                //
                           json::member("title", &R::title),            //
                           json::member("created_at", &R::created_at),  //
                           json::member("updated_at_ms", &R::updated_at_ms));
}

// Params of "kavrel/session/history_page".
struct HistoryPageRequest {
    std::string session_id;
    // The 0 serves only records built in C++. The member is not json::defaulted, so params that
    // leave it out do not read.
    std::uint64_t before_index = 0;
    // Absent and 0 must stay apart: the service reads nullopt as 100 but 0 as 1, and cuts 500 to
    // 200.
    std::optional<std::uint64_t> limit;  // the session service takes 100, 1 for 0, at most 200

    static Result<HistoryPageRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    // Params that do not read are an error here, with no lenient form as for the listing, because
    // an empty request would name no session to take a page from.
    static Result<HistoryPageRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const HistoryPageRequest&) const = default;
};

constexpr auto describe_json(json::Of<HistoryPageRequest>) {
    using R = HistoryPageRequest;
    return json::record<R>("HistoryPageRequest",                                         //
                           json::member("session_id", &R::session_id),                   //
                           json::member("before_index", &R::before_index, json::usize),  //
                           json::member("limit", &R::limit, json::usize));
}

struct HistoryPageResponse {
    std::vector<CommittedMessage> messages;  // oldest first; an empty page is written as []
    std::uint64_t start_index = 0;
    bool has_more = false;
    std::uint64_t total_messages = 0;

    json::Value serialize_value() const;

    bool operator==(const HistoryPageResponse&) const = default;
};

constexpr auto describe_json(json::Of<HistoryPageResponse>) {
    using R = HistoryPageResponse;
    // None of the members has json::skip_empty, so a client finds "messages" in an empty page too
    // and need not test for it.
    return json::record<R>("HistoryPageResponse",                                      //
                           json::member("messages", &R::messages),                     //
                           json::member("start_index", &R::start_index, json::usize),  //
                           json::member("has_more", &R::has_more),                     //
                           json::member("total_messages", &R::total_messages, json::usize));
}

// ---------------------------------------------------------------------------------------------
// Turns

// Params of "kavrel/session/prompt".
struct PromptRequest {
    std::string session_id;
    std::string text;
    std::vector<PromptAttachment> attachments;

    static Result<PromptRequest, json::ReadError> deserialize_object(const json::Value& params);
    // Chosen when the argument is a named value. The params stay as they were, so the record gets
    // its own copies of the strings, attachment data included.
    static Result<PromptRequest, rpc::RpcError> from_params(const json::Value& params);
    // The daemon's path: the request's params are not needed afterwards, and moving keeps a
    // large attachment from being copied.
    static Result<PromptRequest, rpc::RpcError> from_params(json::Value&& params);

    bool operator==(const PromptRequest&) const = default;
};

constexpr auto describe_json(json::Of<PromptRequest>) {
    using R = PromptRequest;
    // The two flags mirror each other: a missing "attachments" reads as an empty list, and an
    // empty list is left out when written. A prompt of text alone thus keeps the same short form
    // both ways.
    return json::record<R>(
        "PromptRequest",                             //
        json::member("session_id", &R::session_id),  //
        json::member("text", &R::text),              //
        json::member("attachments", &R::attachments, json::defaulted | json::skip_empty));
}

// Params of "kavrel/session/steer".
struct SteerRequest {
    std::string session_id;
    std::string steer_id;  // chosen by the client, carried through unchecked
    std::string text;
    std::vector<PromptAttachment> attachments;

    static Result<SteerRequest, json::ReadError> deserialize_object(const json::Value& params);
    // Only this const overload exists, so the caller's params are left intact even when the
    // argument is an rvalue, and the record holds copies of the attachments.
    static Result<SteerRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const SteerRequest&) const = default;
};

constexpr auto describe_json(json::Of<SteerRequest>) {
    using R = SteerRequest;
    // The steer_id takes the second place, which moves text to the third; in PromptRequest text is
    // second. Array params written for one method therefore do not fit the other.
    return json::record<R>(
        "SteerRequest",                              //
        json::member("session_id", &R::session_id),  //
        json::member("steer_id", &R::steer_id),      //
        json::member("text", &R::text),              //
        json::member("attachments", &R::attachments, json::defaulted | json::skip_empty));
}

struct SteerResponse {
    // False until set, so whoever builds the reply has to state success explicitly.
    bool queued = false;
    // Lets the client match the reply to the id it chose for the request.
    std::string steer_id;
    // The type does not tie this to queued, so the code that fills the reply must keep the two in
    // step.
    std::optional<std::string> reason;

    json::Value serialize_value() const;

    bool operator==(const SteerResponse&) const = default;
};

constexpr auto describe_json(json::Of<SteerResponse>) {
    using R = SteerResponse;
    return json::record<R>("SteerResponse",                         //
                           json::member("queued", &R::queued),      //
                           json::member("steer_id", &R::steer_id),  //
                           json::member("reason", &R::reason));
}

// Params of "kavrel/session/btw": a side question asked next to the conversation.
struct BtwRequest {
    std::string session_id;
    std::string btw_id;
    std::string text;
    // The elements are raw json::Value, so entries of differing shapes can stand side by side, and
    // checking them is left to whoever uses them.
    std::vector<json::Value> history;  // passed on unchanged; written also when empty

    static Result<BtwRequest, json::ReadError> deserialize_object(const json::Value& params);
    static Result<BtwRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const BtwRequest&) const = default;
};

constexpr auto describe_json(json::Of<BtwRequest>) {
    using R = BtwRequest;
    // A missing "history" reads as an empty list, but without json::skip_empty the empty list is
    // written back as []. This differs from the attachments of a prompt, so the flags must not be
    // made alike.
    return json::record<R>("BtwRequest",                                //
                           json::member("session_id", &R::session_id),  //
                           json::member("btw_id", &R::btw_id),          //
                           json::member("text", &R::text),              //
                           json::member("history", &R::history, json::defaulted));
}

struct BtwResponse {
    std::string btw_id;
    std::string text;
    std::string stop_reason;
    // Optional while text and stop_reason are plain strings: a reply that reports an error still
    // carries both of them, if only as "".
    std::optional<std::string> error;

    json::Value serialize_value() const;

    bool operator==(const BtwResponse&) const = default;
};

constexpr auto describe_json(json::Of<BtwResponse>) {
    using R = BtwResponse;
    return json::record<R>("BtwResponse",                                 //
                           json::member("btw_id", &R::btw_id),            //
                           json::member("text", &R::text),                //
                           json::member("stop_reason", &R::stop_reason),  //
                           json::member("error", &R::error));
}

// Params of "kavrel/session/btw_cancel".
struct BtwCancelRequest {
    std::string session_id;
    // Cancelling may name no question, in which case this is nullopt. An id of "" is a different
    // value and is not folded into it.
    std::optional<std::string> btw_id;

    static Result<BtwCancelRequest, json::ReadError> deserialize_object(const json::Value& params);
    static Result<BtwCancelRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const BtwCancelRequest&) const = default;
};

constexpr auto describe_json(json::Of<BtwCancelRequest>) {
    using R = BtwCancelRequest;
    return json::record<R>("BtwCancelRequest",                          //
                           json::member("session_id", &R::session_id),  //
                           json::member("btw_id", &R::btw_id));
}

// Params of "kavrel/session/compact".
struct CompactSessionRequest {
    std::string session_id;
    // Only the session has to be named: {"session_id": "s1"} reads with this left as nullopt,
    // which differs from sending "".
    std::optional<std::string> instructions;

    static Result<CompactSessionRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    static Result<CompactSessionRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const CompactSessionRequest&) const = default;
};

constexpr auto describe_json(json::Of<CompactSessionRequest>) {
    using R = CompactSessionRequest;
    return json::record<R>("CompactSessionRequest",                     //
                           json::member("session_id", &R::session_id),  //
                           json::member("instructions", &R::instructions));
}

// Params of "kavrel/session/context".
struct SessionContextRequest {
    std::string session_id;
    // Text in spite of its name: params with "count": 5 do not read, while "count": "other" does
    // and is left for the service to refuse.
    std::optional<std::string> count;  // the session service accepts "local" or "provider"

    static Result<SessionContextRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    static Result<SessionContextRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const SessionContextRequest&) const = default;
};

constexpr auto describe_json(json::Of<SessionContextRequest>) {
    using R = SessionContextRequest;
    return json::record<R>("SessionContextRequest",                     //
                           json::member("session_id", &R::session_id),  //
                           json::member("count", &R::count));
}

// ---------------------------------------------------------------------------------------------
// Approvals

// Params of "kavrel/approval/respond".
struct ApprovalRespondRequest {
    std::string session_id;
    // Needed along with session_id and decision: none of the three is optional or defaulted, so
    // params that lack one do not read.
    std::string request_id;
    std::string decision;  // an option id or an option kind; judged by the approval's waiter

    // Success says only that the shape was right; a decision that matches no option still reads,
    // and the outcome is known only from the reply.
    static Result<ApprovalRespondRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    static Result<ApprovalRespondRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const ApprovalRespondRequest&) const = default;
};

constexpr auto describe_json(json::Of<ApprovalRespondRequest>) {
    using R = ApprovalRespondRequest;
    return json::record<R>("ApprovalRespondRequest",                    //
                           json::member("session_id", &R::session_id),  //
                           json::member("request_id", &R::request_id),  //
                           json::member("decision", &R::decision));
}

struct ApprovalRespondResponse {
    // False until set, so a reply filled in part does not report a claim by accident.
    bool claimed = false;
    std::string request_id;
    std::string decision;

    json::Value serialize_value() const;

    bool operator==(const ApprovalRespondResponse&) const = default;
};

constexpr auto describe_json(json::Of<ApprovalRespondResponse>) {
    using R = ApprovalRespondResponse;
    // The reply repeats request_id and decision under their request names but carries no
    // session_id, so a client has to match it by request_id.
    return json::record<R>("ApprovalRespondResponse",                   //
                           json::member("claimed", &R::claimed),        //
                           json::member("request_id", &R::request_id),  //
                           json::member("decision", &R::decision));
}

}  // namespace kavrel::wire
