// The ACP link to real worker processes: start and "initialize", the reply forms, what the
// output reader skips, the error-stream tail, worker exit, the environment, and that a worker
// leaves neither process nor descriptor behind.

#include "engine/acp/acp_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "session_bus/session_bus.h"
#include "support/environment.h"
#include "support/processes.h"
#include "worker_harness.h"

namespace kavrel::daemon::testing {
namespace {

using kavrel::testing::gone_and_reaped;

// Runs scripted worker processes against AcpWorker and checks both ends of the pipe. A test lists
// the worker's steps, f_.command makes a command of them, and f_.run drives a coroutine that
// starts the worker, calls it and compares the results. What the worker itself received or saw is
// read back afterwards from its log, found by its pid. Starting a worker already spends request id
// 1 on "initialize", so scripts must let that step pass first, and the first request of a test has
// id 2, a number several scripts write out by hand.
class AcpWorkerTest : public ::testing::Test {
  protected:
    // Secrets come from local.env alone.
    AcpWorkerTest() { env_.set("KAVREL_DISABLE_KEYCHAIN", "1"); }
    // Members are destroyed in reverse order, so f_ is torn down before env_. The constructor body
    // runs after both are built, so f_ is built before the variable is set.
    kavrel::testing::ScopedEnv env_;
    WorkerFixture f_;
};

// Starts a worker for tests that need a running one, turning a failed start into an exception;
// tests of the failure itself call AcpWorker::spawn and look at its result. The parameters are
// taken by value because a coroutine keeps its own copies across suspensions, while a reference to
// a caller's temporary could dangle.
asio::awaitable<std::shared_ptr<SpawnedWorker>> spawned(WorkerCommand cmd,
                                                        std::filesystem::path home,
                                                        bool spare = false) {
    auto worker = co_await AcpWorker::spawn(std::move(cmd), std::move(home), spare);
    // An ASSERT macro of gtest would not compile here: it uses a plain return, which a coroutine
    // may not contain, and this coroutine owes its caller a worker.
    if (!worker) throw std::runtime_error("spawn failed: " + worker.error().display());
    co_return std::move(*worker);
}

TEST_F(AcpWorkerTest, InitializeIsRequestOneWithItsParamsAndTheNextRequestIsTwo) {
    // The worker puts the id it received in place of $ID, so the reply {"n":2} shows the number as
    // the worker saw it, and the log below confirms it.
    WorkerCommand cmd =
        f_.command({"expect initialize", "reply {}", "expect probe", "reply {\"n\":$ID}"});
    // The coroutine reaches its captures through the closure, so the closure must live until the
    // coroutine has finished. As a temporary argument it lasts until run returns.
    f_.run([&]() -> asio::awaitable<void> {
        auto worker = co_await spawned(cmd, f_.home());
        auto reply = co_await worker->call("probe", json::Object());
        CO_ASSERT_TRUE(reply.ok());
        EXPECT_EQ(json::to_compact(*reply), "{\"n\":2}");
        std::vector<std::string> log = f_.log_of(co_await pid_of(*worker));
        CO_ASSERT_EQ(log.size(), 2u);
        // The text is compared as a whole, so key order and spacing count too: writing the same
        // members in another order fails here although the JSON would mean the same.
        EXPECT_EQ(log[0],
                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{"
                  "\"protocolVersion\":1,\"clientCapabilities\":{\"_meta\":{\"tolv/"
                  "capabilities\":{\"steer\":true,\"btw\":true}}}}}");
        EXPECT_EQ(log[1], "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"probe\",\"params\":{}}");
    });
}

// What the worker writes after receiving "probe" (id 2), and what the call then gives.
struct ReplyCase {
    const char* name;
    std::vector<std::string> lines;
    const char* result;  // compact JSON, or null when an error is expected
    // Looked at when result is null. Kind rpc means this exact error is expected; a default error,
    // which is of another kind, leads to the length check for the very long line.
    AcpError error;
};

TEST_F(AcpWorkerTest, ReplyForms) {
    // The brackets balance, so this is well-formed JSON nested 200 levels deep, unlike the garbage
    // lines it is sent with.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Code and message fall back separately. 4294967297 is 2^32 + 1, so its low 32 bits give 1,
    // while its message 7 is no text and becomes "ACP error"; code 1.5 becomes -32603. Where lines
    // must be skipped, the right reply comes last, so taking an earlier line for the answer would
    // change the result. {"method":7,"id":2} is such a trap: the id matches, but a method is
    // present. The expected U+FFFD text is split into two literals because a C++ \x escape would
    // swallow the following b as another hex digit.
    const std::vector<ReplyCase> cases = {
        {"empty error object",
         {R"({"jsonrpc":"2.0","id":2,"error":{}})"},
         nullptr,
         AcpError::rpc(-32603, "ACP error")},
        {"error with code and message",
         {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no such method"}})"},
         nullptr,
         AcpError::rpc(-32601, "no such method")},
        {"code beyond 32 bits keeps its low 32 bits",
         {R"({"id":2,"error":{"code":4294967297,"message":7}})"},
         nullptr,
         AcpError::rpc(1, "ACP error")},
        {"code that is no integer",
         {R"({"id":2,"error":{"code":1.5}})"},
         nullptr,
         AcpError::rpc(-32603, "ACP error")},
        {"no result is null", {R"({"jsonrpc":"2.0","id":2})"}, "null", {}},
        {"ids 2.0 and \"2\" are no reply to 2",
         {R"({"id":2.0,"result":"float"})", R"({"id":"2","result":"text"})",
          R"({"id":2,"result":"right"})"},
         "\"right\"",
         {}},
        {"blank, garbage and too deep lines change nothing",
         {"", "   ", "\\x0d", "not json at all", "{\"id\":2,", deep, "[1,2]", "42",
          R"({"method":7,"id":2})", R"({"id":2,"result":"right"})"},
         "\"right\"",
         {}},
        {"a reply to an id nobody waits for is ignored",
         {R"({"id":99,"result":"stray"})", R"({"id":2,"result":"right"})"},
         "\"right\"",
         {}},
        {"a line spanning many read buffers",
         {std::string(R"({"id":2,"result":")") + std::string(3 << 20, 'y') + "\"}"},
         nullptr,
         {}},
        {"invalid UTF-8 in a text becomes U+FFFD",
         {R"({"id":2,"result":"a\xffb"})"},
         "\"a\xEF\xBF\xBD"
         "b\"",
         {}},
        {"a carriage return before the line feed is dropped",
         {"{\"id\":2,\"result\":\"crlf\"}\\x0d"},
         "\"crlf\"",
         {}},
    };
    // A fresh worker for each case restarts the ids, so "probe" is request 2 every time, as the
    // prepared lines assume.
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = {"expect initialize", "reply {}", "expect probe"};
        // Escapes such as \x0d and \xff are still plain characters in these strings; the worker
        // turns them into bytes when it sends the line.
        for (const std::string& line : c.lines) steps.push_back("send " + line);
        WorkerCommand cmd = f_.command(steps);
        f_.run([&]() -> asio::awaitable<void> {
            auto worker = co_await spawned(cmd, f_.home());
            auto reply = co_await worker->call("probe", json::Object());
            if (c.result) {
                CO_ASSERT_OK(reply);
                EXPECT_EQ(json::to_compact(*reply), c.result);
            } else if (c.error.kind == AcpError::Kind::rpc) {
                CO_ASSERT_TRUE(!(reply.ok()));
                EXPECT_EQ(reply.error(), c.error);
            } else {
                CO_ASSERT_OK(reply);
                // 3 << 20 is 3145728, the number of y characters sent. Comparing lengths catches a
                // lost or doubled piece, and a failure prints two numbers instead of megabytes of
                // text.
                EXPECT_EQ(reply->as_string().size(), std::size_t(3 << 20));
            }
        });
    }
}

TEST_F(AcpWorkerTest, RepliesOutOfOrderReachTheirOwnWaiters) {
    // Both requests are read before anything is answered. "reply" then answers the latest one, id
    // 3, and the explicit send answers id 2 after it.
    WorkerCommand cmd =
        f_.command({"expect initialize", "reply {}", "expect first", "expect second",
                    "reply \"second\"", R"(send {"id":2,"result":"first"})"});
    f_.run([&]() -> asio::awaitable<void> {
        auto worker = co_await spawned(cmd, f_.home());
        // send_request returns once the request is sent and leaves the reply to be awaited later,
        // so two requests can be open together; call would wait for the first answer, which this
        // script holds back until it has read the second request.
        auto first = co_await worker->send_request("first", json::Value());
        auto second = co_await worker->send_request("second", json::Value());
        CO_ASSERT_TRUE(first.ok() && second.ok());
        // Awaited in the order of arrival. The answer to "first" may already be in before anybody
        // awaits it, so it has to be kept for its waiter.
        auto b = co_await second->reply();
        auto a = co_await first->reply();
        CO_ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->as_string(), "first");
        EXPECT_EQ(b->as_string(), "second");
    });
}

// A permission question needs a session to ask; any other request is refused at once, as
// JSON-RPC says, so that a standard agent asking for a file or a terminal is not left waiting.
TEST_F(AcpWorkerTest, OtherWorkerRequestsAreRefusedAndPermissionRequestsWaitForASession) {
    // The four messages are written before the first probe is answered, so they have been read by
    // the time that call returns. The second round trip lets the refusals reach the worker's log
    // before the log is read. The "session/update" line has no id: it is a notification and gets
    // no answer.
    WorkerCommand cmd = f_.command(
        {"expect initialize", "reply {}",
         R"(send {"jsonrpc":"2.0","id":0,"method":"fs/read_text_file","params":{}})",
         R"(send {"jsonrpc":"2.0","id":"t","method":"terminal/create"})",
         R"(send {"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{}})",
         R"(send {"jsonrpc":"2.0","method":"session/update","params":{}})", "expect probe",
         "reply 1", "expect probe", "reply 2"});
    f_.run([&]() -> asio::awaitable<void> {
        auto worker = co_await spawned(cmd, f_.home());
        EXPECT_TRUE((co_await worker->call("probe", json::Value())).ok());
        EXPECT_TRUE((co_await worker->call("probe", json::Value())).ok());
        std::vector<std::string> log = f_.log_of(co_await pid_of(*worker));
        // initialize, the two probes and the two refusals; the permission request unanswered.
        CO_ASSERT_EQ(log.size(), 5u);
        // The ids must come back in the form they were sent, 0 as a number and "t" as a string.
        // The lines are searched for, not indexed, so their place among the probes does not
        // matter.
        const std::vector<std::string> refusals = {
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})",
            R"({"jsonrpc":"2.0","id":"t","error":{"code":-32601,"message":"Method not found"}})",
        };
        for (const std::string& refusal : refusals) {
            EXPECT_NE(std::find(log.begin(), log.end(), refusal), log.end()) << refusal;
        }
        for (const std::string& line : log) {
            EXPECT_EQ(line.find("\"id\":\"p\""), std::string::npos) << line;
        }
    });
}

