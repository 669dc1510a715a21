// The daemon-level messages: golden texts, the readers' edge cases and the version rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "rpc/rpc.h"
#include "support/golden.h"
#include "wire/control.h"

namespace kavrel::wire {
namespace {

using kavrel::testing::expect_golden;
using kavrel::testing::parse_json;

// The reader's verdict on params given as JSON text: "" when it reads.
template <class T>
std::string read_error(std::string_view params, T* out = nullptr) {
    // The text becomes a JSON value first, then the record's own reader walks that value. *out is
    // written only after a successful read, so on an error it keeps what the caller put there; the
    // tables below compare it only in rows whose expected error is empty.
    auto r = T::deserialize_object(parse_json(params));
    if (!r) return r.error().text();
    if (out) *out = *r;
    return "";
}

// The verdicts in this table hold only while PROTOCOL_VERSION is a 0.2 version. Moving that
// constant to another minor means going through the rows again, since "0.2.7" would then turn
// false.
TEST(VersionsCompatible, AgainstTheDaemonsVersion) {
    struct Case {
        std::string client;
        bool compatible;
    };
    // Only the first two dot-separated parts are parsed: "0.2.0-beta" passes because its suffix
    // sits in the third part, while "0.2-beta" fails because its minor is not a number. Either
    // part may have one leading plus and leading zeros, so "0.+2" and "00.02" both read as 0 and
    // 2. A blank, a minus, a second plus or an empty part makes the string unreadable, and that
    // counts as incompatible. The last major is one above the 64-bit maximum; wrapped to 0 it
    // would look like a compatible 0.2, so it has to be refused.
    const Case cases[] = {
        {"0.2.0", true},   {"0.2", true},     {"0.2.7", true},   {"0.2.0-beta", true},
        {"+0.2.1", true},  {"00.02", true},   {"0.+2", true},    {"0.3.0", false},
        {"1.2.0", false},  {"0", false},      {"0..2", false},   {"", false},
        {"v0.2.0", false}, {" 0.2.0", false}, {"0.2 ", false},   {"0.2-beta", false},
        {"-0.2", false},   {"++0.2", false},  {"+.2", false},    {"0.-2", false},
        {".2", false},     {"0.", false},     {"0.2x.1", false}, {"18446744073709551616.2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versions_compatible(c.client, PROTOCOL_VERSION), c.compatible)
            << '"' << c.client << '"';
    }
}

// Majors must be equal, and under major 0 the minors must be equal as well. What follows the minor
// has no say: "0.0" and "0.0.9" match.
TEST(VersionsCompatible, BetweenAnyTwo) {
    struct Case {
        std::string a, b;
        bool compatible;
    };
    // The pair "x" and "x" shows that equal text is not enough, since both sides have to parse
    // before anything is compared. The largest 64-bit major still parses, and as it is not 0, its
    // minors 0 and 7 may differ.
    const Case cases[] = {
        {"1.0.0", "1.9.3", true},  // from major 1 on the minor does not matter
        {"0.1.0", "0.2.0", false},
        {"1.0", "0.0", false},
        {"1.5", "2.5", false},
        {"0.0", "0.0.9", true},
        {"18446744073709551615.0", "18446744073709551615.7", true},
        {"0.2", "x", false},
        {"x", "x", false},
    };
    for (const Case& c : cases) {
        // Each pair is tried in both orders, since the answer must not depend on which version
        // comes first.
        EXPECT_EQ(versions_compatible(c.a, c.b), c.compatible) << c.a << " vs " << c.b;
        EXPECT_EQ(versions_compatible(c.b, c.a), c.compatible) << c.b << " vs " << c.a;
    }
}

// The parser gives both numbers or nothing. "1" yields nullopt, not major 1 with an assumed minor
// 0.
TEST(ParseVersionMajorMinor, Parts) {
    using MajorMinor = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::string text;
        MajorMinor expected;
    };
    const Case cases[] = {
        {"3.14.15.92", std::pair<std::uint64_t, std::uint64_t>{3, 14}},
        {"+7.08", std::pair<std::uint64_t, std::uint64_t>{7, 8}},
        {"18446744073709551615.0", std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, 0}},
        {"1.18446744073709551616", std::nullopt},
        {"1", std::nullopt},
        {"1.2\n", std::nullopt},
        {"١.٢", std::nullopt},  // digits of other scripts are not decimal digits here
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version_major_minor(c.text), c.expected) << c.text;
}

// These strings fix the names and the order of the members on the wire, so a renamed, moved or
// added member shows up here. The records are filled by position: a member inserted in the middle
// of a struct shifts the values after it.
TEST(ControlRecords, GoldenTexts) {
    // An unset client_scope is left out of the text, not written as null, although the reader
    // takes both forms.
    expect_golden(HandshakeRequest{"tok", "kavrel-desktop", "1.7.0", "0.2.0", std::nullopt},
                  R"({"token":"tok","client_name":"kavrel-desktop","client_version":"1.7.0",)"
                  R"("protocol_version":"0.2.0"})");
    expect_golden(HandshakeRequest{"tok", "ide", "2", "0.2", "remote"},
                  R"({"token":"tok","client_name":"ide","client_version":"2",)"
                  R"("protocol_version":"0.2","client_scope":"remote"})");
    // Every member always written, false and empty texts included.
    expect_golden(HandshakeResponse{},
                  R"({"daemon_epoch":"","daemon_version":"","protocol_version":"0.2.0",)"
                  R"("compatible":false,"engine_default":"","client_scope":""})");
    expect_golden(HandshakeResponse{"0192-epoch", "1.7.0", "0.2.0", true, "mock", "local"},
                  R"({"daemon_epoch":"0192-epoch","daemon_version":"1.7.0",)"
                  R"("protocol_version":"0.2.0","compatible":true,"engine_default":"mock",)"
                  R"("client_scope":"local"})");
    expect_golden(DaemonStatusResponse{},
                  R"({"daemon_epoch":"","pid":0,"active_turns":0,"pending_approvals":0,)"
                  R"("attached_clients":0,"session_count":0})");
    // The pid fits 32 bits; the counts may not.
    expect_golden(DaemonStatusResponse{"e", 4294967295u, 5000000000u, 2, 3, 18446744073709551615u},
                  R"({"daemon_epoch":"e","pid":4294967295,"active_turns":5000000000,)"
                  R"("pending_approvals":2,"attached_clients":3,)"
                  R"("session_count":18446744073709551615})");
    expect_golden(DrainAndRestartRequest{}, R"({"force":false})");
    expect_golden(DrainAndRestartRequest{true}, R"({"force":true})");
    expect_golden(DrainAndRestartResponse{},
                  R"({"drained":false,"active_turns":0,"pending_approvals":0,"daemon_epoch":""})");
    expect_golden(DrainAndRestartResponse{true, 1, 2, "e"},
                  R"({"drained":true,"active_turns":1,"pending_approvals":2,"daemon_epoch":"e"})");
    expect_golden(AttachRequest{"s1", std::nullopt, std::nullopt}, R"({"session_id":"s1"})");
    // Sequence numbers go out as whole 64-bit integers. Passed through a double, this one would
    // become 1.8446744073709552e+19, a form the reader refuses for after_seq.
    expect_golden(AttachRequest{"s1", "e1", 18446744073709551615u},
                  R"({"session_id":"s1","last_epoch":"e1","after_seq":18446744073709551615})");
    expect_golden(SessionsChangedNotification::added("s1"),
                  R"({"session_id":"s1","change":"added"})");
    // An empty session id is still written, unlike an unset optional member.
    expect_golden(SessionsChangedNotification::removed(""),
                  R"({"session_id":"","change":"removed"})");
}

// A record reaches the wire directly as text or by way of a JSON value, as the notification below
// does. Both routes must give the same members in the same order. A value type that sorted its
// keys would put active_turns ahead of daemon_epoch and fail here.
TEST(ControlRecords, SerializeValueKeepsTheOrder) {
    HandshakeResponse h{"e", "1.7.0", std::string(PROTOCOL_VERSION), false, "python", "remote"};
    EXPECT_EQ(json::to_text(h.serialize_value()), json::to_text(h));
    DaemonStatusResponse s{"e", 42, 1, 2, 3, 4};
    EXPECT_EQ(json::to_text(s.serialize_value()), json::to_text(s));
    DrainAndRestartResponse d{false, 1, 0, "e"};
    EXPECT_EQ(json::to_text(d.serialize_value()), json::to_text(d));
}

// The record supplies only the content of "params"; rpc_notification puts "jsonrpc" and "method"
// around it. There is no "id", which in JSON-RPC marks a message that gets no reply.
TEST(ControlRecords, SessionsChangedNotificationLine) {
    auto n = SessionsChangedNotification::removed("s9");
    std::string line;
    rpc::rpc_notification(std::string(SessionsChangedNotification::method), n.serialize_value())
        .serialize_text(line);
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","method":"kavrel/daemon/sessions_changed",)"
                    R"("params":{"session_id":"s9","change":"removed"}})");
}

