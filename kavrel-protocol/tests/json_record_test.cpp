// The record framework, with small records shaped like the wire records they stand for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json_test_records.h"

namespace kavrel::json {
namespace {

using namespace test_records;

// Error texts word the list of names by its length: two are joined with "or", as here, three
// follow "one of", a single one stands alone, and an enum without names gives "there are no
// variants". Single and Nothing below cover the last two.
enum class ApprovalKind { tool_call, project_trust };
// The unnamed parameter carries no data; its type picks this overload. The names are passed
// without their enumerators, so they are matched by position and must keep the declaration order:
// swapped, tool_call would be written as "project_trust".
constexpr auto describe_json(Of<ApprovalKind>) {
    return unit_enum<ApprovalKind>("tool_call", "project_trust");
}

enum class Single { only };
constexpr auto describe_json(Of<Single>) {
    return unit_enum<Single>("only");
}

enum class Nothing {};
constexpr auto describe_json(Of<Nothing>) {
    return unit_enum<Nothing>();
}

struct Drain {
    bool force = false;
};
constexpr auto describe_json(Of<Drain>) {
    // The first argument is the name that errors show, so it may differ from the C++ name. With
    // defaulted the member may be absent, and the initializer false then stands. It does not admit
    // null, which still fails with "expected a boolean".
    return record<Drain>("DrainAndRestartRequest", member("force", &Drain::force, defaulted));
}

// A plain optional is lenient in two ways: absent and null both read as empty, and an empty one is
// left out of the written text. The array form still counts the optionals, so its errors speak of
// 3 elements.
struct Attach {
    std::string session_id;
    std::optional<std::string> last_epoch;
    std::optional<std::uint64_t> after_seq;
};
constexpr auto describe_json(Of<Attach>) {
    using R = Attach;
    // This order is both the order in which members are written and the order of the slots in the
    // array form, so moving a line changes the two together.
    return record<R>("AttachRequest",                       //
                     member("session_id", &R::session_id),  //
                     member("last_epoch", &R::last_epoch),  //
                     member("after_seq", &R::after_seq));
}

// When target is absent it keeps the initializer "ide". It is written even while it holds that
// default: {"path":"p"} comes back with "target":"ide".
struct Handoff {
    std::string path;
    std::string target = "ide";
    std::optional<std::uint32_t> line;
};
constexpr auto describe_json(Of<Handoff>) {
    using R = Handoff;
    return record<R>("HandoffOpenRequest",                     //
                     member("path", &R::path),                 //
                     member("target", &R::target, defaulted),  //
                     member("line", &R::line));
}

// The double takes integer literals and writes them with a fraction, 30 as 30.0 and -2 as -2.0;
// the record sets no lower bound. context_window is stricter the other way round and refuses 1e3,
// although its value is whole.
struct Model {
    std::string id;
    std::optional<std::uint64_t> context_window;
    std::optional<double> stream_chunk_timeout_seconds;
};
constexpr auto describe_json(Of<Model>) {
    using R = Model;
    return record<R>("ModelEntryConfig",                            //
                     member("id", &R::id, defaulted),               //
                     member("context_window", &R::context_window),  //
                     member("stream_chunk_timeout_seconds", &R::stream_chunk_timeout_seconds));
}

struct Page {
    std::string session_id;
    std::uint64_t before_index = 0;
    std::optional<std::uint64_t> limit;
};
constexpr auto describe_json(Of<Page>) {
    using R = Page;
    // The usize option changes the type name in errors from u64 to usize, and it reaches through
    // the optional: "limit":"2" fails with "expected usize". The C++ type stays a 64-bit unsigned
    // integer.
    return record<R>("HistoryPageRequest",                             //
                     member("session_id", &R::session_id),             //
                     member("before_index", &R::before_index, usize),  //
                     member("limit", &R::limit, usize));
}

// The field widths set the accepted ranges: ws_port has 16 bits, so 70000 is refused instead of
// being cut down to 4464. The tests also build this struct by position, so they depend on the
// order of its fields.
struct Discovery {
    std::uint32_t pid = 0;
    std::string daemon_epoch;
    std::uint16_t ws_port = 0;
    std::uint64_t started_at_ms = 0;
    std::optional<std::uint16_t> ahp_port;
    std::optional<std::string> ahp_path;
};
constexpr auto describe_json(Of<Discovery>) {
    using R = Discovery;
    return record<R>("DaemonDiscovery",                           //
                     member("pid", &R::pid),                      //
                     member("daemon_epoch", &R::daemon_epoch),    //
                     member("ws_port", &R::ws_port),              //
                     member("started_at_ms", &R::started_at_ms),  //
                     member("ahp_port", &R::ahp_port),            //
                     member("ahp_path", &R::ahp_path));
}

struct Message {
    std::string id;
    std::string text;
    std::optional<std::string> thinking;
    std::uint64_t timestamp_ms = 0;
    bool steered = false;
    std::optional<std::string> steer_id;
    std::vector<Attachment> attachments;
    std::optional<std::int64_t> exit_code;
};
constexpr auto describe_json(Of<Message>) {
    using R = Message;
    // steered and attachments combine a rule for reading with one for writing: defaulted lets them
    // be absent in the input, while skip_false and skip_empty drop a false or an empty list from
    // the output. Without the second half an ordinary message would be written with
    // "steered":false and "attachments":[].
    return record<R>("CommittedMessage",                                              //
                     member("id", &R::id),                                            //
                     member("text", &R::text),                                        //
                     member("thinking", &R::thinking),                                //
                     member("timestamp_ms", &R::timestamp_ms),                        //
                     member("steered", &R::steered, defaulted | skip_false),          //
                     member("steer_id", &R::steer_id),                                //
                     member("attachments", &R::attachments, defaulted | skip_empty),  //
                     member("exit_code", &R::exit_code));
}

struct InFlight {
    std::string text;
    std::vector<std::string> partial_tool_calls;
};
constexpr auto describe_json(Of<InFlight>) {
    using R = InFlight;
    // partial_tool_calls has no skip_empty, so it may be missing in the input and yet is written
    // as [] when it is empty.
    return record<R>("InFlightAssistant",  //
                     member("text", &R::text),
                     member("partial_tool_calls", &R::partial_tool_calls, defaulted));
}

struct Snapshot {
    std::uint64_t snapshot_seq = 0;
    std::optional<InFlight> in_flight_assistant;
    std::vector<std::string> running_tools;
    // std::map keeps one entry per key and sorts by byte value: the keys z, b, B, a, b are written
    // as B, a, b, z, with the later value for b.
    std::map<std::string, std::string> env;
    // A free value that is required: null counts as present and is kept, but leaving the member
    // out fails with "missing field". In the optional raw_input below, null reads as absent and is
    // not written back.
    Value payload;
    std::optional<Value> raw_input;
    Status status = Status::idle;
    ApprovalKind kind = ApprovalKind::tool_call;
};
constexpr auto describe_json(Of<Snapshot>) {
    using R = Snapshot;
    return record<R>("SessionStateSnapshot",                    //
                     member("snapshot_seq", &R::snapshot_seq),  //
                     member("in_flight_assistant", &R::in_flight_assistant, null_when_absent),
                     member("running_tools", &R::running_tools),  //
                     member("env", &R::env, defaulted),           //
                     member("payload", &R::payload),              //
                     member("raw_input", &R::raw_input),          //
                     member("status", &R::status, defaulted),     //
                     member("kind", &R::kind, defaulted));
}

struct Update {
    // Three states need two optionals: the outer is empty when the member is absent, the inner
    // when it is null. So {} stays {}, null is written as null and false as false. With a single
    // optional, absent and null would merge, as they do for permission.
    std::optional<std::optional<bool>> auto_compact;
    std::optional<std::string> permission;
};
constexpr auto describe_json(Of<Update>) {
    using R = Update;
    return record<R>("AgentConfigUpdateRequest",                //
                     member("auto_compact", &R::auto_compact),  //
                     member("permission", &R::permission));
}

// An optional member that the array form must still reach.
struct ErrorObject {
    std::int32_t code = 0;
    std::string message;
    std::optional<Value> data;
};
constexpr auto describe_json(Of<ErrorObject>) {
    using R = ErrorObject;
    // required_in_array touches the array form alone: [1,"m"] is refused with length 2 and
    // [1,"m",null] is accepted, while an object may still leave data out.
    return record<R>("RpcError",                      //
                     member("code", &R::code),        //
                     member("message", &R::message),  //
                     member("data", &R::data, required_in_array));
}

struct TextDelta {
    std::string delta;
};
constexpr auto describe_json(Of<TextDelta>) {
    return record<TextDelta>("TextDelta", member("delta", &TextDelta::delta));
}

using Event = std::variant<StatusChanged, TextDelta, ToolStart>;
constexpr auto describe_json(Of<Event>) {
    // After the name for errors and the member that holds the tag come the tags themselves, in the
    // order of the variant's alternatives. A new alternative needs its tag at the same position,
    // or events are read into the wrong type.
    return tagged<Event>("SessionEventKind", "type", "session_status_changed", "text_delta",
                         "tool_start");
}

using Envelope = test_records::Envelope<Event>;

// "ok " and the compact text written back, or the error text.
template <class T>
std::string via_text(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? "ok " + to_text(*r) : r.error().text();
}

template <class T>
std::string via_value(std::string_view text) {
    // The text becomes a Value first. That step merges repeated keys and drops positions, so
    // from_value can report neither a duplicate nor a place. A failure of the first step is marked
    // "unreadable: ", which tells broken JSON from JSON of the wrong shape.
    auto v = parse(text);
    if (!v) return "unreadable: " + v.error().text();
    auto r = from_value<T>(*v);
    return r ? "ok " + to_text(*r) : r.error().text();
}

// Both outcomes are spelled out in full because the two paths may rightly disagree: reading the
// text refuses a repeated member that the value path has already merged.
struct Case {
    std::string input;
    std::string from_text;
    std::string from_value;
};

template <class T>
void check(const std::vector<Case>& cases) {
    // The input runs on both paths, and a mismatch on one does not stop the rest. Success is
    // compared as rewritten text, so the writer is tested along with the reader.
    for (const Case& c : cases) {
        EXPECT_EQ(via_text<T>(c.input), c.from_text) << c.input;
        EXPECT_EQ(via_value<T>(c.input), c.from_value) << c.input;
    }
}

// A repeated member is refused at the last byte before its colon: the second session_id ends at
// column 30 and is reported there, or at 31 when a space follows. On the value path the later
// value has already won, so the input with that space goes on to fail for its missing text.
TEST(JsonRecord, ObjectAndArrayForms) {
    // An array fills members by position and may drop trailing ones that can be absent: two
    // elements suffice, though the error for one element names all 3. Surplus is found
    // differently: the text path stops at the fourth element, column 14, while the value path
    // knows the total of 4. Names match exactly, so "Text" is skipped as unknown, but escapes in a
    // key are decoded before the match.
    check<Prompt>({
        {R"({"session_id":"s","text":"hi","extra":{"x":[1,2]}})",
         R"(ok {"session_id":"s","text":"hi"})", R"(ok {"session_id":"s","text":"hi"})"},
        {R"(["s","hi"])", R"(ok {"session_id":"s","text":"hi"})",
         R"(ok {"session_id":"s","text":"hi"})"},
        {R"(["s"])",
         "invalid length 1, expected struct PromptRequest with 3 elements at line 1 column 5",
         "invalid length 1, expected struct PromptRequest with 3 elements"},
        {R"(["s","hi",[],1])", "trailing characters at line 1 column 14",
         "invalid length 4, expected fewer elements in array"},
        {R"(["s","hi",[],])", "trailing comma at line 1 column 14",
         "unreadable: trailing comma at line 1 column 14"},
        {R"("x")", R"(invalid type: string "x", expected struct PromptRequest at line 1 column 3)",
         R"(invalid type: string "x", expected struct PromptRequest)"},
        {"null", "invalid type: null, expected struct PromptRequest at line 1 column 4",
         "invalid type: null, expected struct PromptRequest"},
        {"[[]]", "invalid type: sequence, expected a string at line 1 column 2",
         "invalid type: sequence, expected a string"},
        {R"({"session_id":"a","session_id":"b","text":"t"})",
         "duplicate field `session_id` at line 1 column 30", R"(ok {"session_id":"b","text":"t"})"},
        {R"({"session_id":"s","session_id" :"t"})",
         "duplicate field `session_id` at line 1 column 31", "missing field `text`"},
        {R"({"text":"t"})", "missing field `session_id` at line 1 column 12",
         "missing field `session_id`"},
        {"{}", "missing field `session_id` at line 1 column 2", "missing field `session_id`"},
        {R"({"Text":"t","session_id":"s"})", "missing field `text` at line 1 column 29",
         "missing field `text`"},
        {R"({"session_id":"s","text":"hi","attachments":null})",
         "invalid type: null, expected a sequence at line 1 column 48",
         "invalid type: null, expected a sequence"},
        {R"({"session_id":"s","text":"hi","attachments":[{"data":"d"}]})",
         "missing field `mime_type` at line 1 column 57", "missing field `mime_type`"},
        {R"({"session_id":"s","text":"hi","\u0061ttachments":[{"mime_type":"m","data":"d"}]})",
         R"(ok {"session_id":"s","text":"hi","attachments":[{"kind":"image","mime_type":"m","data":"d"}]})",
         R"(ok {"session_id":"s","text":"hi","attachments":[{"kind":"image","mime_type":"m","data":"d"}]})"},
    });
}

TEST(JsonRecord, DefaultedAndOptionalMembers) {
    // For "[]" the error says length 1, not 0: kind comes first and is defaulted, so its empty
    // slot is accepted, and the count stands at 1 when mime_type finds nothing. The optional name
    // accepts null, but the letters nul count as a broken null and fail as syntax.
    check<Attachment>({
        {"[]",
         "invalid length 1, expected struct PromptAttachment with 4 elements at line 1 column 2",
         "invalid length 1, expected struct PromptAttachment with 4 elements"},
        {R"({"mime_type":"m","data":"d"})", R"(ok {"kind":"image","mime_type":"m","data":"d"})",
         R"(ok {"kind":"image","mime_type":"m","data":"d"})"},
        {R"({"kind":null,"mime_type":"m","data":"d"})",
         "invalid type: null, expected a string at line 1 column 12",
         "invalid type: null, expected a string"},
        {R"({"mime_type":"m","data":"d","name":null})",
         R"(ok {"kind":"image","mime_type":"m","data":"d"})",
         R"(ok {"kind":"image","mime_type":"m","data":"d"})"},
        {R"({"mime_type":"m","data":"d","name":nul})", "expected ident at line 1 column 39",
         "unreadable: expected ident at line 1 column 39"},
    });
    // A record whose members are all defaulted can be read from "[]". Null is a value and not an
    // absence, so [null] is refused where [] gives false.
    check<Drain>({
        {"[]", R"(ok {"force":false})", R"(ok {"force":false})"},
        {"[null]", "invalid type: null, expected a boolean at line 1 column 5",
         "invalid type: null, expected a boolean"},
        {R"({"force":null})", "invalid type: null, expected a boolean at line 1 column 13",
         "invalid type: null, expected a boolean"},
        {R"({"force":1})", "invalid type: integer `1`, expected a boolean at line 1 column 10",
         "invalid type: integer `1`, expected a boolean"},
    });
    check<Handoff>({
        {R"({"path":"p"})", R"(ok {"path":"p","target":"ide"})",
         R"(ok {"path":"p","target":"ide"})"},
        {R"({"path":"p","target":null})",
         "invalid type: null, expected a string at line 1 column 25",
         "invalid type: null, expected a string"},
    });
    check<ErrorObject>({
        {R"([1,"m",null])", R"(ok {"code":1,"message":"m"})", R"(ok {"code":1,"message":"m"})"},
        {R"([1,"m"])",
         "invalid length 2, expected struct RpcError with 3 elements at line 1 column 7",
         "invalid length 2, expected struct RpcError with 3 elements"},
        {R"({"message":"m","code":2})", R"(ok {"code":2,"message":"m"})",
         R"(ok {"code":2,"message":"m"})"},
    });
}

TEST(JsonRecord, NumbersAgainstTheirWidths) {
    // The kind fixed by the literal is tested before the range. 18446744073709551616 is one past
    // 64 bits, so it arrives as floating point and fails as an invalid type; -1 is still an
    // integer and fails as an invalid value. 2.0 and -0 are floating too and are refused although
    // they equal whole numbers, and the string "5" is not converted.
    check<Attach>({
        {R"({"session_id":"s","after_seq":18446744073709551615})",
         R"(ok {"session_id":"s","after_seq":18446744073709551615})",
         R"(ok {"session_id":"s","after_seq":18446744073709551615})"},
        {R"({"session_id":"s","after_seq":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 50",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"session_id":"s","after_seq":2.0})",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 33",
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"session_id":"s","after_seq":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 32",
         "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","after_seq":-0})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 32",
         "invalid type: floating point `-0.0`, expected u64"},
        {R"({"session_id":"s","after_seq":"5"})",
         R"(invalid type: string "5", expected u64 at line 1 column 33)",
         R"(invalid type: string "5", expected u64)"},
        {R"({"session_id":"s","after_seq":[5]})",
         "invalid type: sequence, expected u64 at line 1 column 31",
         "invalid type: sequence, expected u64"},
        {R"({"session_id":"s","after_seq":null,"last_epoch":null})", R"(ok {"session_id":"s"})",
         R"(ok {"session_id":"s"})"},
        {"[]", "invalid length 0, expected struct AttachRequest with 3 elements at line 1 column 2",
         "invalid length 0, expected struct AttachRequest with 3 elements"},
    });
    // 4294967295 is the largest 32-bit value. The next one still fits the reader's 64-bit integer,
    // so it fails as an invalid value and not as an invalid type.
    check<Handoff>({
        {R"({"path":"p","line":4294967295})", R"(ok {"path":"p","target":"ide","line":4294967295})",
         R"(ok {"path":"p","target":"ide","line":4294967295})"},
        {R"({"path":"p","line":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 29",
         "invalid value: integer `4294967296`, expected u32"},
    });
    check<Model>({
        {R"({"stream_chunk_timeout_seconds":30})",
         R"(ok {"id":"","stream_chunk_timeout_seconds":30.0})",
         R"(ok {"id":"","stream_chunk_timeout_seconds":30.0})"},
        {R"({"stream_chunk_timeout_seconds":-2})",
         R"(ok {"id":"","stream_chunk_timeout_seconds":-2.0})",
         R"(ok {"id":"","stream_chunk_timeout_seconds":-2.0})"},
        {R"({"stream_chunk_timeout_seconds":true})",
         "invalid type: boolean `true`, expected f64 at line 1 column 36",
         "invalid type: boolean `true`, expected f64"},
        {R"({"context_window":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 21",
         "invalid type: floating point `1000.0`, expected u64"},
    });
    check<Page>({
        {R"({"session_id":"s","before_index":5.0})",
         "invalid type: floating point `5.0`, expected usize at line 1 column 36",
         "invalid type: floating point `5.0`, expected usize"},
        {R"({"session_id":"s","before_index":-1})",
         "invalid value: integer `-1`, expected usize at line 1 column 35",
         "invalid value: integer `-1`, expected usize"},
        {R"({"session_id":"s","before_index":1,"limit":null})",
         R"(ok {"session_id":"s","before_index":1})", R"(ok {"session_id":"s","before_index":1})"},
        {R"({"session_id":"s","before_index":1,"limit":"2"})",
         R"(invalid type: string "2", expected usize at line 1 column 46)",
         R"(invalid type: string "2", expected usize)"},
    });
    // Of several missing members the first in record order is named: pid, though ws_port is
    // missing too. A newline after the object is accepted, but a second object is trailing text,
    // at column 60. In the array, the two nulls fill the slots of the optionals, and the 7 is one
    // element more than the six members.
    check<Discovery>({
        {R"({"pid":1,"daemon_epoch":"e","ws_port":70000,"started_at_ms":1})",
         "invalid value: integer `70000`, expected u16 at line 1 column 43",
         "invalid value: integer `70000`, expected u16"},
        {R"({"pid":-1,"daemon_epoch":"e","ws_port":1,"started_at_ms":1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 9",
         "invalid value: integer `-1`, expected u32"},
        {R"({"daemon_epoch":"e","started_at_ms":1})", "missing field `pid` at line 1 column 38",
         "missing field `pid`"},
        {R"([1,"e",2,3,null,null,7])", "trailing characters at line 1 column 22",
         "invalid length 7, expected fewer elements in array"},
        {"{\"pid\":1,\"daemon_epoch\":\"e\",\"ws_port\":2,\"started_at_ms\":3}\n",
         R"(ok {"pid":1,"daemon_epoch":"e","ws_port":2,"started_at_ms":3})",
         R"(ok {"pid":1,"daemon_epoch":"e","ws_port":2,"started_at_ms":3})"},
        {R"({"pid":1,"daemon_epoch":"e","ws_port":2,"started_at_ms":3} {})",
         "trailing characters at line 1 column 60",
         "unreadable: trailing characters at line 1 column 60"},
    });
}