TEST_F(AcpWorkerTest, ErrorTailKeepsTheLast24Lines) {
    WorkerCommand cmd = f_.command({"stderr_lines 30", "expect initialize", "reply {}"});
    // Held outside the coroutine, so the tail outlives the worker, which goes with the first run.
    std::shared_ptr<StderrTail> tail;
    f_.run([&]() -> asio::awaitable<void> {
        auto worker = co_await spawned(cmd, f_.home());
        tail = worker->stderr_tail;
    });
    // The run ended, so the error reader has read the stream to its end.
    f_.run([&]() -> asio::awaitable<void> {
        std::vector<std::string> lines = co_await tail->lines();
        CO_ASSERT_EQ(lines.size(), 24u);
        EXPECT_EQ(lines.front(), "line 7");
        EXPECT_EQ(lines.back(), "line 30");
    });
}

TEST_F(AcpWorkerTest, StartFailures) {
    f_.run([&]() -> asio::awaitable<void> {
        WorkerCommand missing;
        missing.program = (f_.home() / "no-such-worker").string();
        auto r = co_await AcpWorker::spawn(missing, f_.home(), false);
        CO_ASSERT_TRUE(!(r.ok()));
        EXPECT_EQ(r.error(), AcpError::spawn(missing.program + ": No such file or directory"));

        // Exit before answering, after writing to the error stream: the tail explains it.
        WorkerCommand noisy = f_.command(
            {"stderr first", "stderr second", "stderr third", "expect initialize", "exit 1"});
        r = co_await AcpWorker::spawn(noisy, f_.home(), false);
        CO_ASSERT_TRUE(!(r.ok()));
        // With text in the tail, the cause is wrapped: program, cause in brackets, then the lines
        // joined by " | ". The two cases below write nothing to the error stream, and their errors
        // come through unwrapped, as plain closed and rpc errors.
        EXPECT_EQ(r.error().display(),
                  "failed to spawn the ACP worker: " + noisy.program +
                      " (ACP worker closed unexpectedly): first | second | third");

        WorkerCommand silent = f_.command({"expect initialize", "exit 1"});
        r = co_await AcpWorker::spawn(silent, f_.home(), false);
        CO_ASSERT_TRUE(!(r.ok()));
        EXPECT_EQ(r.error(), AcpError::closed());

        WorkerCommand refusing = f_.command(
            {"expect initialize", R"(send {"id":1,"error":{"code":-32000,"message":"no"}})"});
        r = co_await AcpWorker::spawn(refusing, f_.home(), false);
        CO_ASSERT_TRUE(!(r.ok()));
        EXPECT_EQ(r.error(), AcpError::rpc(-32000, "no"));
    });
}

