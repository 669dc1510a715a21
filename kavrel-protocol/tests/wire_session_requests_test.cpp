// The params and results of the session methods: golden texts, the readers' edge cases, the
// lenient history reading and the permission mode the remote limits see.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "rpc/rpc.h"
#include "support/golden.h"
#include "wire/session_requests.h"

namespace kavrel::wire {
namespace {

using kavrel::testing::expect_golden;
using kavrel::testing::parse_json;

// The reader's verdict on params given as JSON text: "" when it reads as want.
template <class T>
struct ReadCase {
    std::string params;
    // An empty string marks a row that must read. Any other text must match the error exactly, so
    // a reword in the reader shows up here.
    std::string error;
    // Left at its default in the rows that expect an error, where nothing compares it.
    T want{};
};

// Takes params that are already a parsed value, as from_value expects them, so the error texts
// carry no line or column. T needs operator== for the comparison with want.
template <class T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
    for (const ReadCase<T>& c : cases) {
        auto r = json::from_value<T>(parse_json(c.params));
        // The ASSERT checks guard the *r and r.error() that follow. A failed one returns from this
        // helper only: the later rows of the same call are skipped, while the calling test goes on
        // with its next statement.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.params << ": " << r.error().text();
            EXPECT_EQ(*r, c.want) << c.params;
        } else {
            ASSERT_FALSE(r) << c.params;
            EXPECT_EQ(r.error().text(), c.error) << c.params;
        }
    }
}

// Builds the attachment shared by the writing and the reading tests. Without an argument the name
// stays nullopt, which the wire text leaves out; png("a") adds "name":"a" after the data.
PromptAttachment png(std::optional<std::string> name = std::nullopt) {
    return {"image", "image/png", "iVBORw0K", std::move(name)};
}

TEST(SessionRequests, GoldenTexts) {
    // An unset optional member leaves no key at all, not a null: with the path alone the text is
    // {"cwd":"/w"}. With the six members set, as in the next call, they come out in declaration
    // order.
    expect_golden(CreateSessionRequest{"/w"}, R"({"cwd":"/w"})");
    expect_golden(CreateSessionRequest{"/w", "s1", "mock", "ask", "/root", "/root/wt"},
                  R"({"cwd":"/w","session_id":"s1","engine":"mock","permission_mode":"ask",)"
                  R"("workspace_root":"/root","worktree_path":"/root/wt"})");
    expect_golden(LoadSessionRequest{"s1"}, R"({"session_id":"s1"})");
    // The initializer is positional, so this call also pins the declaration order: "auto" must
    // land in permission_mode and "rust" in engine. Swapping two string members of the struct
    // would still compile, but would fail here.
    expect_golden(LoadSessionRequest{"s1", "/w", "auto", "rust"},
                  R"({"session_id":"s1","cwd":"/w","permission_mode":"auto","engine":"rust"})");
    expect_golden(ListSessionHistoryRequest{}, R"({})");
    // 18446744073709551615 is 2^64-1, the largest 64-bit unsigned value. It must come out digit
    // for digit, which a detour through a double would not give, since a double cannot hold this
    // number exactly.
    expect_golden(ListSessionHistoryRequest{"/w", 18446744073709551615u},
                  R"({"cwd":"/w","limit":18446744073709551615})");
    // before_index is required, so its zero is written, while the unset limit is dropped. What
    // counts as absent is an empty optional, not a value of zero.
    expect_golden(HistoryPageRequest{"s1", 0}, R"({"session_id":"s1","before_index":0})");
    expect_golden(HistoryPageRequest{"s1", 40, 20},
                  R"({"session_id":"s1","before_index":40,"limit":20})");
    // An empty list of attachments is left out.
    expect_golden(PromptRequest{"s1", ""}, R"({"session_id":"s1","text":""})");
    // Each attachment is an object of its own inside the list, and the rule for unset members
    // holds there too: the first has no "name" key, the second has one.
    expect_golden(
        PromptRequest{"s1", "look", {png(), png("shot.png")}},
        R"({"session_id":"s1","text":"look","attachments":[)"
        R"({"kind":"image","mime_type":"image/png","data":"iVBORw0K"},)"
        R"({"kind":"image","mime_type":"image/png","data":"iVBORw0K","name":"shot.png"}]})");
    // Empty data still writes its key, because the attachment reader answers a missing data with
    // an error.
    expect_golden(PromptAttachment{"file", "text/plain", "", std::nullopt},
                  R"({"kind":"file","mime_type":"text/plain","data":""})");
    expect_golden(SteerRequest{"s1", "st1", "stop"},
                  R"({"session_id":"s1","steer_id":"st1","text":"stop"})");
    expect_golden(SteerRequest{"s1", "st1", "this", {png("a")}},
                  R"({"session_id":"s1","steer_id":"st1","text":"this","attachments":[)"
                  R"({"kind":"image","mime_type":"image/png","data":"iVBORw0K","name":"a"}]})");
    // The history is written even when empty.
    expect_golden(BtwRequest{"s1", "b1", "why?"},
                  R"({"session_id":"s1","btw_id":"b1","text":"why?","history":[]})");
    // History elements are free JSON values and are written as they are. The double 1.0 keeps its
    // fraction, so it does not turn into the integer 1 on the way.
    expect_golden(
        BtwRequest{"s1", "b1", "why?", {json::Value(1.0), parse_json(R"({"role":"user"})")}},
        R"({"session_id":"s1","btw_id":"b1","text":"why?",)"
        R"("history":[1.0,{"role":"user"}]})");
    expect_golden(BtwCancelRequest{"s1"}, R"({"session_id":"s1"})");
    expect_golden(BtwCancelRequest{"s1", "b1"}, R"({"session_id":"s1","btw_id":"b1"})");
    expect_golden(CompactSessionRequest{"s1"}, R"({"session_id":"s1"})");
    expect_golden(CompactSessionRequest{"s1", "keep the plan"},
                  R"({"session_id":"s1","instructions":"keep the plan"})");
    expect_golden(SessionContextRequest{"s1"}, R"({"session_id":"s1"})");
    expect_golden(SessionContextRequest{"s1", "provider"},
                  R"({"session_id":"s1","count":"provider"})");
    expect_golden(ApprovalRespondRequest{"s1", "r1", "allow_once"},
                  R"({"session_id":"s1","request_id":"r1","decision":"allow_once"})");
    // Empty strings in required members are written as "" and not mistaken for unset ones. The
    // writer does not judge whether they make sense.
    expect_golden(ApprovalRespondRequest{"", "", ""},
                  R"({"session_id":"","request_id":"","decision":""})");
}

