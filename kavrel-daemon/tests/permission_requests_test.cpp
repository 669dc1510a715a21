// A worker's permission request: the approval it becomes, the outcome each decision selects,
// and the answer line a real worker process reads.

#include "engine/acp/permission_requests.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "bus_events.h"
#include "engine/acp/acp_worker.h"
#include "json/writer.h"
#include "worker_bus_probe.h"
#include "worker_harness.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using testing::parse_json;

// Offers only the two "once" kinds, so a decision of "allow_always" has nothing to match here. The
// text must start with "{" directly followed by the "options" key:
// ApprovalFieldsAndTheSelectedAnswer cuts off that first character and splices the rest onto other
// fields.
const char* kAllowReject = R"({"options":[
    {"optionId":"allow-once","name":"Allow","kind":"allow_once"},
    {"optionId":"reject-once","name":"Reject","kind":"reject_once"}]})";

// The rows expect a fixed order of rules: "cancelled" wins outright, then an exact optionId match,
// then a match by kind. "allow" looks for allow_once only, and allow_always for allow_always only,
// so a grant is never widened or narrowed. Other words count as a refusal and take a reject option
// of either kind. Where nothing fits, the outcome is cancelled.
TEST(PermissionOutcome, DecisionSelectsAnOption) {
    struct Case {
        const char* name;
        const char* params;
        // Either an optionId from the request or a kind word. For example "whatever" is neither,
        // so it is handled as a refusal: reject_once is looked for first and "ro" is chosen,
        // although the reject_always option "ra" stands earlier in the list.
        const char* decision;
        const char* outcome;
    };
    const char* kCancelled = R"({"outcome":"cancelled"})";
    const Case cases[] = {
        {"an option id", kAllowReject, "allow-once",
         R"({"outcome":"selected","optionId":"allow-once"})"},
        {"allow means allow_once", kAllowReject, "allow",
         R"({"outcome":"selected","optionId":"allow-once"})"},
        {"an unknown word is a refusal", kAllowReject, "nope",
         R"({"outcome":"selected","optionId":"reject-once"})"},
        {"allow_always never falls back to once", kAllowReject, "allow_always", kCancelled},
        {"cancelled even when an option has that id",
         R"({"options":[{"optionId":"cancelled","kind":"allow_once"}]})", "cancelled", kCancelled},
        {"an id beats the kind rules",
         R"({"options":[{"optionId":"allow_once","kind":"reject_once"},{"optionId":"a","kind":"allow_once"}]})",
         "allow_once", R"({"outcome":"selected","optionId":"allow_once"})"},
        {"allow_always by kind", R"({"options":[{"optionId":"aa","kind":"allow_always"}]})",
         "allow_always", R"({"outcome":"selected","optionId":"aa"})"},
        {"allow does not take allow_always",
         R"({"options":[{"optionId":"aa","kind":"allow_always"}]})", "allow", kCancelled},
        {"reject_once falls back to reject_always",
         R"({"options":[{"optionId":"ra","kind":"reject_always"}]})", "reject_once",
         R"({"outcome":"selected","optionId":"ra"})"},
        {"reject_always falls back to reject_once",
         R"({"options":[{"optionId":"ro","kind":"reject_once"}]})", "reject_always",
         R"({"outcome":"selected","optionId":"ro"})"},
        {"the kind order wins over list order",
         R"({"options":[{"optionId":"ra","kind":"reject_always"},{"optionId":"ro","kind":"reject_once"}]})",
         "whatever", R"({"outcome":"selected","optionId":"ro"})"},
        {"an option without a text id is passed over",
         R"({"options":[{"optionId":7,"kind":"reject_once"},{"optionId":"ro2","kind":"reject_once"}]})",
         "reject_once", R"({"outcome":"selected","optionId":"ro2"})"},
        {"an option without kind is chosen by id only", R"({"options":[{"optionId":"x"}]})",
         "reject_once", kCancelled},
        {"no options", R"({"toolCall":{"title":"t"}})", "allow", kCancelled},
        {"options not an array", R"({"options":{"optionId":"a"}})", "a", kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares serialized text, so key order and spacing count: "outcome" has to be written
        // before "optionId".
        EXPECT_EQ(json::to_compact(select_permission_outcome(c.decision, parse_json(c.params))),
                  c.outcome);
    }
}

// Entries without an optionId are dropped, while a name or kind that is missing or not text gets a
// default. In the first row four entries therefore give three options, and the numeric name of "c"
// becomes "c".
TEST(PermissionOptions, OptionsAndKind) {
    struct Case {
        const char* name;
        const char* params;
        // Expected true when an option id is exactly trust-project or dont-trust-project, or when
        // toolCallId begins with "trust-". The bare prefix "trust-" is enough, but "trust" without
        // the hyphen is not, and "Trust-x" fails on its capital letter.
        bool project_trust;
        // Expected in request order, each as id, name, kind. Empty when the request has no options
        // or the params are not an object.
        std::vector<wire::ApprovalOption> options;
    };
    const Case cases[] = {
        {"names default to ids, kinds to empty",
         R"({"options":[{"optionId":"a","name":"A","kind":"allow_once"},{"optionId":"b"},{"name":"no id"},{"optionId":"c","name":3,"kind":4}]})",
         false,
         {{"a", "A", "allow_once"}, {"b", "b", ""}, {"c", "c", ""}}},
        {"trust-project option",
         R"({"options":[{"optionId":"trust-project"}]})",
         true,
         {{"trust-project", "trust-project", ""}}},
        {"dont-trust-project option",
         R"({"options":[{"optionId":"dont-trust-project"}]})",
         true,
         {{"dont-trust-project", "dont-trust-project", ""}}},
        {"letter case matters",
         R"({"options":[{"optionId":"Trust-Project"}],"toolCall":{"toolCallId":"Trust-x"}})",
         false,
         {{"Trust-Project", "Trust-Project", ""}}},
        {"tool call id trust-", R"({"toolCall":{"toolCallId":"trust-"}})", true, {}},
        {"tool call id trust-abc", R"({"toolCall":{"toolCallId":"trust-abc"}})", true, {}},
        {"tool call id trust", R"({"toolCall":{"toolCallId":"trust"}})", false, {}},
        {"tool call id not a text", R"({"toolCall":{"toolCallId":5}})", false, {}},
        {"params not an object", R"(null)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PermissionOptions parsed = parse_permission_options(parse_json(c.params));
        EXPECT_EQ(parsed.project_trust, c.project_trust);
        EXPECT_EQ(parsed.options, c.options);
    }
}

// The answer task against a real worker process, whose log shows the line it read.
class PermissionAnswer : public ::testing::Test {
  protected:
    struct Outcome {
        wire::PendingApproval approval;
        std::vector<std::string> worker_read;  // lines after "initialize"
    };

    // Starts the task for a request with `id` and `params`, lets `decide` settle it on the bus,
    // waits for the task's end and returns the approval and what the worker read.
    Outcome answer(const std::string& id, const std::string& params,
                   std::function<asio::awaitable<void>(SessionBus&, std::string)> decide) {
        Outcome out;
        // The script answers "initialize" and "done" and has no step for the permission answer,
        // which appears in the log between those two.
        WorkerCommand cmd =
            f_.command({"expect initialize", "reply {}", "expect done", "reply {}"});
        // Filled by reference inside the coroutine and needed after it, because the log is looked
        // up by process id.
        int pid = 0;
        f_.run([&]() -> asio::awaitable<void> {
            auto spawned = co_await AcpWorker::spawn(cmd, f_.home(), false);
            // The usual gtest ASSERT macros contain a plain return, which a coroutine may not
            // have, hence the CO_ASSERT forms.
            CO_ASSERT_OK(spawned);
            testing::BusProbe probe;
            std::shared_ptr<AcpWorker> worker =
                co_await AcpWorker::bind(std::move(*spawned), "s1", probe.bus, true);
            pid = co_await testing::pid_of(*worker);
            // Attach before the request is registered, since the first event received below is
            // taken to be the ApprovalRequested one.
            BusAttachment attached = co_await probe.bus->attach(std::nullopt, std::nullopt);

            auto channel = runtime::OneShot<bool>::make();
            runtime::OneShot<bool>::Receiver done_rx = std::move(channel.second);
            // co_spawn calls this when the task finishes, whether normally or by an exception. The
            // exception itself is ignored, so the wait below ends in both cases and the worker's
            // log has to show whether an answer was written.
            auto on_end = [tx = std::move(channel.first)](std::exception_ptr) mutable {
                tx.send(true);
            };
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            json::Value request = parse_json(params);
            // Registering reads the request before it is moved into the task. The returned wait
            // ties the task to this one approval.
            ApprovalWait wait = co_await register_permission_request(*worker, request);
            asio::co_spawn(executor,
                           answer_permission_request_task(worker, parse_json(id),
                                                          std::move(request), std::move(wait)),
                           std::move(on_end));

            auto requested = co_await attached.events.recv();
            CO_ASSERT_TRUE(requested.ok());
            // Kept in a named local because the event pointer taken next points into it.
            const wire::SessionEventKind got = testing::event_of(*requested);
            const auto* event = std::get_if<wire::event::ApprovalRequested>(&got);
            CO_ASSERT_TRUE(event != nullptr);
            out.approval = event->approval;
            // The request id is passed by value, so the approval in out stays whole for the checks
            // made after the run.
            co_await decide(*probe.bus, out.approval.request_id);
            (void)co_await done_rx.recv();
            // The worker reads its input in order: once "done" is answered, it has read the answer.
            auto reply = co_await worker->call("done", json::Object());
            CO_ASSERT_OK(reply);
        });
        std::vector<std::string> log = f_.log_of(pid);
        // Drops "initialize" at the front and "done" at the back: a log of initialize, answer,
        // done leaves just the answer. Each step checks for emptiness, as a short log may run out
        // after the first.
        if (!log.empty()) log.erase(log.begin());
        if (!log.empty()) log.pop_back();
        out.worker_read = std::move(log);
        return out;
    }

    // The lambda is no coroutine itself. It hands a copy of d to resolve, whose by-value
    // parameters live in the coroutine frame, so nothing depends on the lambda's capture while the
    // call is suspended.
    static std::function<asio::awaitable<void>(SessionBus&, std::string)> decide(std::string d) {
        return [d](SessionBus& bus, std::string request_id) -> asio::awaitable<void> {
            return resolve(bus, std::move(request_id), d);
        };
    }
    static asio::awaitable<void> resolve(SessionBus& bus, std::string request_id,
                                         std::string decision) {
        // A true result means the bus accepted the decision for this request id.
        EXPECT_TRUE(co_await bus.resolve_approval(std::move(request_id), std::move(decision)));
    }

    // gtest builds a new fixture object for each test, so the tests do not share this one.
    testing::WorkerFixture f_;
};

TEST_F(PermissionAnswer, ApprovalFieldsAndTheSelectedAnswer) {
    const std::string params =
        R"({"sessionId":"w1","toolCall":{"toolCallId":"c1","title":"Write a.txt","rawInput":{"path":"a.txt"}},)" +
        std::string(kAllowReject).substr(1);
    Outcome out = answer("7", params, decide("allow"));
    EXPECT_TRUE(out.approval.request_id.starts_with("perm-"));
    // "perm-" is five characters long, so substr(5) leaves the UUID part.
    EXPECT_TRUE(testing::is_uuid_text(out.approval.request_id.substr(5)));
    EXPECT_EQ(out.approval.tool_name, "Write a.txt");
    // The summary is rawInput as compact JSON, while the payload checked next is the whole params
    // value.
    EXPECT_EQ(out.approval.summary, R"({"path":"a.txt"})");
    EXPECT_EQ(out.approval.payload, parse_json(params));
    EXPECT_EQ(out.approval.kind, wire::ApprovalKind::tool_call);
    EXPECT_EQ(out.approval.options.size(), 2u);
    EXPECT_EQ(
        out.worker_read,
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow-once"}}})"});
}

TEST_F(PermissionAnswer, StringIdAndNoToolCall) {
    // The id is parsed as JSON, so the inner quotes are needed to make it a string. The answer
    // must repeat it with the same type: "req-1" in quotes here, a bare 7 in the test above.
    Outcome out = answer(R"("req-1")", kAllowReject, decide("reject-once"));
    // With no toolCall there is neither a title nor a rawInput, so both the name and the summary
    // become "tool".
    EXPECT_EQ(out.approval.tool_name, "tool");
    EXPECT_EQ(out.approval.summary, "tool");
    EXPECT_EQ(
        out.worker_read,
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":"req-1","result":{"outcome":{"outcome":"selected","optionId":"reject-once"}}})"});
}

// Uses 0 as the id to show that zero is sent back like any other id.
TEST_F(PermissionAnswer, TextInputKeepsItsQuotesAndClosingCancels) {
    Outcome out = answer(
        "0",
        R"({"toolCall":{"toolCallId":"trust-folder","rawInput":"ls -la"},"options":[{"optionId":"trust-project","kind":"allow_once"}]})",
        [](SessionBus& bus, std::string) -> asio::awaitable<void> {
            // Settles the approval without naming its request id. The outcome is cancelled even
            // though an allow_once option was on offer.
            co_await bus.resolve_all_approvals("cancelled");
        });
    // A text rawInput is also written as JSON, so the six characters of ls -la become eight with
    // the quotes.
    EXPECT_EQ(out.approval.summary, R"("ls -la")");
    EXPECT_EQ(out.approval.kind, wire::ApprovalKind::project_trust);
    EXPECT_EQ(out.worker_read,
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"cancelled"}}})"});
}

}  // namespace
}  // namespace kavrel::daemon