// An agent that refuses to start often says why only after its error answer; the worker is
// ended after the grace period, not before it, so the reason still reaches the tail.
TEST_F(AcpWorkerTest, AReasonWrittenJustAfterAnErrorAnswerEndsInTheTail) {
    struct Case {
        std::vector<std::string> script;
        bool open_session;  // the refusal answers "session/new" rather than "initialize"
    };
    // $ID lets one line refuse either request: "initialize" has id 1, "session/new" a later one.
    const std::string refusal =
        R"(send {"jsonrpc":"2.0","id":$ID,"error":{"code":-32000,"message":"no"}})";
    const std::vector<Case> cases = {
        {{"expect initialize", refusal, "sleep 5", "stderr bad api key"}, false},
        {{"expect initialize", "reply {}", "expect session/new", refusal, "sleep 5",
          "stderr bad api key"},
         true},
    };
    for (const Case& c : cases) {
        WorkerCommand cmd = f_.command(c.script);
        f_.run([&]() -> asio::awaitable<void> {
            // Starts out as success, so a refusal that goes unreported fails the check below. It
            // also brings the two calls, whose results differ in type, to one form.
            Result<void, AcpError> outcome;
            if (!c.open_session) {
                auto r = co_await AcpWorker::spawn(cmd, f_.home(), false);
                if (!r) outcome = fail(std::move(r).error());
            } else {
                auto worker = co_await spawned(cmd, f_.home());
                wire::SessionMeta meta;
                meta.session_id = "s1";
                auto bus = SessionBus::create("epoch", std::move(meta), 2048, 8 << 20);
                // The move gives away the only reference this test holds, so the worker's end is
                // left to open_session.
                auto r = co_await AcpWorker::open_session(std::move(worker), "s1", "/tmp", bus,
                                                          std::nullopt, false);
                if (!r) outcome = fail(std::move(r).error());
            }
            CO_ASSERT_TRUE(!outcome.ok());
            // Both ways give the same text: a refused "session/new" is also reported as a failed
            // spawn, although the process had started and answered "initialize".
            EXPECT_EQ(outcome.error().display(), "failed to spawn the ACP worker: " + cmd.program +
                                                     " (ACP error (-32000): no): bad api key")
                << "open_session " << c.open_session;
        });
    }
}