TEST(SessionResults, GoldenTexts) {
    expect_golden(CreateSessionResponse{"s1", "e1", "python"},
                  R"({"session_id":"s1","daemon_epoch":"e1","engine":"python"})");
    // already_open is written when false as well; the reader has no default for it and would
    // answer the shorter text with a missing field error.
    expect_golden(LoadSessionResponse{"s1", "e1", "mock", "/w", false},
                  R"({"session_id":"s1","daemon_epoch":"e1","engine":"mock","cwd":"/w",)"
                  R"("already_open":false})");
    expect_golden(LoadSessionResponse{"s1", "e1", "mock", "/w", true},
                  R"({"session_id":"s1","daemon_epoch":"e1","engine":"mock","cwd":"/w",)"
                  R"("already_open":true})");
    // The empty title and the zero updated_at_ms are ordinary values of required members, so both
    // keys appear.
    expect_golden(PersistedSessionSummary{"s1", "/w", "", "2025-01-02T03:04:05Z", 0},
                  R"({"session_id":"s1","cwd":"/w","title":"","created_at":"2025-01-02T03:04:05Z",)"
                  R"("updated_at_ms":0})");
    // An empty page still names its messages.
    expect_golden(HistoryPageResponse{},
                  R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0})");
    CommittedMessage m;
    m.id = "m1";
    m.role = "user";
    m.text = "hi";
    m.timestamp_ms = 1700000000000;
    // The message's own wire form is not spelled out here. The expected text is built with
    // json::to_text(m), so what this pins is that the page embeds each message exactly as it is
    // written alone, in order and separated by a comma.
    expect_golden(HistoryPageResponse{{m, m}, 98, true, 100},
                  R"({"messages":[)" + json::to_text(m) + "," + json::to_text(m) +
                      R"(],"start_index":98,"has_more":true,"total_messages":100})");
    expect_golden(SteerResponse{true, "st1"}, R"({"queued":true,"steer_id":"st1"})");
    // reason follows the same rule as the optional params: there when set, gone when not. queued
    // is written in both outcomes.
    expect_golden(SteerResponse{false, "st1", "no turn running"},
                  R"({"queued":false,"steer_id":"st1","reason":"no turn running"})");
    expect_golden(BtwResponse{"b1", "because", "end_turn"},
                  R"({"btw_id":"b1","text":"because","stop_reason":"end_turn"})");
    // A failure keeps text as an empty string and adds error after stop_reason; the success above
    // has no error key.
    expect_golden(BtwResponse{"b1", "", "error", "worker gone"},
                  R"({"btw_id":"b1","text":"","stop_reason":"error","error":"worker gone"})");
    expect_golden(ApprovalRespondResponse{false, "r1", "deny"},
                  R"({"claimed":false,"request_id":"r1","decision":"deny"})");
    expect_golden(ApprovalRespondResponse{true, "r1", "allow_always"},
                  R"({"claimed":true,"request_id":"r1","decision":"allow_always"})");
}

