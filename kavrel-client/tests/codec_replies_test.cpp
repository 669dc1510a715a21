// The daemon's replies as the desktop program reads them, and the text it hands to
// JavaScript: each case is a result as the daemon might send it, and either the exact text
// for JavaScript or the exact error the call fails with.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/js_text.h"
#include "codec/local_results.h"
#include "codec/replies.h"
#include "json/reader.h"
#include "json/writer.h"
#include "rpc/frame.h"
#include "wire/session_requests.h"
#include "wire/workspace_records.h"

namespace kavrel::client::codec {
namespace {

// The views point at string literals, which outlive the tables. The result is parsed before use,
// so its spacing and member order are free, whereas expected is compared byte for byte.
struct Case {
    const char* why;
    std::string_view result;    // JSON text
    std::string_view expected;  // the text for JavaScript, or "error: " and the error's text
};

// Has to agree with the prefix typed out in the tables. The texts for JavaScript in these tables
// open with a brace or a bracket, so an error can't pass for a successful text or the reverse.
constexpr std::string_view kError = "error: ";

// What the bridge hands on for one decoded result: its text, or the call's error.
template <class T>
std::string outcome(Result<T, json::ReadError> decoded) {
    if (!decoded) return std::string(kError) + decoded.error().text();
    // An attach reply is printed through its value face, as its text for JavaScript is made by
    // attach_result_text, which takes the snapshot as well. With if constexpr the branch not
    // chosen is not instantiated, so js_text need not accept this type.
    if constexpr (std::is_same_v<T, wire::AttachResponse>) {
        return json::to_compact(json::to_value(*decoded));
    } else {
        return js_text(*decoded);
    }
}

// Runs one table through one decoder. T can't be deduced from the cases and is named by the
// caller. The default reader is the general one; records or lists with rules of their own pass
// another.
template <class T>
void expect_reads(const std::vector<Case>& cases,
                  std::function<Result<T, json::ReadError>(json::Value&&)> read = from_result<T>) {
    for (const Case& c : cases) {
        auto value = json::parse(c.result);
        // Fails when the case itself is malformed JSON, before the decoder is involved. ASSERT
        // leaves this helper, so the rest of this table is skipped while the calling test goes on
        // with its next table.
        ASSERT_TRUE(value) << c.why << ": " << value.error().text();
        // The parsed value is moved into the reader, which may take its parts, so it must not be
        // used after this call.
        EXPECT_EQ(outcome<T>(read(std::move(value).value())), c.expected) << c.why;
    }
}

TEST(CodecReplies, Handshake) {
    // client_scope is last and may be missing, so an array of five is complete and reads as local.
    // Four stop before engine_default and fail; seven fail with the other length message, after
    // the six known elements. The default covers absence alone: null in that place is an error in
    // both forms. A wrong kind is reported even when other members are missing, as the string
    // "true" for compatible shows.
    expect_reads<wire::HandshakeResponse>(
        {
            {"no client_scope reads as local, written last",
             R"({"daemon_epoch":"e","daemon_version":"1.7.0","protocol_version":"0.2.0",)"
             R"("compatible":true,"engine_default":"mock"})",
             R"({"daemon_epoch":"e","daemon_version":"1.7.0","protocol_version":"0.2.0",)"
             R"("compatible":true,"engine_default":"mock","client_scope":"local"})"},
            {"members in another order, and unknown ones",
             R"({"client_scope":"remote","later":{"x":[1]},"engine_default":"rust",)"
             R"("compatible":false,"protocol_version":"0.3.0","daemon_version":"2","daemon_epoch":"e"})",
             R"({"daemon_epoch":"e","daemon_version":"2","protocol_version":"0.3.0",)"
             R"("compatible":false,"engine_default":"rust","client_scope":"remote"})"},
            {"a null client_scope is a wrong kind",
             R"({"daemon_epoch":"e","daemon_version":"v","protocol_version":"p",)"
             R"("compatible":true,"engine_default":"m","client_scope":null})",
             "error: invalid type: null, expected a string"},
            {"compatible as a string", R"({"compatible":"true"})",
             "error: invalid type: string \"true\", expected a boolean"},
            {"five elements: the scope is local", R"(["e","v","p",true,"m"])",
             R"({"daemon_epoch":"e","daemon_version":"v","protocol_version":"p",)"
             R"("compatible":true,"engine_default":"m","client_scope":"local"})"},
            {"six elements", R"(["e","v","p",true,"m","remote"])",
             R"({"daemon_epoch":"e","daemon_version":"v","protocol_version":"p",)"
             R"("compatible":true,"engine_default":"m","client_scope":"remote"})"},
            {"four elements", R"(["e","v","p",true])",
             "error: invalid length 4, expected struct HandshakeResponse with 6 elements"},
            {"seven elements", R"(["e","v","p",true,"m","local",1])",
             "error: invalid length 7, expected fewer elements in array"},
            {"a null sixth element is a wrong kind", R"(["e","v","p",true,"m",null])",
             "error: invalid type: null, expected a string"},
            {"a missing member before the scope", R"({"daemon_epoch":"e"})",
             "error: missing field `daemon_version`"},
            {"not a record", R"("welcome")",
             "error: invalid type: string \"welcome\", expected struct HandshakeResponse"},
        },
        handshake_from_result);
}

TEST(CodecReplies, DaemonReplies) {
    // Two sorts of number error are kept apart. An integer outside the range is an invalid value:
    // 4294967295 is the largest u32 and one more fails, as does -1 for a size. A number with a
    // fraction is an invalid type. Output follows declaration order whatever the order of arrival,
    // and missing members are judged after those present have been read. Names match by exact
    // case, so Daemon_Epoch counts as unknown.
    expect_reads<wire::DaemonStatusResponse>({
        {"the largest pid",
         R"({"session_count":0,"attached_clients":1,"pending_approvals":2,"active_turns":3,)"
         R"("pid":4294967295,"daemon_epoch":"e"})",
         R"({"daemon_epoch":"e","pid":4294967295,"active_turns":3,"pending_approvals":2,)"
         R"("attached_clients":1,"session_count":0})"},
        {"a pid past 32 bits",
         R"({"daemon_epoch":"e","pid":4294967296,"active_turns":0,"pending_approvals":0,)"
         R"("attached_clients":0,"session_count":0})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {"counts are sizes", R"({"daemon_epoch":"e","pid":1,"active_turns":-1})",
         "error: invalid value: integer `-1`, expected usize"},
        {"a count with a fraction", R"({"daemon_epoch":"e","pid":1,"session_count":1.5})",
         "error: invalid type: floating point `1.5`, expected usize"},
        {"the first missing member in declaration order",
         R"({"daemon_epoch":"e","active_turns":0,"pending_approvals":0,"attached_clients":0})",
         "error: missing field `pid`"},
        {"the first failure wins over a missing member", R"({"pid":"7"})",
         "error: invalid type: string \"7\", expected u32"},
        {"a misspelt member is ignored, so the real one is missing",
         R"({"Daemon_Epoch":"e","pid":1,"active_turns":0,"pending_approvals":0,)"
         R"("attached_clients":0,"session_count":0})",
         "error: missing field `daemon_epoch`"},
    });
    // The array form assigns by declaration order: drained, active_turns, pending_approvals,
    // daemon_epoch. The -3 in third place is therefore judged as pending_approvals and meets the
    // same size check as in the object form.
    expect_reads<wire::DrainAndRestartResponse>({
        {"another order and extra members",
         R"({"daemon_epoch":"e","x":null,"pending_approvals":1,"active_turns":2,"drained":true})",
         R"({"drained":true,"active_turns":2,"pending_approvals":1,"daemon_epoch":"e"})"},
        {"positional", R"([false,0,0,"e"])",
         R"({"drained":false,"active_turns":0,"pending_approvals":0,"daemon_epoch":"e"})"},
        {"a negative count", R"([false,0,-3,"e"])",
         "error: invalid value: integer `-3`, expected usize"},
    });
    // The two forms report a gap differently. An object names the missing member, while an array
    // gives a length and the struct's full number of elements.
    expect_reads<wire::SessionsChangedNotification>({
        {"both members", R"({"change":"added","session_id":"s"})",
         R"({"session_id":"s","change":"added"})"},
        {"without change", R"({"session_id":"s"})", "error: missing field `change`"},
        {"positional, too short", R"(["s"])",
         "error: invalid length 1, expected struct SessionsChangedNotification with 2 elements"},
    });
}

TEST(CodecReplies, SessionReplies) {
    // A null result is a wrong kind and not an empty record, so its error names the struct and not
    // a missing member.
    expect_reads<wire::CreateSessionResponse>({
        {"three texts", R"({"engine":"mock","session_id":"s","daemon_epoch":"e"})",
         R"({"session_id":"s","daemon_epoch":"e","engine":"mock"})"},
        {"an array of two", R"(["s","e"])",
         "error: invalid length 2, expected struct CreateSessionResponse with 3 elements"},
        {"null", "null", "error: invalid type: null, expected struct CreateSessionResponse"},
    });
    expect_reads<wire::LoadSessionResponse>({
        {"all five", R"(["s","e","python","/w",true])",
         R"({"session_id":"s","daemon_epoch":"e","engine":"python","cwd":"/w",)"
         R"("already_open":true})"},
        {"a number", "5", "error: invalid type: integer `5`, expected struct LoadSessionResponse"},
    });
    // An empty title is kept and written, while an absent one is an error, so callers must not
    // treat the two alike. The -5 stands in fifth place, updated_at_ms, and fails as it would
    // under its name.
    expect_reads<wire::PersistedSessionSummary>({
        {"an empty title is a title",
         R"({"session_id":"s","cwd":"/w","title":"","created_at":"2024","updated_at_ms":0})",
         R"({"session_id":"s","cwd":"/w","title":"","created_at":"2024","updated_at_ms":0})"},
        {"no title", R"({"session_id":"s","cwd":"/w","created_at":"2024","updated_at_ms":0})",
         "error: missing field `title`"},
        {"a negative time", R"(["s","/w","t","2024",-5])",
         "error: invalid value: integer `-5`, expected u64"},
    });
    // Objects and arrays may be mixed within one list. The second message gives id, role, text, a
    // null thinking and the time 6, then stops, since what follows can be left out. On the way out
    // the first message loses its false steered flag and its empty attachments. A start_index of
    // 1.0 is refused although it is a whole number, because the written form decides the kind.
    expect_reads<wire::HistoryPageResponse>({
        {"an empty page is written with its empty list",
         R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0})",
         R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0})"},
        {"messages as the snapshot writes them",
         R"({"messages":[{"id":"m","role":"user","text":"hi","timestamp_ms":5,"steered":false,)"
         R"("attachments":[]},["m2","assistant","ok",null,6]],"start_index":3,"has_more":true,)"
         R"("total_messages":5})",
         R"({"messages":[{"id":"m","role":"user","text":"hi","timestamp_ms":5},)"
         R"({"id":"m2","role":"assistant","text":"ok","timestamp_ms":6}],"start_index":3,)"
         R"("has_more":true,"total_messages":5})"},
        {"null messages", R"({"messages":null})", "error: invalid type: null, expected a sequence"},
        {"an index that is not a size", R"({"messages":[],"start_index":1.0})",
         "error: invalid type: floating point `1.0`, expected usize"},
    });
}

