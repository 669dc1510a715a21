// The test double's attach result as JavaScript gets it: exact bytes, absent event texts left
// out, the snapshot's members all written (its missing in-flight message as null), and events
// or snapshot left out when the result does not carry them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/js_text.h"
#include "codec/test_double.h"

namespace kavrel::client::codec {
namespace {

// Fills every list and leaves in_flight_assistant unset, which the goldens expect as null.
// kSnapshotHead and kSnapshotTail spell out the same values, so a change here must be made there
// too.
SpikeSnapshot snapshot() {
    SpikeSnapshot s;
    // 2^64 - 1: a double, JavaScript's number type, can't hold it exactly, so the digits come out
    // right only if the text is written from the integer.
    s.snapshot_seq = 18446744073709551615u;
    s.daemon_epoch = "ep-2";
    // The first text needs JSON escapes for its quotes and newline. The second holds an accented
    // letter, expected as its two raw UTF-8 bytes C3 A9 and not as an escape.
    s.committed_messages = {{"m1", "user", "say \"hi\"\n"}, {"m2", "assistant", "h\u00e9"}};
    s.running_tools = {{"t1", "bash", "running"}};
    s.pending_approvals = {{"r1", "rm -rf build", 7}};
    s.pending_steers = {{"st1", "faster", 8}};
    s.session_meta = {"busy", "mock-model", "off", "ask"};
    return s;
}

// The snapshot of snapshot() up to and after its in-flight message.
const std::string kSnapshotHead =
    R"({"gap":true,"current_epoch":"ep-2","snapshot":{"snapshot_seq":18446744073709551615,)"
    R"("daemon_epoch":"ep-2","committed_messages":[{"id":"m1","role":"user",)"
    R"("text":"say \"hi\"\n"},{"id":"m2","role":"assistant","text":"h)"
    "\xc3\xa9"
    R"("}],)";
// Starts right after the in-flight member and its comma. The three closing braces end
// session_meta, the snapshot and the whole result, so head, in-flight member and tail join into
// one complete text.
const std::string kSnapshotTail =
    R"("running_tools":[{"tool_call_id":"t1","name":"bash","status":"running"}],)"
    R"("pending_approvals":[{"request_id":"r1","command":"rm -rf build","seq":7}],)"
    R"("pending_steers":[{"steer_id":"st1","preview":"faster","seq":8}],)"
    R"("session_meta":{"status":"busy","model":"mock-model","thinking_level":"off",)"
    R"("permission_mode":"ask"}}})";

TEST(CodecTestDouble, AttachResultTexts) {
    // The six {} are, in order, delta, request_id, command, decision, steer_id and preview.
    BufferedEvent bare{3, "turn_started", {}, {}, {}, {}, {}, {}};
    BufferedEvent full{4, "x", "d", "r", "c", "allow", "s", "p"};
    SpikeSnapshot in_flight = snapshot();
    in_flight.in_flight_assistant = SpikeInFlight{"partial"};
    // Declared without an initialiser, so the 0 expected for snapshot_seq has to come from the
    // type itself.
    SpikeSnapshot empty;

    // golden owns its text because some rows build it at run time from head, member and tail; a
    // view of that temporary would dangle.
    struct Case {
        const char* why;
        SpikeAttachResponse attach;
        std::string golden;
    };
    // The vector type is spelled out so that events is present even when empty; a bare {} there
    // would mean absent and drop the member, as nullopt does in the last row.
    const std::vector<Case> cases = {
        {"resume: events in order, absent texts left out, no snapshot",
         {false, "ep-1", std::vector<BufferedEvent>{bare, full}, std::nullopt},
         R"({"gap":false,"current_epoch":"ep-1","events":[{"seq":3,"type":"turn_started"},)"
         R"({"seq":4,"type":"x","delta":"d","request_id":"r","command":"c","decision":"allow",)"
         R"("steer_id":"s","preview":"p"}]})"},
        {"resume with nothing new: an empty array, not left out",
         {false, "ep-1", std::vector<BufferedEvent>{}, std::nullopt},
         R"({"gap":false,"current_epoch":"ep-1","events":[]})"},
        {"one text of an event present in the middle",
         {false, "e",
          std::vector<BufferedEvent>{{9, "approval_resolved", {}, "r9", {}, "deny", {}, {}}},
          std::nullopt},
         R"({"gap":false,"current_epoch":"e","events":[{"seq":9,"type":"approval_resolved",)"
         R"("request_id":"r9","decision":"deny"}]})"},
        {"gap: every snapshot member written, no in-flight message as null, texts escaped",
         {true, "ep-2", std::nullopt, snapshot()},
         kSnapshotHead + R"("in_flight_assistant":null,)" + kSnapshotTail},
        {"gap with an in-flight message",
         {true, "ep-2", std::nullopt, in_flight},
         kSnapshotHead + R"("in_flight_assistant":{"text":"partial"},)" + kSnapshotTail},
        {"an empty snapshot still writes every member",
         {true, "", std::nullopt, empty},
         R"({"gap":true,"current_epoch":"","snapshot":{"snapshot_seq":0,"daemon_epoch":"",)"
         R"("committed_messages":[],"in_flight_assistant":null,"running_tools":[],)"
         R"("pending_approvals":[],"pending_steers":[],"session_meta":{"status":"",)"
         R"("model":"","thinking_level":"","permission_mode":""}}})"},
        {"neither events nor snapshot",
         {true, "e", std::nullopt, std::nullopt},
         R"({"gap":true,"current_epoch":"e"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(js_text(c.attach), c.golden) << c.why;
}

}  // namespace
}  // namespace kavrel::client::codec