// These records pass through a json::Value built by serialize_value before they become text. The
// value has to keep the members in declaration order and leave out the unset ones, or its text
// would differ from the form the golden tests pin.
TEST(SessionResults, SerializeValueIsTheCompactText) {
    EXPECT_EQ(json::to_text(SteerResponse{true, "st1"}.serialize_value()),
              R"({"queued":true,"steer_id":"st1"})");
    EXPECT_EQ(json::to_text(BtwResponse{"b1", "t", "end_turn"}.serialize_value()),
              R"({"btw_id":"b1","text":"t","stop_reason":"end_turn"})");
    // The empty list must survive in the value too: a page without messages could not be read
    // back, since its reader requires that member.
    EXPECT_EQ(json::to_text(HistoryPageResponse{}.serialize_value()),
              R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0})");
    EXPECT_EQ(json::to_text(CreateSessionResponse{"s", "e", "rust"}.serialize_value()),
              R"({"session_id":"s","daemon_epoch":"e","engine":"rust"})");
    EXPECT_EQ(json::to_text(LoadSessionResponse{"s", "e", "rust", "/w", true}.serialize_value()),
              R"({"session_id":"s","daemon_epoch":"e","engine":"rust","cwd":"/w",)"
              R"("already_open":true})");
    EXPECT_EQ(json::to_text(PersistedSessionSummary{"s", "/w", "t", "c", 5}.serialize_value()),
              R"({"session_id":"s","cwd":"/w","title":"t","created_at":"c","updated_at_ms":5})");
    EXPECT_EQ(json::to_text(ApprovalRespondResponse{true, "r", "d"}.serialize_value()),
              R"({"claimed":true,"request_id":"r","decision":"d"})");
}

TEST(CreateSessionRequest, Reading) {
    using R = CreateSessionRequest;
    // The array form fills members by position: cwd, session_id, engine, permission_mode,
    // workspace_root, worktree_path. A null holds a place open, so
    // ["/w",null,null,"always-approve"] sets just the first and the fourth. One element is enough,
    // as the rest are optional; none fails with length 0, and a seventh is refused even when it is
    // null. The 6 in the message counts the members, not the required ones. A null cwd is a type
    // error, while an absent one is a missing field.
    expect_reads<R>({
        {R"({"cwd":"/w"})", "", {"/w"}},
        {R"({"cwd":""})", "", {""}},
        // null reads exactly like a missing member.
        {R"({"cwd":"/w","session_id":null,"engine":null})", "", {"/w"}},
        {R"({"engine":"mock","cwd":"/w","x":{"deep":[null]},"session_id":"s"})",
         "",
         {"/w", "s", "mock"}},
        {R"(["/w"])", "", {"/w"}},
        {R"(["/w",null,null,"always-approve"])",
         "",
         {"/w", std::nullopt, std::nullopt, "always-approve"}},
        {R"(["/w","s","mock","ask","/r","/r/t"])", "", {"/w", "s", "mock", "ask", "/r", "/r/t"}},
        {R"([])", "invalid length 0, expected struct CreateSessionRequest with 6 elements"},
        {R"(["/w","s","mock","ask","/r","/r/t",null])",
         "invalid length 7, expected fewer elements in array"},
        {R"({})", "missing field `cwd`"},
        {R"({"session_id":"s"})", "missing field `cwd`"},
        {R"({"cwd":null})", "invalid type: null, expected a string"},
        {R"({"cwd":"/w","permission_mode":1})", "invalid type: integer `1`, expected a string"},
        {R"([1])", "invalid type: integer `1`, expected a string"},
        {"null", "invalid type: null, expected struct CreateSessionRequest"},
        {"true", "invalid type: boolean `true`, expected struct CreateSessionRequest"},
    });
}