TEST(CodecReplies, Attach) {
    // Null and absent mean the same for the optional members, but an empty events list is a value
    // and survives. In a short array the reported length is the index of the first member not
    // reached that has no default, not the number of elements. The snapshot [1,"e",[]] has three
    // elements and reports 6, because indexes 3 to 5 can be filled in and in_flight_assistant at 6
    // cannot. With two elements the report is 2, as index 2 is required.
    expect_reads<wire::AttachResponse>(
        {
            {"only the two required members", R"({"gap":false,"current_epoch":"e"})",
             R"({"gap":false,"current_epoch":"e"})"},
            {"the optional members null",
             R"({"gap":false,"current_epoch":"e","snapshot_seq":null,)"
             R"("events":null,"snapshot":null})",
             R"({"gap":false,"current_epoch":"e"})"},
            {"an empty replay is kept", R"({"gap":false,"current_epoch":"e","events":[]})",
             R"({"gap":false,"current_epoch":"e","events":[]})"},
            {"events as flat event objects",
             R"({"gap":false,"current_epoch":"e","snapshot_seq":9,"events":[{"session_id":"s",)"
             R"("daemon_epoch":"e","seq":9,"timestamp_ms":1,"event":{"delta":"x","type":"text_delta"}}]})",
             R"({"gap":false,"current_epoch":"e","snapshot_seq":9,"events":[{"session_id":"s",)"
             R"("daemon_epoch":"e","seq":9,"timestamp_ms":1,"event":{"type":"text_delta","delta":"x"}}]})"},
            {"events that are an object", R"({"gap":false,"current_epoch":"e","events":{}})",
             "error: invalid type: map, expected a sequence"},
            {"one envelope that does not read fails the whole reply",
             R"({"gap":false,"current_epoch":"e","events":[{"session_id":"s"}]})",
             "error: missing field `daemon_epoch`"},
            {"a boolean and a text", R"([true,"e"])", R"({"gap":true,"current_epoch":"e"})"},
            {"a boolean alone", "[true]",
             "error: invalid length 1, expected struct AttachResponse with 5 elements"},
            // A snapshot's array form must reach in_flight_assistant (null for none).
            {"a snapshot array that ends before its history counts",
             R"({"gap":true,"current_epoch":"e","snapshot":[1,"e",[]]})",
             "error: invalid length 6, expected struct SessionStateSnapshot with 12 elements"},
            {"a snapshot array that ends just before in_flight_assistant",
             R"([true,"e",1,null,[1,"e",[],false,0,0]])",
             "error: invalid length 6, expected struct SessionStateSnapshot with 12 elements"},
            {"a snapshot array that ends after in_flight_assistant",
             R"({"gap":true,"current_epoch":"e","snapshot":[1,"e",[],false,0,0,null]})",
             "error: invalid length 7, expected struct SessionStateSnapshot with 12 elements"},
            {"a snapshot array that ends among its required members",
             R"({"gap":true,"current_epoch":"e","snapshot":[1,"e"]})",
             "error: invalid length 2, expected struct SessionStateSnapshot with 12 elements"},
            {"a bad element fails before the length is judged",
             R"({"gap":true,"current_epoch":"e","snapshot":[1,"e",[],"no"]})",
             R"(error: invalid type: string "no", expected a boolean)"},
        },
        attach_from_result);
}

