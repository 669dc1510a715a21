// The status reply's two ways, for every request id as a client writes it and for each kind of
// client: the reply the reader writes straight from the status record
// (arms::daemon_status_reply) and the one made of the arm's result value (arms::daemon_status,
// then written as the peer writes a reply) are the same bytes, and so is what the connection
// sends.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission_harness.h"
#include "engine/mock/mock_engine.h"
#include "request_ids.h"
#include "rpc/rpc.h"
#include "session/registry_access.h"
#include "session_bus/session_bus.h"
#include "transport/dispatch.h"
#include "transport/dispatch_arms.h"
#include "wire/methods.h"

namespace kavrel::daemon::testing {
namespace {

namespace ev = wire::event;

// How the connection serves a client's status: by the scope its handshake asked for, and by
// whether the registry could be counted at once.
struct Scope {
    const char* name;
    std::string_view handshake_member;
    bool registry_held;  // held while the status is read, let go after
};

const Scope kScopes[] = {
    {"local client, answered in the reader's turn", "", false},
    {"local client while the registry is held, counted off the reader", "", true},
    {"remote client, answered by a request task", ",\"client_scope\":\"remote\"", false},
};

// One per id in turn, of several lengths and with escapes: a record kept from one reply to the
// next must not carry a longer epoch's bytes into a shorter one.
const char* const kEpochs[] = {
    "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
    "e\"p\\och\n\x01\u00e9",
    "",
    "tab\tand/slash and a longer tail than the first",
    "x",
};

class StatusReplyPaths : public AdmissionFixture {
  protected:
    // A status with no two counts alike, so that a count written in another's place shows:
    // one busy session, one with two approvals pending, one idle, and four turns of closed
    // sessions still ending.
    void SetUp() override {
        state->pid = 4242;
        state->attached_clients = 7;
        state->ending_turns->store(4);
        std::shared_ptr<SessionBus> busy = add_session("s-busy");
        wire::SessionEventKind turn = ev::SessionStatusChanged{wire::SessionStatus::busy};
        (void)runtime.run(busy->publish(std::move(turn)));
        std::shared_ptr<SessionBus> asks = add_session("s-asks");
        approvals.push_back(runtime.run(ask(asks, "r-1")));
        approvals.push_back(runtime.run(ask(asks, "r-2")));
        (void)add_session("s-idle");
        ASSERT_EQ(try_count_activity(*state), (SessionActivity{5, 2, 3}));
    }

    // A connection of its own for each scope, since one that went remote stays remote.
    void open_connection(const Scope& scope) {
        connection = share_connection(new_connection_record(false));
        handshake(scope.handshake_member);
    }

    // What the connection sends for the request.
    std::string served(const Scope& scope, std::string_view request) {
        std::optional<runtime::Guarded<SessionMap>::Lock> held;
        if (scope.registry_held) {
            held = state->sessions.try_lock();
            if (!held) throw std::runtime_error("the registry is not free");
        }
        EXPECT_TRUE(send(request));
        held.reset();
        return next_text();
    }

    // The reader's way: the reply written from the record, against a count taken now.
    std::string reader_reply(rpc::RequestId id) {
        std::optional<SessionActivity> activity = try_count_activity(*state);
        if (!activity) throw std::runtime_error("the registry is not free");
        return arms::daemon_status_reply(id, *state, *activity);
    }

    // The value's way: the arm's result, written into a reply as the peer writes one.
    std::string value_reply(const rpc::RequestId& id) {
        AppCall call;
        call.method = std::string(wire::method::daemon_status);
        call.state = state;
        call.connection = connection;
        call.outgoing = outgoing;
        DispatchResult result = runtime.run(arms::daemon_status(call));
        return rpc::reply_text(id, result);
    }

  private:
    std::shared_ptr<SessionBus> add_session(std::string id) {
        wire::SessionMeta meta;
        meta.session_id = id;
        meta.cwd = "/w";
        meta.engine = "mock";
        std::shared_ptr<SessionBus> bus =
            SessionBus::create(state->daemon_epoch, meta, 64, 1 << 20);
        auto sessions = state->sessions.try_lock();
        if (!sessions) throw std::runtime_error("the registry is not free");
        (*sessions)->emplace(std::move(id), SessionHandle{MockEngine::create(bus), bus});
        return bus;
    }

    static asio::awaitable<ApprovalWait> ask(std::shared_ptr<SessionBus> bus, std::string id) {
        std::vector<wire::ApprovalOption> options;
        options.push_back(wire::ApprovalOption{"allow", "Allow", "allow_once"});
        co_return co_await bus->request_approval(std::move(id), "bash", "runs ls",
                                                 json::Value("payload"),
                                                 wire::ApprovalKind::tool_call, std::move(options));
    }

    std::vector<ApprovalWait> approvals;  // pending for as long as the test runs
};

// Nothing in a status moves here: no task runs beside the test, and the counts, the epoch and
// the connections counted change only where the test sets them, so each way reads the same
// status and the bytes are compared whole.
TEST_F(StatusReplyPaths, EveryWayWritesTheSameBytesForEveryIdAndScope) {
    for (const Scope& scope : kScopes) {
        SCOPED_TRACE(scope.name);
        open_connection(scope);
        for (std::size_t i = 0; i < kavrel::testing::kWrittenIds.size(); ++i) {
            const kavrel::testing::WrittenId& id = kavrel::testing::kWrittenIds[i];
            SCOPED_TRACE("id " + id.written);
            state->daemon_epoch = kEpochs[i % std::size(kEpochs)];
            const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + id.written +
                                        ",\"method\":\"" +
                                        std::string(wire::method::daemon_status) + "\"}";
            auto parsed = rpc::RpcRequest::parse_text(request);
            ASSERT_TRUE(parsed) << parsed.error().text();

            const std::string sent = served(scope, request);
            EXPECT_TRUE(kavrel::testing::replies_with_id(sent, id.echoed)) << sent;
            EXPECT_EQ(sent, reader_reply(parsed->id));
            EXPECT_EQ(sent, value_reply(parsed->id));
        }
    }
}

}  // namespace
}  // namespace kavrel::daemon::testing