TEST(LoadSessionRequest, Reading) {
    using R = LoadSessionRequest;
    // permission_mode is the third element here but the fourth in CreateSessionRequest, so code
    // that picks it from an array by position must know the method. session_id alone is enough, as
    // cwd is there.
    expect_reads<R>({
        {R"({"session_id":"s"})", "", {"s"}},
        {R"({"session_id":"s","cwd":null,"permission_mode":null,"engine":null})", "", {"s"}},
        {R"(["s",null,"always-approve"])", "", {"s", std::nullopt, "always-approve"}},
        {R"(["s","/w","ask","python"])", "", {"s", "/w", "ask", "python"}},
        {R"([])", "invalid length 0, expected struct LoadSessionRequest with 4 elements"},
        {R"({"cwd":"/w"})", "missing field `session_id`"},
    });
}

// R has two readers: deserialize_object reports what is wrong, from_params_or_default swallows it
// and yields the default request. The rows run through both.
TEST(ListSessionHistoryRequest, StrictAndLenientReading) {
    using R = ListSessionHistoryRequest;
    struct Case {
        std::string params;
        std::string error;  // of the strict reader; the lenient one then gives the empty request
        // The lenient reader is held to this in each row, the strict one only where error is
        // empty. Rows with an error leave it out and so expect R{}.
        R want{};
    };
    // A failure discards the whole request, not just the bad member: for {"cwd":"/w","limit":-1}
    // the lenient reader gives no cwd either. The strict texts separate a number out of range (-1,
    // an invalid value) from one of the wrong kind (2.0 or "5", an invalid type). An empty array
    // reads, since neither member is required.
    const Case cases[] = {
        {R"({})", "", {}},
        {R"([])", "", {}},
        {R"({"cwd":"/w","limit":5})", "", {"/w", 5}},
        {R"(["/w",0])", "", {"/w", 0}},
        {R"({"cwd":null,"limit":null})", "", {}},
        {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"limit":"5"})", "invalid type: string \"5\", expected usize"},
        {R"({"limit":2.0})", "invalid type: floating point `2.0`, expected usize"},
        {R"({"cwd":"/w","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"("x")", "invalid type: string \"x\", expected struct ListSessionHistoryRequest"},
        {"null", "invalid type: null, expected struct ListSessionHistoryRequest"},
        {R"(["/w",1,2])", "invalid length 3, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto strict = R::deserialize_object(parse_json(c.params));
        if (c.error.empty()) {
            ASSERT_TRUE(strict) << c.params << ": " << strict.error().text();
            EXPECT_EQ(*strict, c.want) << c.params;
        } else {
            ASSERT_FALSE(strict) << c.params;
            EXPECT_EQ(strict.error().text(), c.error) << c.params;
        }
        // Runs for good and bad params alike: where the strict reader succeeds, the lenient one
        // must give the same request and not fall back to the default.
        EXPECT_EQ(R::from_params_or_default(parse_json(c.params)), c.want) << c.params;
    }
    // A default json::Value is null, the form absent params take. It gives the empty request here,
    // where the strict reader refuses null.
    EXPECT_EQ(R::from_params_or_default(json::Value()), R{});
}

TEST(HistoryPageRequest, Reading) {
    using R = HistoryPageRequest;
    // limit is optional and may be null or zero, but before_index is required: null is a type
    // error and absence a missing field. Integers must be written as integers. 5.0 is refused
    // though it is whole, and 1e2 is a floating point number too, reported as `100.0` because the
    // message shows the parsed number and not the source text. An array needs two elements, so
    // ["s"] stops at length 1.
    expect_reads<R>({
        {R"({"session_id":"s","before_index":5})", "", {"s", 5}},
        {R"({"session_id":"s","before_index":5,"limit":null})", "", {"s", 5}},
        {R"({"session_id":"s","before_index":18446744073709551615,"limit":0})",
         "",
         {"s", 18446744073709551615u, 0}},
        {R"(["s",3])", "", {"s", 3}},
        {R"(["s"])", "invalid length 1, expected struct HistoryPageRequest with 3 elements"},
        {R"({"session_id":"s"})", "missing field `before_index`"},
        {R"({"session_id":"s","before_index":5.0})",
         "invalid type: floating point `5.0`, expected usize"},
        {R"({"session_id":"s","before_index":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"session_id":"s","before_index":"5"})", "invalid type: string \"5\", expected usize"},
        {R"({"session_id":"s","before_index":null})", "invalid type: null, expected usize"},
        {R"({"session_id":"s","before_index":1,"limit":1e2})",
         "invalid type: floating point `100.0`, expected usize"},
    });
}