TEST_F(AcpWorkerTest, ExitFailsPendingAndLaterRequestsWithClosed) {
    WorkerCommand cmd = f_.command({"expect initialize", "reply {}", "expect probe", "exit 0"});
    f_.run([&]() -> asio::awaitable<void> {
        auto worker = co_await spawned(cmd, f_.home());
        // The worker reads the request and exits without a reply, so the call is already waiting
        // when the stream ends.
        auto pending = co_await worker->call("probe", json::Value());
        CO_ASSERT_TRUE(!(pending.ok()));
        EXPECT_EQ(pending.error(), AcpError::closed());
        // Nobody is left to answer: at once, not never.
        auto later = co_await worker->call("probe", json::Value());
        CO_ASSERT_TRUE(!(later.ok()));
        // Either error will do, as the request may be turned down as closed or fail while being
        // written; what counts is that the call returns.
        EXPECT_TRUE(later.error() == AcpError::closed() ||
                    later.error().kind == AcpError::Kind::io);
        EXPECT_TRUE(worker->closed->load());
        // Asked with the same home the worker was started in, so a different home cannot be the
        // reason for the refusal.
        EXPECT_FALSE(worker->is_reusable(f_.home()));
    });
}

TEST_F(AcpWorkerTest, EnvironmentOfAWorker) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a worker starts.
    std::ofstream(f_.home() / "local.env") << "FROM_LOCAL=local\nOVERRIDDEN=local\n";
    env_.set("KAVREL_WARM_STANDBY", "1");  // the daemon's own, never passed on
    // The variables are logged before "initialize" is read, so they take up the first six lines of
    // the log, in the order named here.
    const std::vector<std::string> steps = {
        "log_env KAVREL_HOME TOLV_HOME FROM_LOCAL OVERRIDDEN TWICE KAVREL_WARM_STANDBY",
        "expect initialize", "reply {}"};
    WorkerCommand cmd = f_.command(steps);
    // The command's own variables win over local.env, and of two entries with the same name the
    // later one wins: OVERRIDDEN ends as "command", TWICE as "second".
    cmd.env.push_back({"OVERRIDDEN", "command"});
    cmd.env.push_back({"TWICE", "first"});
    cmd.env.push_back({"TWICE", "second"});
    f_.run([&]() -> asio::awaitable<void> {
        const std::string home = f_.home().string();
        auto worker = co_await spawned(cmd, f_.home());
        std::vector<std::string> expected = {
            "env KAVREL_HOME=" + home, "env TOLV_HOME=" + home, "env FROM_LOCAL=local",
            "env OVERRIDDEN=command",  "env TWICE=second",      "env KAVREL_WARM_STANDBY unset"};
        std::vector<std::string> log = f_.log_of(co_await pid_of(*worker));
        // Cuts off the requests logged after the six variables. A log that is too short is padded
        // with empty strings and so still fails the comparison.
        log.resize(expected.size());
        EXPECT_EQ(log, expected);

        auto spare = co_await spawned(cmd, f_.home(), true);
        log = f_.log_of(co_await pid_of(*spare));
        CO_ASSERT_TRUE(log.size() >= expected.size());
        // The sixth line, hence index 5 and the size check before it. The first worker saw this
        // variable unset although the test's own environment has it; a spare gets it.
        EXPECT_EQ(log[5], "env KAVREL_WARM_STANDBY=1");
    });
}