// Params may be an object, read by name in any order with unknown members skipped, or an array,
// read by position in struct order. Only client_scope may be absent, so an array of four is
// enough.
TEST(HandshakeRequest, Reading) {
    const HandshakeRequest local{"t", "n", "v", "0.2.0", std::nullopt};
    struct Case {
        std::string params;
        std::string error;  // "" when it reads as `local` (or `remote`)
        bool remote = false;
    };
    // A short array is reported with the full count of 5 although 4 would do, while a long one
    // gets a different text. Values are not converted: the number 2 does not become the string
    // "2". The texts are compared whole because they are passed on to the client in the error
    // message.
    const Case cases[] = {
        {R"({"token":"t","client_name":"n","client_version":"v","protocol_version":"0.2.0"})", ""},
        // null means no scope, like a missing member.
        {R"({"token":"t","client_name":"n","client_version":"v","protocol_version":"0.2.0",)"
         R"("client_scope":null})",
         ""},
        {R"(["t","n","v","0.2.0"])", ""},
        {R"(["t","n","v","0.2.0",null])", ""},
        {R"(["t","n","v","0.2.0","remote"])", "", true},
        {R"({"protocol_version":"0.2.0","client_scope":"remote","token":"t","client_name":"n",)"
         R"("client_version":"v","extra":[1,{"x":null}]})",
         "", true},
        {R"(["t","n","v"])", "invalid length 3, expected struct HandshakeRequest with 5 elements"},
        {R"([])", "invalid length 0, expected struct HandshakeRequest with 5 elements"},
        {R"(["t","n","v","0.2.0","local",1])",
         "invalid length 6, expected fewer elements in array"},
        {R"({"client_name":"n","client_version":"v","protocol_version":"0.2.0"})",
         "missing field `token`"},
        {R"({"token":"t","client_name":"n","protocol_version":"0.2.0"})",
         "missing field `client_version`"},
        {R"({"token":"t","client_name":"n","client_version":"v","protocol_version":2})",
         "invalid type: integer `2`, expected a string"},
        {R"({"token":"t","client_name":"n","client_version":"v","protocol_version":"0.2.0",)"
         R"("client_scope":true})",
         "invalid type: boolean `true`, expected a string"},
        {"null", "invalid type: null, expected struct HandshakeRequest"},
        {R"("t")", "invalid type: string \"t\", expected struct HandshakeRequest"},
    };
    for (const Case& c : cases) {
        // A fresh record for each row keeps values read by one row from making the next one pass.
        HandshakeRequest got;
        EXPECT_EQ(read_error(c.params, &got), c.error) << c.params;
        if (c.error.empty()) {
            HandshakeRequest want = local;
            if (c.remote) want.client_scope = "remote";
            EXPECT_EQ(got, want) << c.params;
        }
    }
}