TEST(PromptRequest, Reading) {
    using R = PromptRequest;
    // attachments has a default, the empty list, but is not optional: leaving it out or sending []
    // gives the same request, while null is refused as not being a sequence. Unknown members are
    // skipped, nested content included. When several members are missing, the first in declaration
    // order is named, so {} reports session_id and not text. An error inside an attachment comes
    // out as it is, without the index of the element.
    expect_reads<R>({
        {R"({"session_id":"s","text":"hi","extra":{"x":[1,2]}})", "", {"s", "hi"}},
        {R"({"session_id":"s","text":"hi","attachments":[]})", "", {"s", "hi"}},
        {R"(["s","hi"])", "", {"s", "hi"}},
        {R"(["s","hi",[{"mime_type":"image/png","data":"iVBORw0K"}]])", "", {"s", "hi", {png()}}},
        // A repeated member of a free value has already kept its last value.
        {R"({"session_id":"a","session_id":"b","text":"t"})", "", {"b", "t"}},
        {R"(["s"])", "invalid length 1, expected struct PromptRequest with 3 elements"},
        {R"(["s","hi",[],1])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct PromptRequest"},
        {"null", "invalid type: null, expected struct PromptRequest"},
        {R"({"text":"t"})", "missing field `session_id`"},
        {R"({})", "missing field `session_id`"},
        {R"({"session_id":"s","text":"hi","attachments":null})",
         "invalid type: null, expected a sequence"},
        {R"({"session_id":"s","text":"hi","attachments":{}})",
         "invalid type: map, expected a sequence"},
        // One bad attachment fails the whole request.
        {R"({"session_id":"s","text":"hi","attachments":[{"mime_type":"image/png"}]})",
         "missing field `data`"},
        {R"({"session_id":"s","text":"hi","attachments":[{"mime_type":"m","data":"d"},7]})",
         "invalid type: integer `7`, expected struct PromptAttachment"},
    });
}