TEST_F(AcpWorkerTest, NoProcessNorDescriptorOutlivesAWorker) {
    // Counted before a worker starts, as the figure to return to at the end.
    const std::size_t before = kavrel::testing::open_descriptors(::getpid()).size();
    std::vector<int> pids;
    // "hold" keeps the process running, so it does not end by itself and the daemon's side has to
    // end it. The three workers below cover the three ways out: dropped, shut down, and exited on
    // its own.
    WorkerCommand lives = f_.command({"expect initialize", "reply {}", "hold"});
    WorkerCommand dies = f_.command({"expect initialize", "reply {}", "expect probe", "exit 3"});
    f_.run([&]() -> asio::awaitable<void> {
        {
            auto dropped = co_await spawned(lives, f_.home());  // killed as it goes
            pids.push_back(co_await pid_of(*dropped));
        }
        auto shut = co_await spawned(lives, f_.home());
        pids.push_back(co_await pid_of(*shut));
        co_await shut->shutdown();
        // Checked right after the await, because shutdown must not return before the process is
        // gone. The dropped worker is checked after the run, since a destructor cannot await.
        EXPECT_TRUE(gone_and_reaped(pids.back()));
        auto died = co_await spawned(dies, f_.home());
        pids.push_back(co_await pid_of(*died));
        EXPECT_FALSE((co_await died->call("probe", json::Value())).ok());
    });
    for (int pid : pids) EXPECT_TRUE(gone_and_reaped(pid)) << pid;
    // Must follow the run: until the coroutine ends, shut and died still refer to their workers
    // and whatever those hold.
    EXPECT_EQ(kavrel::testing::open_descriptors(::getpid()).size(), before);
}

TEST_F(AcpWorkerTest, AFloodingWorkerDoesNotStallAnother) {
    // "initialize" is answered before the flood starts, as the start would otherwise not complete.
    WorkerCommand flood = f_.command({"expect initialize", "reply {}", "flood"});
    WorkerCommand calm = f_.command({"expect initialize", "reply {}", "expect probe",
                                     "reply \"calm\"", "expect probe", "reply \"still calm\""});
    f_.run([&]() -> asio::awaitable<void> {
        // This reference lasts to the end of the coroutine, so the flood runs alongside both calls
        // to the quiet worker.
        auto noisy = co_await spawned(flood, f_.home());
        auto quiet = co_await spawned(calm, f_.home());
        auto a = co_await quiet->call("probe", json::Value());
        auto b = co_await quiet->call("probe", json::Value());
        CO_ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(b->as_string(), "still calm");
        // The flood goes on while the other worker is served; the noisy one still answers too.
        EXPECT_FALSE(noisy->closed->load());
    });
}

}  // namespace
}  // namespace kavrel::daemon::testing