// The second argument of from_params turns the reader's text into the final message. It changes
// the wording only: the code is still invalid_params, and no data is attached.
TEST(HandshakeRequest, FailureReachesTheClientAsBadHandshake) {
    auto r = rpc::from_params<HandshakeRequest>(parse_json(R"(["t","n","v"])"),
                                                rpc::message::bad_handshake);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc::code::invalid_params);
    EXPECT_EQ(r.error().message,
              "bad handshake: invalid length 3, expected struct HandshakeRequest with 5 elements");
    EXPECT_FALSE(r.error().data);
}

// The strict reader reports what is wrong; the lenient one turns each of these failures into the
// default request. A malformed request therefore never forces a restart.
TEST(DrainAndRestartRequest, StrictAndLenientReading) {
    struct Case {
        std::string params;
        std::string error;  // of the strict reader
        // In rows with an error this is the lenient result alone, as the strict reader yields no
        // record there.
        bool force;         // of either reader
    };
    // Note [true,1]: its first element is a valid true, yet the lenient reader gives false,
    // because a failed read drops the whole record and keeps no part of it. Likewise 1 and "yes"
    // are not taken as true.
    const Case cases[] = {
        {R"({"force":true})", "", true},
        {R"({"force":false})", "", false},
        {R"({})", "", false},
        {R"([])", "", false},
        {R"([true])", "", true},
        {R"({"other":1})", "", false},
        {"null", "invalid type: null, expected struct DrainAndRestartRequest", false},
        {R"({"force":null})", "invalid type: null, expected a boolean", false},
        {R"([null])", "invalid type: null, expected a boolean", false},
        {R"({"force":"yes"})", "invalid type: string \"yes\", expected a boolean", false},
        {R"({"force":1})", "invalid type: integer `1`, expected a boolean", false},
        {R"([true,1])", "invalid length 2, expected fewer elements in array", false},
        {"7", "invalid type: integer `7`, expected struct DrainAndRestartRequest", false},
    };
    for (const Case& c : cases) {
        DrainAndRestartRequest got;
        EXPECT_EQ(read_error(c.params, &got), c.error) << c.params;
        if (c.error.empty()) {
            EXPECT_EQ(got.force, c.force) << c.params;
        }
        EXPECT_EQ(DrainAndRestartRequest::from_params_or_default(parse_json(c.params)).force,
                  c.force)
            << c.params;
    }
    // An absent "params" arrives as null.
    EXPECT_FALSE(DrainAndRestartRequest::from_params_or_default(json::Value()).force);
}