TEST(PromptRequest, RepeatedMemberInTextHasAPosition) {
    // from_text still sees both members, unlike from_value, which gets a value where the later one
    // has already won. The column counts from 1 and falls on the closing quote of the second key:
    // {"session_id":"a", takes 18 columns and the key with its quotes another 12, which makes 30.
    auto r = json::from_text<PromptRequest>(R"({"session_id":"a","session_id":"b","text":"t"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "duplicate field `session_id` at line 1 column 30");
}

TEST(PromptAttachment, Reading) {
    using R = PromptAttachment;
    // The default kind can be had from the function and from a fresh record, and the two must
    // agree. The first row below shows the reader filling in the same value.
    EXPECT_EQ(default_attachment_kind(), "image");
    EXPECT_EQ(R{}.kind, "image");
    // kind comes first but has a default, so an empty array gets past position 0 and fails at
    // position 1, mime_type: hence length 1 and not 0. ["image","image/png"] fails at position 2
    // for want of data. A default does not make null acceptable: kind refuses it in both forms,
    // while the optional name takes it as unset. Contents are not checked, so three empty strings
    // read.
    expect_reads<R>({
        {R"({"mime_type":"image/png","data":"iVBORw0K"})", "", png()},
        {R"({"mime_type":"image/png","data":"iVBORw0K","name":null})", "", png()},
        {R"({"kind":"image","mime_type":"image/png","data":"iVBORw0K","name":"a"})", "", png("a")},
        {R"({"kind":"","mime_type":"","data":""})", "", {"", "", "", std::nullopt}},
        {R"(["file","text/plain","eA=="])", "", {"file", "text/plain", "eA==", std::nullopt}},
        {R"([])", "invalid length 1, expected struct PromptAttachment with 4 elements"},
        {R"(["image","image/png"])",
         "invalid length 2, expected struct PromptAttachment with 4 elements"},
        {R"([null,"image/png","iVBORw0K"])", "invalid type: null, expected a string"},
        {R"({"kind":null,"mime_type":"image/png","data":"iVBORw0K"})",
         "invalid type: null, expected a string"},
        {R"({"mime_type":"image/png"})", "missing field `data`"},
        {R"({"data":"d"})", "missing field `mime_type`"},
    });
    // Calling deserialize_object directly must give the same record as json::from_value did in the
    // first row, default kind included.
    auto direct =
        R::deserialize_object(parse_json(R"({"mime_type":"image/png","data":"iVBORw0K"})"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, png());
}

TEST(SteerRequest, Reading) {
    using R = SteerRequest;
    // The missing field rows add one member at a time and follow declaration order: {} names
    // session_id, then steer_id, then text. In an array the attachments come fourth and may be
    // left off, so two elements fail for want of text.
    expect_reads<R>({
        {R"({"session_id":"s","steer_id":"st","text":"t"})", "", {"s", "st", "t"}},
        {R"(["s","st","t",[{"mime_type":"image/png","data":"iVBORw0K","name":"a"}]])",
         "",
         {"s", "st", "t", {png("a")}}},
        {R"({})", "missing field `session_id`"},
        {R"({"session_id":"s"})", "missing field `steer_id`"},
        {R"({"session_id":"s","steer_id":"st"})", "missing field `text`"},
        {R"(["s","st"])", "invalid length 2, expected struct SteerRequest with 4 elements"},
        {R"({"session_id":"s","steer_id":"st","text":"t","attachments":null})",
         "invalid type: null, expected a sequence"},
    });
}

TEST(BtwRequest, Reading) {
    using R = BtwRequest;
    // The trailing {} in the wanted history is a default json::Value, that is null, and matches
    // the last element of the text. So null is fine inside the list, but refused for history
    // itself. Leaving history out and sending [] both give the empty list, which is why those rows
    // want just three members.
    expect_reads<R>({
        {R"({"session_id":"s","btw_id":"b","text":"q"})", "", {"s", "b", "q"}},
        // The history reaches the service as given, null elements included.
        {R"({"session_id":"s","btw_id":"b","text":"q","history":[7,"t",{"k":[null]},null]})",
         "",
         {"s", "b", "q", {json::Value(7), json::Value("t"), parse_json(R"({"k":[null]})"), {}}}},
        {R"(["s","b","q",[]])", "", {"s", "b", "q"}},
        {R"(["s","b"])", "invalid length 2, expected struct BtwRequest with 4 elements"},
        {R"({"session_id":"s","btw_id":"b","text":"q","history":null})",
         "invalid type: null, expected a sequence"},
        {R"({"session_id":"s","btw_id":"b","text":"q","history":"h"})",
         "invalid type: string \"h\", expected a sequence"},
    });
}

TEST(SmallSessionRequests, Reading) {
    // session_id alone is enough. A null btw_id reads as nullopt, the same as leaving it out, so
    // the wanted record in the first two rows is identical.
    expect_reads<BtwCancelRequest>({
        {R"({"session_id":"s"})", "", {"s"}},
        {R"({"session_id":"s","btw_id":null})", "", {"s"}},
        {R"(["s","b"])", "", {"s", "b"}},
        {R"([])", "invalid length 0, expected struct BtwCancelRequest with 2 elements"},
        {R"({"btw_id":"b"})", "missing field `session_id`"},
    });
    expect_reads<CompactSessionRequest>({
        {R"({"session_id":"s","instructions":null})", "", {"s"}},
        {R"(["s","short"])", "", {"s", "short"}},
        {R"([])", "invalid length 0, expected struct CompactSessionRequest with 2 elements"},
    });
    expect_reads<SessionContextRequest>({
        // Any text reads; the session service judges it.
        {R"({"session_id":"s","count":"bogus"})", "", {"s", "bogus"}},
        {R"(["s"])", "", {"s"}},
        {R"([])", "invalid length 0, expected struct SessionContextRequest with 2 elements"},
        {R"({"session_id":"s","count":1})", "invalid type: integer `1`, expected a string"},
    });
    // No member is optional here, so an array must have its three elements and a null decision is
    // a type error. decision is not matched against known words: "d" reads as well as
    // "allow_once".
    expect_reads<ApprovalRespondRequest>({
        {R"({"session_id":"s","request_id":"r","decision":"allow_once"})",
         "",
         {"s", "r", "allow_once"}},
        {R"(["s","r","d"])", "", {"s", "r", "d"}},
        {R"({"session_id":"s","request_id":"r"})", "missing field `decision`"},
        {R"(["s","r"])",
         "invalid length 2, expected struct ApprovalRespondRequest with 3 elements"},
        {R"({"session_id":"s","request_id":"r","decision":null})",
         "invalid type: null, expected a string"},
    });
}

// The desktop program reads the results: required members must be there, optional ones may not.
TEST(SessionResults, Reading) {
    // A null reason gives the same record as none. Booleans are not converted from other kinds, so
    // "yes" for queued is an error and not true.
    expect_reads<SteerResponse>({
        {R"({"queued":true,"steer_id":"st"})", "", {true, "st"}},
        {R"({"queued":false,"steer_id":"st","reason":null})", "", {false, "st"}},
        {R"({"steer_id":"st"})", "missing field `queued`"},
        {R"({"queued":"yes","steer_id":"st"})", "invalid type: string \"yes\", expected a boolean"},
    });
    expect_reads<BtwResponse>({
        {R"({"btw_id":"b","text":"t","stop_reason":"end_turn"})", "", {"b", "t", "end_turn"}},
        {R"({"btw_id":"b","text":"t"})", "missing field `stop_reason`"},
    });
    // The title may be empty but not missing. updated_at_ms is called u64 in its error, while
    // indexes and counts are called usize, so the expected text depends on the member's type as
    // well as on the bad value.
    expect_reads<PersistedSessionSummary>({
        {R"({"session_id":"s","cwd":"/w","title":"t","created_at":"c","updated_at_ms":1})",
         "",
         {"s", "/w", "t", "c", 1}},
        {R"({"session_id":"s","cwd":"/w","created_at":"c","updated_at_ms":1})",
         "missing field `title`"},
        {R"({"session_id":"s","cwd":"/w","title":"t","created_at":"c","updated_at_ms":-1})",
         "invalid value: integer `-1`, expected u64"},
    });
    // An empty page equals a default HistoryPageResponse, yet the text must still name the list:
    // without messages it is an error, not an empty page.
    expect_reads<HistoryPageResponse>({
        {R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0})", "", {}},
        {R"({"messages":[],"start_index":-1,"has_more":false,"total_messages":0})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"messages":[],"start_index":0,"has_more":false,"total_messages":0.5})",
         "invalid type: floating point `0.5`, expected usize"},
        {R"({"start_index":0,"has_more":false,"total_messages":0})", "missing field `messages`"},
    });
    // A missing already_open is refused and not read as false.
    expect_reads<LoadSessionResponse>({
        {R"({"session_id":"s","daemon_epoch":"e","engine":"mock","cwd":"/w"})",
         "missing field `already_open`"},
    });
}

// Every strict params reader answers a failure with -32602, the reader's text and no data;
// absent params (null) are refused.
template <class R>
void expect_from_params_refuses_null(std::string_view name) {
    // A default json::Value is null. The refusal has to come from the record's own reader, since
    // the message names the struct that was expected.
    auto r = R::from_params(json::Value());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, rpc::code::invalid_params) << name;
    // The reader's text is kept whole behind the prefix "invalid params: ", so name must be
    // exactly what the record calls itself in its errors.
    EXPECT_EQ(r.error().message,
              "invalid params: invalid type: null, expected struct " + std::string(name));
    EXPECT_FALSE(r.error().data) << name;
}

