// The workspace and hand-off arms, and the JSON-RPC form of workspace errors.

#include <gtest/gtest.h>

#include "admission_harness.h"
#include "transport/request_errors.h"
#include "workspace/service.h"

namespace kavrel::daemon::testing {
namespace {

using namespace std::chrono_literals;

// Sends the workspace and hand-off methods through the dispatcher against a scripted service, then
// checks the error mapping on its own. For each test the fixture installs the service and
// completes the handshake. A test may script an error or a throw, sends a request, and compares
// the reply and the recorded calls as text, so JSON member order counts too. The two
// WorkspaceErrorToRpc tests need no fixture: they call workspace_error_to_rpc and duration_text
// directly.
class WorkspaceArmsTest : public AdmissionFixture {
  protected:
    void SetUp() override {
        workspaces = use_workspaces();
        handshake();
    }
    // The tests script outcomes and read recorded calls through this pointer. It is a reference of
    // the fixture's own, so resetting state->workspaces does not clear it.
    std::shared_ptr<ScriptedWorkspaces> workspaces;
};

// One accepted request per row, checked from both ends: what the service was asked and what the
// client gets back. Both are needed, since an ignored member often leaves the result unchanged, as
// in the two git_diff rows.
TEST_F(WorkspaceArmsTest, ArmsReadTheirMembersAndShapeTheAnswer) {
    struct Case {
        const char* method;
        const char* params;
        // The one line the service should record. A "-" marks an optional string that was not
        // given, and path lists stand in brackets.
        const char* call;
        const char* result;
    };
    // Optional members of the wrong kind are dropped, not refused: "staged":"true" is a string and
    // reads as unstaged, "branch":5 becomes "-", and the 2 in ["a",2,"b"] is skipped to give
    // [a,b]. Defaults show as well: list_files without a limit asks for 500, and a hand-off
    // without a target goes to ide. stage ignores "files", while unstage accepts it, but only if
    // "paths" is absent: with "paths":"a" and "files":["b"] it passes an empty list.
    const Case cases[] = {
        {"kavrel/workspace/list", "null", "list",
         "{\"workspaces\":[{\"path\":\"/w\",\"trusted\":true,\"registered_at_ms\":7}]}"},
        {"kavrel/workspace/register", "{\"path\":\"/p\"}", "register /p",
         "{\"path\":\"/p\",\"trusted\":false,\"registered_at_ms\":9}"},
        {"kavrel/workspace/remove", "{\"path\":\"/p\"}", "remove /p", "{\"removed\":true}"},
        {"kavrel/workspace/trust_status", "{\"path\":\"./p/\"}", "trust_status ./p/",
         "{\"path\":\"./p/\",\"trusted\":false}"},
        {"kavrel/workspace/trust_set", "{\"path\":\"/p\",\"trusted\":true}", "trust_set /p true",
         "{\"path\":\"/p\",\"trusted\":true}"},
        {"kavrel/workspace/git_status", "{\"path\":\"/p\"}", "git_status /p",
         "{\"branch\":\"main\",\"staged\":[\"a\"],\"modified\":[],\"untracked\":[]}"},
        {"kavrel/workspace/git_diff", "{\"path\":\"/p\",\"staged\":true}", "git_diff /p staged",
         "{\"diff\":\"diff text\"}"},
        {"kavrel/workspace/git_diff", "{\"path\":\"/p\",\"staged\":\"true\"}",
         "git_diff /p unstaged", "{\"diff\":\"diff text\"}"},
        {"kavrel/workspace/list_files", "{\"path\":\"/p\"}", "list_files /p - 500",
         "{\"files\":[\"src/a.cpp\"]}"},
        {"kavrel/workspace/list_files", "{\"path\":\"/p\",\"query\":\"a\",\"limit\":3}",
         "list_files /p a 3", "{\"files\":[\"src/a.cpp\"]}"},
        {"kavrel/workspace/stage", "{\"path\":\"/p\",\"paths\":[\"a\",2,\"b\"]}", "stage /p [a,b]",
         "{\"staged\":true}"},
        {"kavrel/workspace/stage", "{\"path\":\"/p\",\"files\":[\"a\"]}", "stage /p []",
         "{\"staged\":true}"},
        {"kavrel/workspace/unstage", "{\"path\":\"/p\",\"files\":[\"a\"]}", "unstage /p [a]",
         "{\"unstaged\":true}"},
        {"kavrel/workspace/unstage", "{\"path\":\"/p\",\"paths\":\"a\",\"files\":[\"b\"]}",
         "unstage /p []", "{\"unstaged\":true}"},
        {"kavrel/workspace/commit", "{\"path\":\"/p\",\"message\":\"m\"}", "commit /p m",
         "{\"output\":\"committed\"}"},
        {"kavrel/workspace/revert",
         "{\"path\":\"/p\",\"files\":[\"x\"],\"include_untracked\":true}",
         "revert /p [x] untracked", "{\"reverted\":true}"},
        {"kavrel/workspace/push", "{\"path\":\"/p\",\"remote\":\"origin\",\"branch\":5}",
         "push /p origin -", "{\"output\":\"pushed\"}"},
        {"kavrel/workspace/create_pr",
         "{\"path\":\"/p\",\"title\":\"T\",\"body\":\"B\",\"draft\":true}", "create_pr /p T draft",
         "{\"output\":\"opened\"}"},
        {"kavrel/workspace/worktree_list", "{\"path\":\"/p\"}", "worktree_list /p",
         "{\"worktrees\":[]}"},
        {"kavrel/workspace/worktree_create",
         "{\"path\":\"/p\",\"worktree_path\":\"/p2\",\"branch\":\"b\"}", "worktree_create /p /p2 b",
         "{\"path\":\"/p2\",\"branch\":\"b\",\"is_main\":false}"},
        {"kavrel/workspace/worktree_remove", "{\"path\":\"/p\",\"worktree_path\":\"/p2\"}",
         "worktree_remove /p /p2", "{\"removed\":true}"},
        {"kavrel/workspace/worktree_remove",
         "{\"path\":\"/p\",\"worktree_path\":\"/p2\",\"force\":true}",
         "worktree_remove /p /p2 force", "{\"removed\":true}"},
        {"kavrel/workspace/worktree_merge", "{\"path\":\"/p\",\"branch\":\"b\"}",
         "worktree_merge /p b", "{\"output\":\"merged\"}"},
        {"kavrel/handoff/open", "{\"path\":\"/p\"}", "handoff /p ide", "{\"opened\":true}"},
        {"kavrel/handoff/open", "{\"path\":\"/p\",\"target\":\"terminal\"}", "handoff /p terminal",
         "{\"opened\":true}"},
    };
    for (const Case& c : cases) {
        // All rows share one service, so without this the second row would find two recorded calls
        // and fail.
        workspaces->calls.clear();
        json::Value reply = call(c.method, c.params);
        EXPECT_EQ(result_text(reply), c.result) << c.method << " " << error_text(reply);
        // Comparing the whole list also catches a second, unexpected call to the service.
        EXPECT_EQ(workspaces->recorded(), (std::vector<std::string>{c.call})) << c.method;
    }
}

// Required members are strict where optional ones are lenient: "trusted":"yes" is refused here,
// not read as false.
TEST_F(WorkspaceArmsTest, RequiredMembersAreReadInOrder) {
    struct Case {
        const char* method;
        const char* params;
        const char* message;
    };
    // The worktree_merge row shows the order. Its params are an array, so neither "path" nor
    // "branch" can be found by name, and the error names "path", the first one read.
    const Case cases[] = {
        {"kavrel/workspace/register", "{}", "missing string parameter 'path'"},
        {"kavrel/workspace/trust_set", "{\"path\":\"/p\",\"trusted\":\"yes\"}",
         "missing boolean 'trusted'"},
        {"kavrel/workspace/trust_set", "{\"trusted\":true}", "missing string parameter 'path'"},
        {"kavrel/workspace/commit", "{\"path\":\"/p\"}", "missing string parameter 'message'"},
        {"kavrel/workspace/worktree_create", "{\"path\":\"/p\",\"branch\":\"b\"}",
         "missing string parameter 'worktree_path'"},
        {"kavrel/workspace/worktree_merge", "[\"/p\",\"b\"]", "missing string parameter 'path'"},
    };
    for (const Case& c : cases) {
        // The expected text closes right after the message, so a reply with an added data member
        // would fail.
        EXPECT_EQ(error_text(call(c.method, c.params)),
                  "{\"code\":-32602,\"message\":\"" + std::string(c.message) + "\"}")
            << c.method;
    }
    // Nothing was cleared between the rows, so this covers them all: each refusal came before the
    // service was called.
    EXPECT_TRUE(workspaces->recorded().empty());
    // Record readers refuse with their own text.
    json::Value reply = call("kavrel/workspace/list_files", "{\"limit\":3}");
    EXPECT_EQ(error_code(reply), -32602);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message is the reader's own wording and is left open.
    EXPECT_EQ(error_message(reply).rfind("invalid params: ", 0), 0u) << error_message(reply);
}

TEST_F(WorkspaceArmsTest, OperationErrorsGoThroughTheWorkspaceMapping) {
    // The scripted error stays set until it is replaced, so each assignment decides the calls that
    // follow it.
    workspaces->error = WorkspaceError::not_trusted("/p");
    EXPECT_EQ(error_text(call("kavrel/workspace/git_status", "{\"path\":\"/p\"}")),
              "{\"code\":-32010,\"message\":\"Project is not trusted for git/worktree operations: "
              "/p\",\"data\":{\"reason\":\"untrusted_project\"}}");
    workspaces->error = WorkspaceError::timed_out(60s);
    EXPECT_EQ(error_text(call("kavrel/workspace/push", "{\"path\":\"/p\"}")),
              "{\"code\":-32603,\"message\":\"git command timed out after 60s\",\"data\":{"
              "\"reason\":\"git_timeout\"}}");
}

TEST_F(WorkspaceArmsTest, HandoffErrorsPassUnchangedAndACrashIsInternal) {
    // Hand-off errors are already in RPC form. The text is scripted here, so the test proves that
    // it passes through untouched, not that the target was checked.
    workspaces->handoff_error = rpc::rpc_error(-32602, "unsupported IDE handoff target: vim");
    EXPECT_EQ(error_text(call("kavrel/handoff/open", "{\"path\":\"/p\",\"target\":\"vim\"}")),
              "{\"code\":-32602,\"message\":\"unsupported IDE handoff target: vim\"}");
    // Cleared so that the next failure can come only from the throw.
    workspaces->handoff_error.reset();
    workspaces->handoff_throws = true;
    json::Value reply = call("kavrel/handoff/open", "{\"path\":\"/p\"}");
    EXPECT_EQ(error_code(reply), -32603);
    EXPECT_NE(error_message(reply).find("launcher crashed"), std::string::npos);
    // The exception's text reaches the client in the message alone, with no machine-readable
    // reason beside it.
    EXPECT_FALSE(reply.find("error")->find("data"));
}

TEST_F(WorkspaceArmsTest, WithoutAWorkspaceServiceTheMethodsAreUnavailable) {
    // Dropped after the handshake, so the connection is admitted and only the service is absent.
    // Hand-off depends on the same service and gives the same message.
    state->workspaces.reset();
    EXPECT_EQ(error_text(call("kavrel/workspace/list", "null")),
              "{\"code\":-32603,\"message\":\"workspace service not available\"}");
    EXPECT_EQ(error_text(call("kavrel/handoff/open", "{\"path\":\"/p\"}")),
              "{\"code\":-32603,\"message\":\"workspace service not available\"}");
}

TEST(WorkspaceErrorToRpc, EveryVariantHasItsForm) {
    struct Case {
        WorkspaceError error;
        const char* rpc;
    };
    // Errors the caller can correct, a missing path or a bad argument, become -32602 with their
    // text unprefixed. Git, I/O and JSON failures become -32603 behind a prefix that names the
    // source. Only the untrusted project and the timeout carry a data.reason that a client can
    // test without parsing the message.
    const Case cases[] = {
        {WorkspaceError::not_trusted("/p"),
         "{\"code\":-32010,\"message\":\"Project is not trusted for git/worktree operations: /p\","
         "\"data\":{\"reason\":\"untrusted_project\"}}"},
        {WorkspaceError::path_missing("/gone"), "{\"code\":-32602,\"message\":\"/gone\"}"},
        {WorkspaceError::invalid_argument("branch name must not start with '-'"),
         "{\"code\":-32602,\"message\":\"branch name must not start with '-'\"}"},
        {WorkspaceError::timed_out(1500ms),
         "{\"code\":-32603,\"message\":\"git command timed out after 1.5s\",\"data\":{\"reason\":"
         "\"git_timeout\"}}"},
        {WorkspaceError::git_failed("fatal: not a git repository"),
         "{\"code\":-32603,\"message\":\"git command failed: fatal: not a git repository\"}"},
        {WorkspaceError::io("Permission denied"),
         "{\"code\":-32603,\"message\":\"I/O error: Permission denied\"}"},
        {WorkspaceError::json("expected value"),
         "{\"code\":-32603,\"message\":\"JSON error: expected value\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_text(workspace_error_to_rpc(c.error)), c.rpc);
    }
}

TEST(WorkspaceErrorToRpc, DurationsAreWrittenInSecondsOrMilliseconds) {
    struct Case {
        std::chrono::milliseconds duration;
        const char* text;
    };
    // From 1000 ms up the text is in seconds, below that in milliseconds. The fraction keeps its
    // leading zeros and loses its trailing ones: 1001 ms gives 1.001s, 1250 ms gives 1.25s, and
    // 1000 ms gives 1s with no decimal point. Zero falls on the millisecond side as 0ms.
    const Case cases[] = {{60s, "60s"},   {1500ms, "1.5s"}, {1250ms, "1.25s"}, {1001ms, "1.001s"},
                          {1000ms, "1s"}, {250ms, "250ms"}, {0ms, "0ms"}};
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.duration), c.text);
}

}  // namespace
}  // namespace kavrel::daemon::testing