TEST(JsonRecord, UnitEnums) {
    // A name may also be the single key of an object whose value is null. With no key or two the
    // object is refused, on the text path at its closing brace: column 25 for idle and busy
    // together. Case matters, and an array is refused even when it wraps a valid name.
    check<Status>({
        {R"("busy")", R"(ok "busy")", R"(ok "busy")"},
        {R"("paused")",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting` at line 1 column 8",
         "unknown variant `paused`, expected one of `idle`, `busy`, `aborting`"},
        {R"("Busy")",
         "unknown variant `Busy`, expected one of `idle`, `busy`, `aborting` at line 1 column 6",
         "unknown variant `Busy`, expected one of `idle`, `busy`, `aborting`"},
        {R"({"busy":null})", R"(ok "busy")", R"(ok "busy")"},
        {R"({"busy":{}})", "invalid type: map, expected unit at line 1 column 11",
         "invalid type: map, expected unit"},
        {R"({"idle":0})", "invalid type: integer `0`, expected unit at line 1 column 10",
         "invalid type: integer `0`, expected unit"},
        {"{}", "invalid value: map, expected map with a single key at line 1 column 2",
         "invalid value: map, expected map with a single key"},
        {R"({"idle":null,"busy":null})",
         "invalid value: map, expected map with a single key at line 1 column 25",
         "invalid value: map, expected map with a single key"},
        {R"({"nope":null})",
         "unknown variant `nope`, expected one of `idle`, `busy`, `aborting` at line 1 column 13",
         "unknown variant `nope`, expected one of `idle`, `busy`, `aborting`"},
        {"1", "invalid type: integer `1`, expected string or map at line 1 column 1",
         "invalid type: integer `1`, expected string or map"},
        {"null", "invalid type: null, expected string or map at line 1 column 4",
         "invalid type: null, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map at line 1 column 1",
         "invalid type: sequence, expected string or map"},
        {R"(["idle"])", "invalid type: sequence, expected string or map at line 1 column 1",
         "invalid type: sequence, expected string or map"},
    });
    check<ApprovalKind>({
        {R"("tool")",
         "unknown variant `tool`, expected `tool_call` or `project_trust` at line 1 column 6",
         "unknown variant `tool`, expected `tool_call` or `project_trust`"},
    });
    check<Single>({
        {R"("x")", "unknown variant `x`, expected `only` at line 1 column 3",
         "unknown variant `x`, expected `only`"},
    });
    check<Nothing>({
        {R"("x")", "unknown variant `x`, there are no variants at line 1 column 3",
         "unknown variant `x`, there are no variants"},
    });
}

// A second tag is refused on the text path. On the value path it replaces the first:
// session_status_changed followed by text_delta is read as a text_delta, which then lacks its
// delta. A repeated ordinary member is caught even before the tag is known: the second delta is
// reported at column 20, ahead of type.
TEST(JsonRecord, InternallyTaggedEnums) {
    // The tag may stand anywhere: members that come before it are held aside until it tells which
    // record they belong to. In the array form the first element is the tag and lengths count what
    // follows, so ["text_delta"] has length 0 and ["tool_start","t"] length 1.
    check<Event>({
        {R"({"type":"session_status_changed","status":"busy"})",
         R"(ok {"type":"session_status_changed","status":"busy"})",
         R"(ok {"type":"session_status_changed","status":"busy"})"},
        {R"({"status":"busy","extra":[1,{}],"type":"session_status_changed"})",
         R"(ok {"type":"session_status_changed","status":"busy"})",
         R"(ok {"type":"session_status_changed","status":"busy"})"},
        {R"({"status":"busy"})", "missing field `type` at line 1 column 17",
         "missing field `type`"},
        {R"({"type":"text","delta":"x"})",
         "unknown variant `text`, expected one of `session_status_changed`, `text_delta`, "
         "`tool_start` at line 1 column 14",
         "unknown variant `text`, expected one of `session_status_changed`, `text_delta`, "
         "`tool_start`"},
        {R"({"type":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9",
         "invalid type: integer `5`, expected variant identifier"},
        {R"("x")",
         R"(invalid type: string "x", expected internally tagged enum SessionEventKind at line 1 column 3)",
         R"(invalid type: string "x", expected internally tagged enum SessionEventKind)"},
        {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
        {R"(["text_delta"])",
         "invalid length 0, expected struct variant SessionEventKind::TextDelta with 1 element "
         "at line 1 column 14",
         "invalid length 0, expected struct variant SessionEventKind::TextDelta with 1 element"},
        {R"(["tool_start","t"])",
         "invalid length 1, expected struct variant SessionEventKind::ToolStart with 4 elements "
         "at line 1 column 18",
         "invalid length 1, expected struct variant SessionEventKind::ToolStart with 4 elements"},
        {R"(["text_delta","a"])", R"(ok {"type":"text_delta","delta":"a"})",
         R"(ok {"type":"text_delta","delta":"a"})"},
        {R"(["text_delta","a","b"])", "trailing characters at line 1 column 19",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"type":"session_status_changed","type":"text_delta"})",
         "duplicate field `type` at line 1 column 39", "missing field `delta`"},
        {R"({"delta":"x","type":"text_delta","type":"text_delta"})",
         "duplicate field `type` at line 1 column 39", R"(ok {"type":"text_delta","delta":"x"})"},
        {R"({"delta":"x","delta":"y","type":"text_delta"})",
         "duplicate field `delta` at line 1 column 20", R"(ok {"type":"text_delta","delta":"y"})"},
        {R"({"type":"text_delta","delta":5})",
         "invalid type: integer `5`, expected a string at line 1 column 30",
         "invalid type: integer `5`, expected a string"},
        // Inside an event a unit variant may carry an empty object (held-aside values).
        {R"({"type":"session_status_changed","status":{"busy":{}}})",
         "invalid type: map, expected unit at line 1 column 53",
         R"(ok {"type":"session_status_changed","status":"busy"})"},
        {R"({"type":"tool_start","tool_call_id":"t","name":"n","raw_input":null})",
         R"(ok {"type":"tool_start","tool_call_id":"t","name":"n"})",
         R"(ok {"type":"tool_start","tool_call_id":"t","name":"n"})"},
        {R"({"raw_input":{"b":1,"a":[1,-2,1.5,null]},"tool_name":"x","name":"n","tool_call_id":"t","type":"tool_start"})",
         R"(ok {"type":"tool_start","tool_call_id":"t","name":"n","tool_name":"x","raw_input":{"b":1,"a":[1,-2,1.5,null]}})",
         R"(ok {"type":"tool_start","tool_call_id":"t","name":"n","tool_name":"x","raw_input":{"b":1,"a":[1,-2,1.5,null]}})"},
    });
    // The tag comes last in these events, so members are held aside inside an outer record. The
    // second case puts a member after the event: reading has to resume right behind the inner
    // object, or x and the closing brace would be misread.
    check<Envelope>({
        {R"({"session_id":"s","seq":1,"event":{"delta":"d","type":"text_delta"}})",
         R"(ok {"session_id":"s","seq":1,"event":{"type":"text_delta","delta":"d"}})",
         R"(ok {"session_id":"s","seq":1,"event":{"type":"text_delta","delta":"d"}})"},
        {R"({"session_id":"s","seq":1,"event":{"delta":"d","type":"text_delta"},"x":1})",
         R"(ok {"session_id":"s","seq":1,"event":{"type":"text_delta","delta":"d"}})",
         R"(ok {"session_id":"s","seq":1,"event":{"type":"text_delta","delta":"d"}})"},
    });
}

TEST(JsonRecord, MapsFreeValuesAndThreeStates) {
    // payload keeps the order of its own keys, with the repeated b in its first place and with its
    // last value, while env is sorted. Numbers in raw_input keep their kind: 1e2 comes back as
    // 100.0, and -0.0 keeps its sign. An absent env or status is written with its default, as
    // neither has a skip option.
    check<Snapshot>({
        {R"({"snapshot_seq":1,"running_tools":[],"env":{"z":"1","b":"2","B":"3","a":"4","b":"5"},"payload":null,"raw_input":null})",
         R"(ok {"snapshot_seq":1,"in_flight_assistant":null,"running_tools":[],"env":{"B":"3","a":"4","b":"5","z":"1"},"payload":null,"status":"idle","kind":"tool_call"})",
         R"(ok {"snapshot_seq":1,"in_flight_assistant":null,"running_tools":[],"env":{"B":"3","a":"4","b":"5","z":"1"},"payload":null,"status":"idle","kind":"tool_call"})"},
        {R"({"snapshot_seq":1,"running_tools":[],"env":{"k":1},"payload":0})",
         "invalid type: integer `1`, expected a string at line 1 column 49",
         "invalid type: integer `1`, expected a string"},
        {R"({"snapshot_seq":1,"running_tools":[],"env":[],"payload":0})",
         "invalid type: sequence, expected a map at line 1 column 44",
         "invalid type: sequence, expected a map"},
        {R"({"snapshot_seq":1,"running_tools":[]})", "missing field `payload` at line 1 column 37",
         "missing field `payload`"},
        {R"({"snapshot_seq":1,"running_tools":[],"payload":{"b":1,"a":2,"b":3},"raw_input":[1.0,-0.0,1e2]})",
         R"(ok {"snapshot_seq":1,"in_flight_assistant":null,"running_tools":[],"env":{},"payload":{"b":3,"a":2},"raw_input":[1.0,-0.0,100.0],"status":"idle","kind":"tool_call"})",
         R"(ok {"snapshot_seq":1,"in_flight_assistant":null,"running_tools":[],"env":{},"payload":{"b":3,"a":2},"raw_input":[1.0,-0.0,100.0],"status":"idle","kind":"tool_call"})"},
    });
    // A member counts as seen even when its value was null: with auto_compact given as null and
    // then as true, the text path refuses the second one at column 35, the end of its key.
    check<Update>({
        {"{}", "ok {}", "ok {}"},
        {R"({"auto_compact":null,"permission":null})", R"(ok {"auto_compact":null})",
         R"(ok {"auto_compact":null})"},
        {R"({"auto_compact":false})", R"(ok {"auto_compact":false})",
         R"(ok {"auto_compact":false})"},
        {R"({"auto_compact":null,"auto_compact":true})",
         "duplicate field `auto_compact` at line 1 column 35", R"(ok {"auto_compact":true})"},
    });
}

TEST(JsonRecord, WritersLeaveOutWhatTheRecordSays) {
    Message m{"m1", "hi", std::nullopt, 5, false, std::nullopt, {}, std::nullopt};
    EXPECT_EQ(to_text(m), R"({"id":"m1","text":"hi","timestamp_ms":5})");
    m.steered = true;
    m.steer_id = "s1";
    m.exit_code = -3;
    EXPECT_EQ(
        to_text(m),
        R"({"id":"m1","text":"hi","timestamp_ms":5,"steered":true,"steer_id":"s1","exit_code":-3})");
    // attachments is set after exit_code and yet written before it, since the record order decides
    // and not the order of assignment.
    m.exit_code = 3;
    m.attachments.push_back(Attachment{"image", "image/png", "AAAA", std::nullopt});
    EXPECT_EQ(
        to_text(m),
        R"({"id":"m1","text":"hi","timestamp_ms":5,"steered":true,"steer_id":"s1",)"
        R"("attachments":[{"kind":"image","mime_type":"image/png","data":"AAAA"}],"exit_code":3})");

    Snapshot s;
    // Present but empty is not absent: the object is written with its empty members, where an
    // unset optional would give null. The untouched payload is a Value that writes as null.
    s.in_flight_assistant = InFlight{"", {}};
    EXPECT_EQ(to_text(s),
              R"({"snapshot_seq":0,"in_flight_assistant":{"text":"","partial_tool_calls":[]},)"
              R"("running_tools":[],"env":{},"payload":null,"status":"idle","kind":"tool_call"})");

    // started_at_ms needs its 64 bits: 1700000000000 is far above 4294967295. The unset ahp_port
    // and ahp_path leave neither a null nor a dangling comma, and the indented text ends without a
    // newline.
    Discovery d{4242, "epoch", 8080, 1700000000000, std::nullopt, std::nullopt};
    EXPECT_EQ(to_indented_text(d),
              "{\n  \"pid\": 4242,\n  \"daemon_epoch\": \"epoch\",\n  \"ws_port\": 8080,\n"
              "  \"started_at_ms\": 1700000000000\n}");
    d.ahp_port = 9000;
    d.ahp_path = "/ahp";
    EXPECT_EQ(to_text(d),
              R"({"pid":4242,"daemon_epoch":"epoch","ws_port":8080,"started_at_ms":1700000000000,)"
              R"("ahp_port":9000,"ahp_path":"/ahp"})");
}

// A record can be written directly, or turned into a Value and written from there; both ways must
// give the same text. The samples therefore gather the awkward content: NaN, control characters,
// invalid UTF-8, empty containers, nulls and tagged variants.
TEST(JsonRecord, RecordTextEqualsTextOfItsValue) {
    Snapshot s;
    s.snapshot_seq = 9;
    s.running_tools = {"a", "b\n"};
    s.env = {{"PATH", "/bin"}, {"A", ""}};
    s.payload = *parse(R"({"x":[1,-2,3.5,null,true,{"y":"z"}]})");
    // JSON has no NaN. No fixed text is expected for it here, just that both ways of writing treat
    // it alike.
    s.raw_input = Value(std::nan(""));
    s.status = Status::aborting;
    s.kind = ApprovalKind::project_trust;
    Message m{"m", "t\x01\xFF", "th", 1, true, "s", {Attachment{}}, -9};
    Envelope e{"s", 3, ToolStart{"t", "n", "x", *parse(R"({"b":[],"a":{}})")}};
    Envelope e2{"s", 4, StatusChanged{Status::busy}};
    // The outer optional is filled and the inner one empty, so auto_compact is written as null.
    // With std::nullopt in its place the member would be left out, and the null state would go
    // untested.
    Update u{std::optional<bool>(), std::nullopt};

    // A generic lambda, since the records have different types. The compact text must hold no raw
    // newline, so that a record stays on one line: the newline inside "b\n" has to come out as an
    // escape.
    auto same = [](const auto& record) {
        EXPECT_EQ(to_text(record), to_compact(to_value(record)));
        EXPECT_EQ(to_indented_text(record), to_indented(to_value(record)));
        EXPECT_EQ(to_text(record).find('\n'), std::string::npos);
    };
    same(s);
    same(m);
    same(e);
    same(e2);
    same(u);
    same(Discovery{1, "e", 2, 3, 4, "/p"});
    // Invalid UTF-8 in a member is replaced on both paths, never written raw.
    EXPECT_NE(to_text(m).find("t\\u0001\xEF\xBF\xBD"), std::string::npos);
}

TEST(JsonRecord, NestingIsCountedThroughRecordsAndSkippedMembers) {
    // levels counts the brackets in payload alone, and the record's own object adds one: 126 + 1 =
    // 127 is allowed, 127 + 1 is not. The text before the brackets is 47 bytes long, so the 127th
    // stands at column 47 + 127 = 174. The closed running_tools array does not count any more.
    auto payload = [](int levels) {
        return R"({"snapshot_seq":1,"running_tools":[],"payload":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(from_text<Snapshot>(payload(126)));
    auto deep = from_text<Snapshot>(payload(127));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 174");

    // A member the record does not know is no way past the limit.
    auto skipped = [](int levels) {
        // Here 37 bytes precede the brackets. With 200 of them the reader stops at the 127th,
        // column 37 + 127 = 164, and does not go through the rest.
        return R"({"session_id":"s","text":"t","extra":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(from_text<Prompt>(skipped(126)));
    auto deep_skipped = from_text<Prompt>(skipped(200));
    ASSERT_FALSE(deep_skipped);
    EXPECT_EQ(deep_skipped.error().text(), "recursion limit exceeded at line 1 column 164");
}

TEST(JsonRecord, NothingPartialIsKeptOnFailure) {
    // session_id has already been read when text fails, yet the result holds the error and no
    // half-filled Prompt.
    auto r = from_text<Prompt>(R"({"session_id":"s","text":5})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 1 column 26");
    auto v = from_value<Prompt>(*parse(R"({"session_id":"s","text":5})"));
    ASSERT_FALSE(v);
    // A Value keeps no place in a text, so the error has to say that it has no position instead of
    // giving a made-up one.
    EXPECT_FALSE(v.error().has_position());
}

}  // namespace
}  // namespace kavrel::json