TEST(SessionRequests, FromParamsFailures) {
    // ListSessionHistoryRequest is not in this list: its lenient reader, from_params_or_default,
    // turns null into the empty request.
    expect_from_params_refuses_null<CreateSessionRequest>("CreateSessionRequest");
    expect_from_params_refuses_null<LoadSessionRequest>("LoadSessionRequest");
    expect_from_params_refuses_null<HistoryPageRequest>("HistoryPageRequest");
    expect_from_params_refuses_null<PromptRequest>("PromptRequest");
    expect_from_params_refuses_null<SteerRequest>("SteerRequest");
    expect_from_params_refuses_null<BtwRequest>("BtwRequest");
    expect_from_params_refuses_null<BtwCancelRequest>("BtwCancelRequest");
    expect_from_params_refuses_null<CompactSessionRequest>("CompactSessionRequest");
    expect_from_params_refuses_null<SessionContextRequest>("SessionContextRequest");
    expect_from_params_refuses_null<ApprovalRespondRequest>("ApprovalRespondRequest");

    // An empty object has the right shape, so it gets past the check that stopped null and fails
    // on the first required member.
    auto create = CreateSessionRequest::from_params(parse_json("{}"));
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().message, "invalid params: missing field `cwd`");

    // The wanted record names no attachments, so this also shows their default coming through
    // from_params.
    auto prompt = PromptRequest::from_params(parse_json(R"({"session_id":"s","text":"t"})"));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(*prompt, (PromptRequest{"s", "t"}));
}