TEST(CodecReplies, TurnControlAndWorkspaceReplies) {
    // The reason is the last and optional member, so [true,"st"] is complete and [true] is not.
    // Null for it is accepted and then left out, unlike the null client_scope of a handshake. An
    // element beyond the third is an error, whereas an unknown member of an object is skipped with
    // whatever it holds.
    expect_reads<wire::SteerResponse>({
        {"no reason", R"({"queued":true,"steer_id":"st"})", R"({"queued":true,"steer_id":"st"})"},
        {"a null reason is left out", R"({"queued":true,"steer_id":"st","reason":null})",
         R"({"queued":true,"steer_id":"st"})"},
        {"another order", R"({"reason":"busy","steer_id":"st","queued":false})",
         R"({"queued":false,"steer_id":"st","reason":"busy"})"},
        {"an empty object names the first member", "{}", "error: missing field `queued`"},
        {"a wrong kind before a missing member", R"({"queued":"yes"})",
         "error: invalid type: string \"yes\", expected a boolean"},
        {"an unknown member", R"({"queued":true,"steer_id":"st","extra":[{}]})",
         R"({"queued":true,"steer_id":"st"})"},
        {"two elements", R"([true,"st"])", R"({"queued":true,"steer_id":"st"})"},
        {"one element", "[true]",
         "error: invalid length 1, expected struct SteerResponse with 3 elements"},
        {"four elements", R"([true,"st",null,1])",
         "error: invalid length 4, expected fewer elements in array"},
        {"a string", R"("queued")",
         "error: invalid type: string \"queued\", expected struct SteerResponse"},
    });
    // Absence of error is what marks it unset, in the array by ending after stop_reason. An empty
    // text is still written.
    expect_reads<wire::BtwResponse>({
        {"three elements", R"(["b","answer","end_turn"])",
         R"({"btw_id":"b","text":"answer","stop_reason":"end_turn"})"},
        {"error after stop_reason",
         R"({"error":"boom","stop_reason":"error","text":"","btw_id":"b"})",
         R"({"btw_id":"b","text":"","stop_reason":"error","error":"boom"})"},
    });
    expect_reads<wire::ApprovalRespondResponse>({
        {"all three", R"([true,"r","allow_once"])",
         R"({"claimed":true,"request_id":"r","decision":"allow_once"})"},
        {"two", R"([true,"r"])",
         "error: invalid length 2, expected struct ApprovalRespondResponse with 3 elements"},
    });
    // The optional url is declared before the required output, so the first element of an array is
    // the url. A single element can therefore never stand for the output. Both [] and an array
    // with just a url report length 1, the index of output, because a missing url is passed over.
    expect_reads<wire::WorkspaceCreatePrResponse>({
        {"only output", R"({"output":"done"})", R"({"output":"done"})"},
        {"url first", R"({"output":"done","url":"https://x/1"})",
         R"({"url":"https://x/1","output":"done"})"},
        {"an empty array", "[]",
         "error: invalid length 1, expected struct WorkspaceCreatePrResponse with 2 elements"},
        {"only a url", R"(["https://x/1"])",
         "error: invalid length 1, expected struct WorkspaceCreatePrResponse with 2 elements"},
    });
    // Branch and head may be null or missing, but is_main behind them is required. ["/w"] thus
    // reports 3, the index of is_main, though it has one element; [] reports 0 because path is
    // required too. In the last case path and is_main are both missing, and the one declared first
    // is named.
    expect_reads<wire::WorktreeInfo>({
        {"null branch and head", R"(["/w",null,null,true])", R"({"path":"/w","is_main":true})"},
        {"an empty array", "[]",
         "error: invalid length 0, expected struct WorktreeInfo with 4 elements"},
        {"three elements", R"(["/w","main","abc"])",
         "error: invalid length 3, expected struct WorktreeInfo with 4 elements"},
        {"one element", R"(["/w"])",
         "error: invalid length 3, expected struct WorktreeInfo with 4 elements"},
        {"missing is_main after path", R"({"branch":"main"})", "error: missing field `path`"},
    });
    // Staged keeps "b" before "a", so the daemon's order reaches JavaScript unsorted. Null does
    // not stand for an empty list here, and one element of the wrong kind fails the whole record
    // instead of being dropped.
    expect_reads<wire::GitStatusSummary>({
        {"lists keep their order, empty ones are written",
         R"({"branch":"main","staged":["b","a"],"modified":[],"untracked":["c"]})",
         R"({"branch":"main","staged":["b","a"],"modified":[],"untracked":["c"]})"},
        {"null staged", R"({"branch":"main","staged":null})",
         "error: invalid type: null, expected a sequence"},
        {"a number among the modified", R"({"branch":"main","staged":[],"modified":["a",2]})",
         "error: invalid type: integer `2`, expected a string"},
    });
    // The time is a u64, so 0 is valid and written, -1 is out of range and 1.5 is of the wrong
    // type.
    expect_reads<wire::WorkspaceRecord>({
        {"zero is written as 0", R"({"path":"/w","trusted":false,"registered_at_ms":0})",
         R"({"path":"/w","trusted":false,"registered_at_ms":0})"},
        {"a negative time", R"({"path":"/w","trusted":true,"registered_at_ms":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {"a time with a fraction", R"({"path":"/w","trusted":true,"registered_at_ms":1.5})",
         "error: invalid type: floating point `1.5`, expected u64"},
    });
}

// Lists arrive under one member of the result; JavaScript gets the bare array.
TEST(CodecReplies, ListReplies) {
    // expect_reads calls its reader with the value alone, so the lambda supplies the name of the
    // member that holds the list.
    auto sessions = [](json::Value&& v) {
        return list_from_result<wire::PersistedSessionSummary>(std::move(v), kSessionsMember);
    };
    // Leniency ends where the member exists. A result without it, or one that is no object at all,
    // gives the empty list; a member that is null or an object is an error. An array result gives
    // [] too, even if its elements would read as summaries. One unreadable summary fails the whole
    // list, so JavaScript never gets a shortened one.
    expect_reads<std::vector<wire::PersistedSessionSummary>>(
        {
            {"two summaries joined by one comma",
             R"({"sessions":[["a","/w","t","c",1],{"session_id":"b","cwd":"/v","title":"u",)"
             R"("created_at":"d","updated_at_ms":2}]})",
             R"([{"session_id":"a","cwd":"/w","title":"t","created_at":"c","updated_at_ms":1},)"
             R"({"session_id":"b","cwd":"/v","title":"u","created_at":"d","updated_at_ms":2}])"},
            {"no member is the empty list", R"({"other":[1]})", "[]"},
            {"a result that is no object is the empty list", "null", "[]"},
            {"an array result is no object either", R"([["a","/w","t","c",1]])", "[]"},
            {"a null member", R"({"sessions":null})",
             "error: invalid type: null, expected a sequence"},
            {"an object member", R"({"sessions":{}})",
             "error: invalid type: map, expected a sequence"},
            {"one summary without its title fails the whole list",
             R"({"sessions":[["a","/w","t","c",1],{"session_id":"b","cwd":"/v","created_at":"d",)"
             R"("updated_at_ms":2}]})",
             "error: missing field `title`"},
        },
        sessions);
    // Reads the same "sessions" member as the table above, but into another record. The reply does
    // not say which record it carries, so the caller has to choose the type that fits its request.
    auto metas = [](json::Value&& v) {
        return list_from_result<wire::SessionMeta>(std::move(v), kSessionsMember);
    };
    // A status may come as an object with the name as its one key and null as content;
    // {"busy":null} reads like "busy" and is written as the plain name. Members with defaults are
    // filled in on reading and so appear in the output. The unknown status is reported although
    // cwd and engine are missing as well.
    expect_reads<std::vector<wire::SessionMeta>>(
        {
            {"defaults are written",
             R"({"sessions":[{"session_id":"s","cwd":"/w","status":{"busy":null},"engine":"mock"}]})",
             R"([{"session_id":"s","cwd":"/w","status":"busy","engine":"mock",)"
             R"("thinking_level":"off","permission_mode":"ask"}])"},
            {"an unknown status", R"({"sessions":[{"session_id":"s","status":"paused"}]})",
             "error: unknown variant `paused`, expected one of `idle`, `busy`, `aborting`"},
        },
        metas);
    auto worktrees = [](json::Value&& v) {
        return list_from_result<wire::WorktreeInfo>(std::move(v), kWorktreesMember);
    };
    // The null head is left out of the written record. As with sessions, a missing member gives
    // [], while a null one is an error.
    expect_reads<std::vector<wire::WorktreeInfo>>(
        {
            {"worktrees", R"({"worktrees":[["/w","main",null,true]]})",
             R"([{"path":"/w","branch":"main","is_main":true}])"},
            {"none", "{}", "[]"},
            {"null", R"({"worktrees":null})", "error: invalid type: null, expected a sequence"},
        },
        worktrees);
    auto workspaces = [](json::Value&& v) {
        return list_from_result<wire::WorkspaceRecord>(std::move(v), kWorkspacesMember);
    };
    // In the second case the result does hold a list, but under another name. That counts as a
    // missing member and gives the empty list, so a wrong member constant would show up as no
    // workspaces and not as an error.
    expect_reads<std::vector<wire::WorkspaceRecord>>(
        {
            {"workspaces", R"({"workspaces":[["/w",true,7]]})",
             R"([{"path":"/w","trusted":true,"registered_at_ms":7}])"},
            {"none", R"({"sessions":[]})", "[]"},
            {"null", R"({"workspaces":null})", "error: invalid type: null, expected a sequence"},
        },
        workspaces);
}

TEST(CodecReplies, ErrorObjects) {
    // The code is an i32: -2147483648 is accepted, while -2147483649 and 2147483648 fail, and 5.0
    // is refused for its written form. Data may hold arbitrary JSON and is kept with its own
    // member order. It may be missing from an object, but the array form has to spell it out:
    // [1,"m",null] reads and [1,"m"] does not. Elements are judged in order, so the text in ["x"]
    // is reported before the short length.
    expect_reads<rpc::RpcError>({
        {"data kept whole, members in their order",
         R"({"code":-32602,"message":"invalid params: x","data":{"reason":"r","a":[1]}})",
         R"({"code":-32602,"message":"invalid params: x","data":{"reason":"r","a":[1]}})"},
        {"null data is absent", R"({"data":null,"message":"m","code":1})",
         R"({"code":1,"message":"m"})"},
        {"extra members", R"({"message":"m","x":1,"code":-2147483648})",
         R"({"code":-2147483648,"message":"m"})"},
        {"a code with a fraction", R"({"code":5.0,"message":"m"})",
         "error: invalid type: floating point `5.0`, expected i32"},
        {"a code past 32 bits", R"({"code":2147483648,"message":"m"})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {"a code below 32 bits", R"({"code":-2147483649,"message":"m"})",
         "error: invalid value: integer `-2147483649`, expected i32"},
        {"a numeric message", R"({"code":1,"message":2})",
         "error: invalid type: integer `2`, expected a string"},
        {"an empty object names the code", "{}", "error: missing field `code`"},
        {"only a message", R"({"message":"m"})", "error: missing field `code`"},
        {"only a code", R"({"code":1})", "error: missing field `message`"},
        {"three elements, null data", R"([1,"m",null])", R"({"code":1,"message":"m"})"},
        {"the array form needs its third element", R"([1,"m"])",
         "error: invalid length 2, expected struct RpcError with 3 elements"},
        {"four elements", R"([1,"m",null,0])",
         "error: invalid length 4, expected fewer elements in array"},
        {"a bad first element before any length", R"(["x"])",
         "error: invalid type: string \"x\", expected i32"},
        {"not an object", "true", "error: invalid type: boolean `true`, expected struct RpcError"},
    });
}

// An error member that is no error object still fails the call, with its text as message.
TEST(CodecReplies, UndecodableErrorObjectsBecomeInternalErrors) {
    // -32603 is the internal error code of JSON-RPC and marks the cases where the fallback is
    // expected. There the message is the compact JSON text of the whole error member, which is why
    // the string boom keeps its quotes and a null becomes the word null.
    const struct {
        const char* error;
        std::int32_t code;
        const char* message;
    } cases[] = {
        {R"({"code":-32001,"message":"unauthorized"})", -32001, "unauthorized"},
        {R"({"code":"E1","message":"m"})", -32603, R"({"code":"E1","message":"m"})"},
        {R"("boom")", -32603, R"("boom")"},
        {"null", -32603, "null"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.error);
        ASSERT_TRUE(value);
        // Returns an error and not a Result: the reply has already failed the call, so a member
        // that can't be decoded must still give the caller something to report.
        rpc::RpcError e = rpc_error_from_reply(*value);
        EXPECT_EQ(e.code, c.code) << c.error;
        EXPECT_EQ(e.message, c.message) << c.error;
        // The fallback leaves data unset, as the original is already in the message. The code
        // serves as the sign of the fallback here, so a decodable error with this code and data of
        // its own would not fit in this table.
        if (c.code == -32603) {
            EXPECT_FALSE(e.data) << c.error;
        }
    }
}

TEST(CodecReplies, RequestObjects) {
    // Null params are written as null and not left out, so the four members are present in each
    // text. The id 9223372036854775807 is the largest int64 and has to come out digit for digit;
    // passing it through a double would round it. The method name is escaped like other strings,
    // as its quote and backslash show.
    const struct {
        std::int64_t id;
        const char* method;
        json::Value params;
        const char* text;
    } cases[] = {
        {0, "kavrel/daemon/status", json::Value(),
         R"({"jsonrpc":"2.0","id":0,"method":"kavrel/daemon/status","params":null})"},
        {9223372036854775807, "m", json::Value(json::Object{}),
         R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m","params":{}})"},
        {-1, "a\"b\\c", json::Value(json::Array{}),
         R"({"jsonrpc":"2.0","id":-1,"method":"a\"b\\c","params":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc::request_text(c.id, c.method, c.params), c.text);
}

TEST(CodecReplies, LocalResults) {
    // A default-constructed result stands for nothing having run. Its false flags and zero counts
    // are written, so JavaScript can read them without checking for presence.
    EXPECT_EQ(js_text(StopDaemonForUpdateResult{}),
              R"({"was_running":false,"drained":false,"exited":false,"active_turns":0,)"
              R"("pending_approvals":0})");
    // The three lists are written even when empty, so a report where nothing was copied has the
    // same shape as a full one.
    EXPECT_EQ(js_text(LegacyHomeMigrationReport{"/old", "/new", {}, {}, {}}),
              R"({"source":"/old","target":"/new","copied":[],"overwritten":[],)"
              R"("skipped_existing":[]})");
    // One list has two entries and the others one, each with its own letter, so lists swapped in
    // the writer would change the text.
    EXPECT_EQ(js_text(LegacyHomeMigrationReport{"/o", "/n", {"a", "b"}, {"c"}, {"d"}}),
              R"({"source":"/o","target":"/n","copied":["a","b"],"overwritten":["c"],)"
              R"("skipped_existing":["d"]})");
    // The false flag is written here, unlike the steered flag of a committed message, which is
    // left out when false.
    EXPECT_EQ(js_text(InitialConfigSaveResult{"/h", "/h/agent.toml", "/h/local.env", false}),
              R"({"home":"/h","config_path":"/h/agent.toml","local_env_path":"/h/local.env",)"
              R"("wrote_api_key":false})");
    EXPECT_EQ(js_text(ComputerUseConfigSaveResult{"/h", "/h/agent.toml"}),
              R"({"home":"/h","config_path":"/h/agent.toml"})");
    // The data is passed on as given, and the unset fourth field leaves no member behind.
    EXPECT_EQ(js_text(wire::PromptAttachment{"image", "image/png", "AAAA", std::nullopt}),
              R"({"kind":"image","mime_type":"image/png","data":"AAAA"})");
}

}  // namespace
}  // namespace kavrel::client::codec
