// The limits of remote clients, and concurrent requests of one connection.

#include <gtest/gtest.h>

#include "admission_harness.h"
#include "transport/dispatch.h"

namespace kavrel::daemon::testing {
namespace {

// Sends JSON-RPC requests through the admission harness and compares the error codes, error texts
// and results that come back. The remote tests start from a connection that has already shaken
// hands with remote scope, and call methods on scripted sessions that record each operation
// reaching them. A refusal by the limit therefore shows twice: as code -32060 in the reply and as
// an empty record. Requests that pass the limit go on to the dispatcher, whose own errors must
// come back unchanged. The concurrency test instead holds one prompt at a gate while later
// requests on the same connection finish.
constexpr std::string_view kForbiddenAlwaysApprove =
    "{\"code\":-32060,\"message\":\"a remote client may not turn on always-approve (the daemon's "
    "[daemon] remote_always_approve is off)\",\"data\":{\"reason\":\"remote_client_forbidden\"}}";

class RemoteTest : public AdmissionFixture {
  protected:
    // The scripted sessions are put in place before the handshake, so the connection works with
    // them from its first request. The handshake argument is raw JSON text with a leading comma, a
    // further member after those already written.
    void SetUp() override {
        sessions = use_sessions();
        handshake(",\"client_scope\":\"remote\"");
    }
    // Kept by the fixture so that a test can change the approvals and clear the recorded calls
    // after the handshake.
    std::shared_ptr<ScriptedSessions> sessions;
};

TEST_F(RemoteTest, OnlyTheSeventeenMethodsPass) {
    const char* allowed[] = {
        "kavrel/daemon/status",
        "kavrel/daemon/attach",
        "kavrel/daemon/detach",
        "kavrel/session/list",
        "kavrel/session/load",
        "kavrel/session/create",
        "kavrel/session/prompt",
        "kavrel/session/cancel",
        "kavrel/session/steer",
        "kavrel/session/btw",
        "kavrel/session/btw_cancel",
        "kavrel/session/history",
        "kavrel/session/history_page",
        "kavrel/session/set_model",
        "kavrel/session/set_thinking_level",
        "kavrel/session/set_permission_mode",
        "kavrel/approval/respond",
    };
    // Only -32060 counts as a failure here, so a method may succeed or fail on its empty params.
    for (const char* method : allowed) {
        // {} reads badly for most of them: the dispatcher's answer, never the limit's.
        EXPECT_NE(error_code(call(method, "{}")), -32060) << method;
    }
    // Some allowed calls above may have reached a session operation. Without this clear, the zero
    // count at the end would include them.
    sessions->calls.clear();
    // Besides real methods, the list holds an unknown name and a known one in other capitals. Both
    // must get the limit's error and not an unknown-method error, which pins a case-sensitive list
    // of what is allowed, judged before the method is looked up.
    const char* refused[] = {
        "kavrel/daemon/drain_and_restart", "kavrel/session/close",
        "kavrel/session/delete",           "kavrel/session/compact",
        "kavrel/session/context",          "kavrel/workspace/list",
        "kavrel/workspace/trust_set",      "kavrel/config/get",
        "kavrel/config/secret_set",        "kavrel/handoff/open",
        "kavrel/no/such/method",           "kavrel/daemon/STATUS",
    };
    for (const char* method : refused) {
        json::Value reply = call(method, "{}");
        // to_text adds the quotes and escapes around the message, so the expected text has none of
        // its own there.
        EXPECT_EQ(error_text(reply),
                  "{\"code\":-32060,\"message\":" +
                      json::to_text("a remote client may not call " + std::string(method)) +
                      ",\"data\":{\"reason\":\"remote_client_forbidden\"}}");
    }
    EXPECT_EQ(sessions->recorded().size(), 0u);  // none of them reached a session operation
}

TEST_F(RemoteTest, AlwaysApproveIsRefusedInEveryParamsForm) {
    struct Case {
        const char* method;
        const char* params;
        // Holds only while the setting is off; with it on, the same row must pass.
        bool refused;
        const char* why;
    };
    // In array params the mode is found by position: fourth for create, third for load. Capitals
    // and surrounding blanks do not hide it: " Always-Approve\n" counts as always-approve, while
    // "always-approves" is a different word and passes.
    const Case cases[] = {
        {"kavrel/session/create", "{\"cwd\":\"/w\",\"permission_mode\":\"always-approve\"}", true,
         "object form"},
        {"kavrel/session/create", "[\"/w\",null,null,\"always-approve\"]", true, "array form"},
        {"kavrel/session/create", "[\"/w\",\"s\",\"mock\",\" Always-Approve\\n\"]", true,
         "array form, capitals and blanks"},
        {"kavrel/session/create", "{\"cwd\":\"/w\",\"permission_mode\":\"ask\"}", false, "ask"},
        {"kavrel/session/create", "{\"cwd\":\"/w\"}", false, "no mode"},
        {"kavrel/session/create", "{\"cwd\":\"/w\",\"permission_mode\":\"always-approves\"}", false,
         "another word"},
        {"kavrel/session/load", "{\"session_id\":\"s\",\"permission_mode\":\"ALWAYS-APPROVE\"}",
         true, "load, object form"},
        {"kavrel/session/load", "[\"s\",\"/w\",\"always-approve\"]", true, "load, array form"},
        {"kavrel/session/load", "[\"s\",\"/w\",\"auto\"]", false, "load, auto"},
        {"kavrel/session/set_permission_mode",
         "{\"session_id\":\"s\",\"mode\":\"Always-Approve \"}", true, "capitals and a blank"},
        {"kavrel/session/set_permission_mode", "{\"session_id\":\"s\",\"mode\":\"ask\"}", false,
         "ask always passes"},
    };
    // The file is rewritten while the connection from SetUp stays open, so a change of the setting
    // must take effect without a new handshake. Of the 22 calls, the six refused rows fail in the
    // first round only.
    for (bool setting_on : {false, true}) {
        write_agent_toml(setting_on ? "[daemon]\nremote_always_approve = true\n"
                                    : "[daemon]\nremote_always_approve = false\n");
        for (const Case& c : cases) {
            // Cleared for each row, so that a passing call must account for exactly one recorded
            // operation.
            sessions->calls.clear();
            json::Value reply = call(c.method, c.params);
            if (c.refused && !setting_on) {
                EXPECT_EQ(error_text(reply), kForbiddenAlwaysApprove) << c.why;
                EXPECT_TRUE(sessions->recorded().empty()) << c.why;
            } else {
                EXPECT_EQ(error_text(reply), "") << c.why << " setting " << setting_on;
                EXPECT_EQ(sessions->recorded().size(), 1u) << c.why;
            }
        }
    }
}

TEST_F(RemoteTest, ParamsTheDispatcherRefusesAreLeftToIt) {
    struct Case {
        const char* method;
        const char* params;
        const char* message_prefix;
    };
    // Each row gets -32602 although two of them name always-approve: params that cannot be read
    // are reported as such, and the limit does not answer first.
    const Case cases[] = {
        // A mode of another kind is not a mode; the reader refuses the params.
        {"kavrel/session/create", "{\"cwd\":\"/w\",\"permission_mode\":7}", "invalid params: "},
        // The array form of set_permission_mode never reaches the session service.
        {"kavrel/session/set_permission_mode", "[\"s\",\"always-approve\"]",
         "missing string parameter 'session_id'"},
        {"kavrel/session/create", "{\"cwd\":1,\"permission_mode\":\"always-approve\"}",
         "invalid params: "},
    };
    for (const Case& c : cases) {
        json::Value reply = call(c.method, c.params);
        EXPECT_EQ(error_code(reply), -32602) << c.params;
        // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(error_message(reply).rfind(c.message_prefix, 0), 0u) << error_message(reply);
    }
    EXPECT_TRUE(sessions->recorded().empty());
}

TEST_F(RemoteTest, AMissingAgentTomlKeepsAlwaysApproveOff) {
    EXPECT_EQ(error_text(call("kavrel/session/set_permission_mode",
                              "{\"session_id\":\"s\",\"mode\":\"always-approve\"}")),
              kForbiddenAlwaysApprove);
    // The table header is never closed, so the file does not parse. An unreadable file must refuse
    // just as a missing one does.
    write_agent_toml("[daemon\nbroken");
    EXPECT_EQ(error_text(call("kavrel/session/set_permission_mode",
                              "{\"session_id\":\"s\",\"mode\":\"always-approve\"}")),
              kForbiddenAlwaysApprove);
}

// A decision may name an option by its id or by its kind: "always" and "allow_always" both hit the
// second option of perm-1 and are refused. The project trust question is refused for whatever
// answer, even "cancelled", because the approval's kind decides there.
TEST_F(RemoteTest, ApprovalAnswersAreJudgedByTheOptionTheyName) {
    wire::PendingApproval tool;
    tool.request_id = "perm-1";
    tool.session_id = "s";
    tool.options = {{"once", "Allow once", "allow_once"},
                    {"always", "Always allow", "allow_always"},
                    {"no", "Reject", "reject_once"}};
    wire::PendingApproval trust;
    trust.request_id = "trust-1";
    trust.kind = wire::ApprovalKind::project_trust;
    trust.options = {{"trust-project", "Trust", "allow_once"}};
    // Its options list stays empty, so the judgement has to come from the options inside the raw
    // payload. The id p-bare appears twice there, first without a kind and then as allow_always;
    // the first one decides.
    wire::PendingApproval from_payload;
    from_payload.request_id = "perm-2";
    from_payload.payload = *json::from_text<json::Value>(
        "{\"options\":[{\"optionId\":\"p-always\",\"kind\":\"allow_always\"},"
        "{\"optionId\":\"p-bare\"},{\"optionId\":\"p-bare\",\"kind\":\"allow_always\"}]}");

    struct Case {
        const char* request_id;
        const char* decision;
        const char* refusal;  // nullptr: passes to the dispatcher
    };
    const Case cases[] = {
        {"perm-1", "once", nullptr},
        {"perm-1", "no", nullptr},
        {"perm-1", "always", "a remote client may not choose an allow-always option"},
        {"perm-1", "allow_always", "a remote client may not choose an allow-always option"},
        {"perm-1", "allow_once", nullptr},
        {"trust-1", "trust-project", "a remote client may not answer the project trust question"},
        {"trust-1", "cancelled", "a remote client may not answer the project trust question"},
        {"perm-2", "p-always", "a remote client may not choose an allow-always option"},
        {"perm-2", "p-bare", nullptr},          // the first match has no kind
        {"perm-404", "allow_always", nullptr},  // no such approval: the dispatcher answers
    };
    for (const Case& c : cases) {
        // Set afresh for each row, so no row depends on what an earlier answer did to the
        // approvals.
        sessions->approvals["s"] = {{"perm-1", tool}, {"trust-1", trust}, {"perm-2", from_payload}};
        sessions->calls.clear();
        std::string params = std::string("{\"session_id\":\"s\",\"request_id\":\"") + c.request_id +
                             "\",\"decision\":\"" + c.decision + "\"}";
        json::Value reply = call("kavrel/approval/respond", params);
        if (c.refusal) {
            EXPECT_EQ(error_text(reply),
                      "{\"code\":-32060,\"message\":\"" + std::string(c.refusal) +
                          "\",\"data\":{\"reason\":\"remote_client_forbidden\"}}")
                << c.request_id << " " << c.decision;
            EXPECT_TRUE(sessions->recorded().empty());
        } else {
            EXPECT_EQ(error_text(reply), "") << c.request_id << " " << c.decision;
            EXPECT_EQ(sessions->recorded().size(), 1u);
        }
    }
    // Array params reach the same judgement.
    sessions->approvals["s"] = {{"perm-1", tool}};
    EXPECT_EQ(error_code(call("kavrel/approval/respond", "[\"s\",\"perm-1\",\"always\"]")), -32060);
    // An unknown session is the dispatcher's to report.
    EXPECT_EQ(error_text(call("kavrel/approval/respond",
                              "{\"session_id\":\"nobody\",\"request_id\":\"perm-1\",\"decision\":"
                              "\"always\"}")),
              "{\"code\":-32020,\"message\":\"unknown session: nobody\"}");
}

TEST_F(RemoteTest, ALocalConnectionIsUnlimitedUntilItTurnsRemote) {
    // A local connection gets everything, the same request refused once it turned remote.
    connection = share_connection(new_connection_record(false));
    // Without a client_scope the new connection counts as local. It replaces the one SetUp had
    // already turned remote.
    handshake();
    EXPECT_EQ(error_code(call("kavrel/session/close", "{\"session_id\":\"s\"}")), 0);
    // A second handshake on the same connection changes its scope, and the limit applies from the
    // next request on.
    handshake(",\"client_scope\":\"remote\"");
    EXPECT_EQ(error_code(call("kavrel/session/close", "{\"session_id\":\"s\"}")), -32060);
}

using ConcurrencyTest = AdmissionFixture;

TEST_F(ConcurrencyTest, RepliesLeaveInCompletionOrderEachWithItsId) {
    auto sessions = use_sessions();
    // The test keeps the sending half, and the scripted prompt waits on the other. The gate must
    // be in place before the prompt is sent, or the prompt could finish at once.
    auto [open, gate] = runtime::OneShot<std::monostate>::make();
    sessions->prompt_gate = std::move(gate);
    handshake();

    // Sent without waiting for a reply, since none can come before the gate opens further down.
    ASSERT_TRUE(
        send("{\"jsonrpc\":\"2.0\",\"id\":\"prompt\",\"method\":\"kavrel/session/prompt\","
             "\"params\":{\"session_id\":\"s\",\"text\":\"hi\"}}"));
    for (int id = 10; id < 13; ++id) {
        ASSERT_TRUE(send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                         ",\"method\":\"kavrel/session/set_model\",\"params\":{\"session_id\":"
                         "\"s\",\"model\":\"m" +
                         std::to_string(id) + "\"}}"));
    }
    // The prompt is still waiting, so these replies are the three later requests.
    std::map<std::string, std::string> answered;
    // The three replies may come in any order, so they are gathered by id. The key is the id's
    // JSON text: 10 gives 10, while the prompt's id would keep its quotes and spoil the comparison
    // if its reply came early.
    for (int i = 0; i < 3; ++i) {
        json::Value reply = next_message();
        answered[json::to_text(*reply.find("id"))] = result_text(reply);
    }
    EXPECT_EQ(answered, (std::map<std::string, std::string>{
                            {"10", "{\"session_id\":\"s\",\"model\":\"m10\"}"},
                            {"11", "{\"session_id\":\"s\",\"model\":\"m11\"}"},
                            {"12", "{\"session_id\":\"s\",\"model\":\"m12\"}"},
                        }));
    // Only now can the prompt finish, so the request sent first is answered last, with its string
    // id intact.
    ASSERT_TRUE(open.send(std::monostate{}));
    json::Value prompt = next_message();
    EXPECT_EQ(json::to_text(prompt),
              "{\"jsonrpc\":\"2.0\",\"id\":\"prompt\",\"result\":{\"session_id\":\"s\","
              "\"stop_reason\":\"end_turn\"}}");
}

}  // namespace
}  // namespace kavrel::daemon::testing