// Only session_id is required. In array form a null holds the place of a skipped member:
// ["s",null,7] sets after_seq to 7 and leaves last_epoch unset.
TEST(AttachRequest, Reading) {
    struct Case {
        std::string params;
        std::string error;
        // The default lets the failing rows leave this out; it is not compared there.
        AttachRequest want{};
    };
    // An after_seq of 0 is a real value and stays distinct from an absent one. For u64, -1 is an
    // integer out of range and so an "invalid value", while 2.0 is refused by type even though it
    // is whole. 2^64 no longer fits an integer, so the JSON parser has already made it a floating
    // point number and the error names that type.
    const Case cases[] = {
        {R"({"session_id":"s"})", "", {"s", std::nullopt, std::nullopt}},
        {R"({"session_id":"s","last_epoch":null,"after_seq":null})",
         "",
         {"s", std::nullopt, std::nullopt}},
        {R"({"session_id":"s","last_epoch":"e","after_seq":0})", "", {"s", "e", 0}},
        {R"(["s"])", "", {"s", std::nullopt, std::nullopt}},
        {R"(["s","e"])", "", {"s", "e", std::nullopt}},
        {R"(["s",null,7])", "", {"s", std::nullopt, 7}},
        {R"([])", "invalid length 0, expected struct AttachRequest with 3 elements"},
        {R"(["s","e",1,2])", "invalid length 4, expected fewer elements in array"},
        {R"({"last_epoch":"e"})", "missing field `session_id`"},
        {R"({"session_id":"s","after_seq":2.0})",
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"session_id":"s","after_seq":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","after_seq":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"session_id":"s","after_seq":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"session_id":"s","last_epoch":3})", "invalid type: integer `3`, expected a string"},
        {"null", "invalid type: null, expected struct AttachRequest"},
    };
    for (const Case& c : cases) {
        AttachRequest got;
        EXPECT_EQ(read_error(c.params, &got), c.error) << c.params;
        if (c.error.empty()) {
            EXPECT_EQ(got, c.want) << c.params;
        }
    }
}

