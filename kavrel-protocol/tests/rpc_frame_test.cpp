/*
 * Builds the same JSON-RPC messages in two ways and compares the bytes: the frame writers put a
 * line together straight from their arguments, while the message records are filled first and then
 * serialized. One sample record reaches the writers as a record, as a json::Value or as finished
 * JSON text, and the record side takes a value, so these inputs must all meet in one text. The
 * other tests check that the writers append to a string that already holds something, and that the
 * position reported for a notification's params is one a caller can cut or splice at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rpc/frame.h"

namespace kavrel::rpc {
namespace {

struct Probe {
    std::string text;
    std::optional<std::int64_t> number;
    std::vector<std::string> tags;
};

constexpr auto describe_json(json::Of<Probe>) {
    using R = Probe;
    return json::record<R>("Probe",                             //
                           json::member("text", &R::text),      //
                           json::member("number", &R::number),  //
                           json::member("tags", &R::tags));
}

// The text carries what a JSON writer has to escape or pass through: a line feed, quotes, a
// backslash, a two-byte UTF-8 character and a control character. The number is negative and the
// last tag is empty.
const Probe kProbe{"line\nfeed, \"quoted\", \\, \xc3\xa9, \x01", -5, {"a", ""}};

// Reads the id from its JSON spelling, so 1e3 or a long integer keeps its digits. The result is
// dereferenced unchecked: the text must be valid JSON.
RequestId written(std::string_view id) {
    return *json::from_text<RequestId>(id);
}

template <class Record>
std::string record_text(const Record& record) {
    // serialize_text appends, so it has to start from an empty string here.
    std::string out;
    record.serialize_text(out);
    return out;
}

// The writer's bytes are the message records' own, whatever the params, result or id are
// written from.
TEST(RpcFrame, WritesWhatTheMessageRecordsWrite) {
    const json::Value value = json::to_value(kProbe);
    const std::string text = json::to_text(kProbe);
    struct Case {
        const char* why;
        std::string frame;
        std::string record;
    };
    // The integer 18446744073709551617 is 2^64 + 1, which no 64-bit type holds, so this id comes
    // out right only if its text is carried along.
    const Case cases[] = {
        {"notification, params from a record", notification_text("kavrel/daemon/event", kProbe),
         record_text(rpc_notification("kavrel/daemon/event", value))},
        {"notification, params from a value", notification_text("action", value),
         record_text(rpc_notification("action", value))},
        {"notification, params from text", notification_text("m", JsonText{text}),
         record_text(rpc_notification("m", value))},
        {"notification, null params are written", notification_text("m", json::Value()),
         record_text(rpc_notification("m", json::Value()))},
        {"notification, a method that needs escaping", notification_text("a\"b\\c\n", value),
         record_text(rpc_notification("a\"b\\c\n", value))},
        {"result from a record", result_text(written("7"), kProbe),
         record_text(rpc_success_response(written("7"), value))},
        {"result from a value", result_text(written("\"a\""), value),
         record_text(rpc_success_response(written("\"a\""), value))},
        {"result from text", result_text(written("[1,{\"b\":null}]"), JsonText{text}),
         record_text(rpc_success_response(written("[1,{\"b\":null}]"), value))},
        {"a null result is written", result_text(written("0"), json::Value()),
         record_text(rpc_success_response(written("0"), json::Value()))},
        {"an id beyond 64 bits as written", result_text(written("18446744073709551617"), value),
         record_text(rpc_success_response(written("18446744073709551617"), value))},
        {"an id in exponent form as written", result_text(written("1e3"), value),
         record_text(rpc_success_response(written("1e3"), value))},
        {"an id with escapes and spaces",
         result_text(written("{ \"k\" : \"\\u00e9\\\"\" }"), value),
         record_text(rpc_success_response(written("{ \"k\" : \"\\u00e9\\\"\" }"), value))},
        {"this side's own id", result_text(-3, value),
         record_text(rpc_success_response(RequestId(-3), value))},
        {"error without data", error_text(written("2"), method_not_found("x")),
         record_text(rpc_error_response(written("2"), method_not_found("x")))},
        {"error with data, null id", error_text(RequestId(), untrusted_project_error("/w/p")),
         record_text(rpc_error_response(RequestId(), untrusted_project_error("/w/p")))},
        {"error of a message with escapes", error_text(written("1.5"), internal_error("a\nb\"")),
         record_text(rpc_error_response(written("1.5"), internal_error("a\nb\"")))},
        {"request, params from a record", request_text(9, "kavrel/session/attach", kProbe),
         record_text(RpcRequest{"2.0", RequestId(9), "kavrel/session/attach", value})},
        {"request, params from text", request_text(0, "session/prompt", JsonText{text}),
         record_text(RpcRequest{"2.0", RequestId(0), "session/prompt", value})},
        {"request, the lowest id and null params",
         request_text(std::numeric_limits<std::int64_t>::min(), "m", json::Value()),
         record_text(RpcRequest{"2.0", RequestId(std::numeric_limits<std::int64_t>::min()), "m",
                                json::Value()})},
        {"request, the highest id",
         request_text(std::numeric_limits<std::int64_t>::max(), "m", value),
         record_text(
             RpcRequest{"2.0", RequestId(std::numeric_limits<std::int64_t>::max()), "m", value})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.frame, c.record) << c.why;
        // A frame is sent as one line, so the line feeds in the probe, the method and the error
        // message must come out escaped; a raw one would cut the frame in two.
        EXPECT_EQ(c.frame.find('\n'), std::string::npos) << c.why;
    }
    // A literal pins the form itself, since two writers that agree could still agree on wrong
    // bytes.
    EXPECT_EQ(notification_text("m", json::Value()),
              R"({"jsonrpc":"2.0","method":"m","params":null})");
}

// Each writer appends to what the text holds, with the same bytes as its text of its own.
TEST(RpcFrame, AppendsToWhatIsThere) {
    // Text is already there, so a writer that cleared the string or assigned to it would fail.
    const std::string prefix = "held:";
    std::string out = prefix;
    write_result(out, written("4"), kProbe);
    EXPECT_EQ(out, prefix + result_text(written("4"), kProbe));
    out = prefix;
    write_error(out, written("4"), invalid_params("x"));
    EXPECT_EQ(out, prefix + error_text(written("4"), invalid_params("x")));
    out = prefix;
    write_request(out, 4, "m", kProbe);
    EXPECT_EQ(out, prefix + request_text(4, "m", kProbe));
    out = prefix;
    (void)write_notification(out, "m", kProbe);
    EXPECT_EQ(out, prefix + notification_text("m", kProbe));
}

// A caller that keeps a notification's text reads its params back from where the writer says,
// and a caller that writes the params itself frames them with the head and the end.
TEST(RpcFrame, SaysWhereTheParamsBegin) {
    struct Case {
        const char* method;
        const char* params;
    };
    // A method with characters to escape takes more bytes in the frame than in memory, so the
    // position must count written bytes: a"b\c has five characters and is written with seven.
    const Case cases[] = {
        {"kavrel/daemon/event", R"({"session_id":"s","seq":1})"},
        {"action", "null"},
        {"a\"b\\c", "[]"},
        {"", "{}"},
    };
    for (const Case& c : cases) {
        const std::string prefix = "held:";
        std::string out = prefix;
        const std::size_t at = write_notification(out, c.method, JsonText{c.params});
        // The position counts from the start of the whole string, prefix included. For action the
        // head is 44 bytes and the prefix 5, so it is 49; the string is 54 long, and less 49 and
        // the one-byte end, 4 bytes remain: null.
        EXPECT_EQ(out.substr(at, out.size() - at - frame_end.size()), c.params) << c.method;
        EXPECT_EQ(out.substr(prefix.size()), notification_text(c.method, JsonText{c.params}));

        std::string framed = prefix;
        append_notification_head(framed, c.method);
        EXPECT_EQ(framed.size(), at) << c.method;
        framed += c.params;
        framed += frame_end;
        EXPECT_EQ(framed, out) << c.method;
    }
    // Starting from an empty string, the position equals the length of the head, which depends on
    // the method alone.
    std::string event;
    EXPECT_EQ(write_notification(event, "kavrel/daemon/event", json::Value()),
              notification_params_offset("kavrel/daemon/event"));
    std::string action;
    EXPECT_EQ(write_notification(action, "action", json::Value()),
              notification_params_offset("action"));
}

}  // namespace
}  // namespace kavrel::rpc