// The remote limits and the dispatcher must see the same mode, whatever shape the params take:
// an array must not carry "always-approve" past the limits.
TEST(RequestedPermissionMode, AgreesWithTheDispatchersReader) {
    struct Case {
        std::string method;
        std::string params;
        // nullopt covers three cases: no mode given, params the dispatcher refuses, and a method
        // that is not looked at.
        std::optional<std::string> mode;
    };
    // The mode comes back as sent: "Always-Approve " keeps its capitals and its trailing space. Of
    // two permission_mode members the last wins, which parse_json has already settled. A mode that
    // could be read by itself is not reported when the params as a whole fail, as with a missing
    // cwd or a seventh element. Method names are matched exactly, so kavrel/session/Create is not
    // read.
    const Case cases[] = {
        {"kavrel/session/create", R"({"cwd":"/w","permission_mode":"always-approve"})",
         "always-approve"},
        {"kavrel/session/create", R"(["/w",null,null,"always-approve"])", "always-approve"},
        {"kavrel/session/create", R"(["/w","s","mock","Always-Approve ","/r"])", "Always-Approve "},
        {"kavrel/session/create",
         R"({"cwd":"/w","permission_mode":"ask","permission_mode":"always-approve"})",
         "always-approve"},
        {"kavrel/session/create", R"({"cwd":"/w"})", std::nullopt},
        {"kavrel/session/create", R"({"cwd":"/w","permission_mode":null})", std::nullopt},
        // Unreadable params: the dispatcher refuses them, so nothing reaches the service.
        {"kavrel/session/create", R"({"cwd":"/w","permission_mode":1})", std::nullopt},
        {"kavrel/session/create", R"({"permission_mode":"always-approve"})", std::nullopt},
        {"kavrel/session/create", R"(["/w",null,null,"always-approve",null,null,null])",
         std::nullopt},
        {"kavrel/session/load", R"({"session_id":"s","permission_mode":"always-approve"})",
         "always-approve"},
        {"kavrel/session/load", R"(["s",null,"always-approve"])", "always-approve"},
        {"kavrel/session/load", R"(["s","/w"])", std::nullopt},
        {"kavrel/session/load", "null", std::nullopt},
        // Other methods are not read here.
        {"kavrel/session/prompt", R"({"cwd":"/w","permission_mode":"always-approve"})",
         std::nullopt},
        {"kavrel/session/Create", R"({"cwd":"/w","permission_mode":"always-approve"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        json::Value params = parse_json(c.params);
        // Each side is compared with c.mode and not just with the other, so a row also fails when
        // the two agree on a wrong mode.
        EXPECT_EQ(requested_permission_mode(c.method, params), c.mode)
            << c.method << " " << c.params;
        // Follows the dispatcher's path: choose the reader by method and take the mode only from
        // params that read. It stays nullopt after a failed read and for other methods, which is
        // what those rows expect.
        std::optional<std::string> dispatched;
        if (c.method == "kavrel/session/create") {
            if (auto r = CreateSessionRequest::from_params(params)) dispatched = r->permission_mode;
        } else if (c.method == "kavrel/session/load") {
            if (auto r = LoadSessionRequest::from_params(params)) dispatched = r->permission_mode;
        }
        EXPECT_EQ(dispatched, c.mode) << c.method << " " << c.params;
    }
}

}  // namespace
}  // namespace kavrel::wire