// Here the record's own from_params adds the general "invalid params: " prefix, where the
// handshake has a message of its own. A default json::Value is null.
TEST(AttachRequest, FromParamsFailsWithInvalidParams) {
    auto r = AttachRequest::from_params(json::Value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc::code::invalid_params);
    EXPECT_EQ(r.error().message,
              "invalid params: invalid type: null, expected struct AttachRequest");
    EXPECT_FALSE(r.error().data);

    auto ok = AttachRequest::from_params(parse_json(R"({"session_id":"s","after_seq":3})"));
    ASSERT_TRUE(ok);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(*ok, (AttachRequest{"s", std::nullopt, 3}));
}

// The fourth member is derived from seq, 1700000000004 for seq 4, so nothing depends on the clock.
// Two calls with the same arguments give equal envelopes, which lets the test below rebuild the
// expected text.
EventEnvelope text_delta(std::uint64_t seq, std::string delta) {
    return {"s1", "e1", seq, 1700000000000 + seq, event::TextDelta{std::move(delta)}};
}

// Without a gap the response carries the events; with a gap it carries a snapshot and its sequence
// number instead. The members of the other shape stay nullopt and are not written.
TEST(AttachResponse, TheTwoShapes) {
    // A replay that has nothing to replay still names its (empty) list of events.
    AttachResponse nothing{false, "e1", std::nullopt, std::vector<EventEnvelope>{}, std::nullopt};
    expect_golden(nothing, R"({"gap":false,"current_epoch":"e1","events":[]})");
    // into_value is called on a copy, leaving the original as it was. Its result must give the
    // same text as writing the record directly.
    EXPECT_EQ(json::to_text(AttachResponse(nothing).into_value()),
              R"({"gap":false,"current_epoch":"e1","events":[]})");

    AttachResponse replay{false, "e1", std::nullopt,
                          std::vector<EventEnvelope>{text_delta(4, "a"), text_delta(5, "b")},
                          std::nullopt};
    // The expected text is joined from the envelopes' own texts, so this checks the wrapper, the
    // order and the comma, not the format of an envelope.
    std::string replay_text = R"({"gap":false,"current_epoch":"e1","events":[)" +
                              json::to_text(text_delta(4, "a")) + "," +
                              json::to_text(text_delta(5, "b")) + "]}";
    expect_golden(replay, replay_text);
    EXPECT_EQ(json::to_text(AttachResponse(replay).into_value()), replay_text);

    SessionStateSnapshot snapshot;
    snapshot.snapshot_seq = 17;
    snapshot.daemon_epoch = "e1";
    snapshot.session_meta.session_id = "s1";
    snapshot.session_meta.cwd = "/w";
    snapshot.session_meta.engine = "mock";
    // The 17 given here repeats the snapshot's own snapshot_seq; the response has a separate
    // member for it, so both are set.
    AttachResponse gap{true, "e1", 17, std::nullopt, snapshot};
    std::string gap_text = R"({"gap":true,"current_epoch":"e1","snapshot_seq":17,"snapshot":)" +
                           json::to_text(snapshot) + "}";
    expect_golden(gap, gap_text);
    EXPECT_EQ(json::to_text(AttachResponse(gap).into_value()), gap_text);

    // The bare minimum the reader takes.
    expect_golden(AttachResponse{true, "", std::nullopt, std::nullopt, std::nullopt},
                  R"({"gap":true,"current_epoch":""})");
}

}  // namespace
}  // namespace kavrel::wire
