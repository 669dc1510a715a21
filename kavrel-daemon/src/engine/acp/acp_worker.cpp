#include "engine/acp/acp_worker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/acp/permission_requests.h"
#include "engine/acp/update_translation.h"
#include "home/agent_config.h"
#include "home/home.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/line_stream.h"
#include "platform/process_async.h"
#include "rpc/line_source.h"
#include "rpc/rpc.h"
#include "runtime/spinning_mutex.h"
#include "runtime/task.h"
#include "secrets/secret_store.h"
#include "session_bus/session_bus.h"
#include "text/utf8.h"
#include "wire/methods.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

struct WorkerInput {
    // Sends what the peer queues; aborting it closes the pipe.
    runtime::TaskHandle<void> writer;
    // Why the writer ended, once a write failed; what later messages report.
    mutable runtime::SpinningMutex mutex;
    std::string failure;
};

namespace {

// Error-stream lines longer than this are passed over; the tail is for short diagnostics.
constexpr std::size_t kStderrLineLimit = 64 * 1024;

// JSON-RPC's own text for a method the receiver does not have.
constexpr std::string_view kMethodNotFound = "Method not found";

AcpError error_of_reply(const json::Value& error) {
    std::int32_t code = -32603;
    const json::Value* found = error.find("code");
    if (std::optional<std::int64_t> c = found ? found->if_i64() : std::nullopt) {
        code =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*c)));
    }
    std::string message = "ACP error";
    if (const json::Value* m = error.find("message"); m && m->is_string()) {
        message = m->as_string();
    }
    return AcpError::rpc(code, std::move(message));
}

// The text of a message that could not be written: the writer's failure, or the usual one of
// a pipe whose reader has gone.
AcpError write_error(const WorkerInput* input) {
    std::string text;
    if (input) {
        std::lock_guard lock(input->mutex);
        text = input->failure;
    }
    if (text.empty()) text = std::make_error_code(std::errc::broken_pipe).message();
    return AcpError::io(std::move(text));
}

AcpError error_of_call(rpc::CallError error, const WorkerInput* input) {
    switch (error.kind) {
        case rpc::CallError::Kind::error:
            return error_of_reply(error.error);
        case rpc::CallError::Kind::not_sent:
            return write_error(input);
        case rpc::CallError::Kind::ended:
            break;
    }
    return AcpError::closed();
}

bool is_abort(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// What the output reader keeps of the worker: never the process, so the reader alone keeps no
// worker alive (its peer's output, the standard input, ends with the reader).
struct ReaderParts {
    std::shared_ptr<WorkerTables> tables;
    std::shared_ptr<runtime::Guarded<SessionBinding>> session_binding;
    std::shared_ptr<runtime::Guarded<std::weak_ptr<AcpWorker>>> worker_slot;
    std::shared_ptr<std::atomic<bool>> closed;
    // Weak: only to reap a worker whose output ended while its session still holds it.
    std::weak_ptr<runtime::Guarded<platform::Child>> child;
};

// Whether a message of the bound session's worker concerns that session. `id`: the params'
// "sessionId" when it is a text; a message without one concerns whichever session it serves.
bool concerns_session(const SessionBinding& binding, std::optional<std::string_view> id) {
    return !binding.acp_session_id || !id || *id == *binding.acp_session_id;
}

// `id`: the params' "sessionId", null when absent.
std::optional<std::string_view> session_id_text(const json::Value* id) {
    const std::string* text = id ? id->if_string() : nullptr;
    if (!text) return std::nullopt;
    return *text;
}

asio::awaitable<void> handle_worker_request(const ReaderParts& parts, rpc::Peer& peer,
                                            const std::string& method, rpc::RequestId id,
                                            json::Value params) {
    // The daemon offers the worker no file system, terminal or other client method; a standard
    // agent that asks anyway waits for an answer, so it gets one.
    if (method != wire::acp_method::session_request_permission) {
        (void)peer.reply(std::move(id), fail(rpc::rpc_error(rpc::code::method_not_found,
                                                            std::string(kMethodNotFound))));
        co_return;
    }
    bool ours = true;
    {
        auto binding = co_await parts.session_binding->lock();
        ours = concerns_session(*binding, session_id_text(params.find("sessionId")));
    }
    auto slot = co_await parts.worker_slot->lock();
    std::shared_ptr<AcpWorker> worker = slot->lock();
    if (!worker) co_return;
    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);
    if (!ours || !worker->bus) {
        // A question about a session this worker does not serve for us: answered "cancelled"
        // so that the worker is not left waiting.
        runtime::spawn_task(
            executor,
            write_permission_answer(std::move(worker), std::move(id), acp_cancelled_outcome()),
            "acp-permission");
        co_return;
    }
    ApprovalWait wait = co_await register_permission_request(*worker, params);
    runtime::spawn_task(executor,
                        answer_permission_request_task(std::move(worker), std::move(id),
                                                       std::move(params), std::move(wait)),
                        "acp-permission");
}

// The worker's calls and notifications, from its output reader.
class WorkerMessages final : public rpc::Handler {
  public:
    WorkerMessages(ReaderParts parts, rpc::Peer& peer) : parts_(std::move(parts)), peer_(peer) {}

    asio::awaitable<void> on_request(rpc::RpcRequest request) override {
        co_await logging_failures(answer_request(std::move(request)));
    }

    asio::awaitable<void> on_notification(rpc::RpcNotification notification) override {
        co_await logging_failures(
            handle_notification(std::move(notification.method), std::move(notification.params)));
    }

    std::span<const std::string_view> text_notifications() const override {
        static constexpr std::array<std::string_view, 1> kMethods{wire::acp_method::session_update};
        return kMethods;
    }

    // A turn's stream of deltas: read without a free value for each.
    asio::awaitable<void> on_notification_text(std::string_view method,
                                               std::string_view params) override {
        std::optional<SessionUpdateHead> head = read_session_update_head(params);
        if (head) {
            co_await logging_failures(handle_session_update(*head, params));
            co_return;
        }
        json::Value value;
        if (!params.empty()) {
            Result<json::Value, json::ReadError> parsed = json::parse(params);
            if (!parsed) co_return;
            value = std::move(*parsed);
        }
        co_await logging_failures(handle_notification(std::string(method), std::move(value)));
    }

    bool read_notification_params(std::string_view, json::Reader& r) override {
        try {
            read_head_.emplace();
            if (read_session_update_head(r, *read_head_)) return true;
        } catch (const std::exception&) {
            // The value path reads it again, and says what fails.
        }
        read_head_.reset();
        return false;
    }

    // A running turn's delta for the bus its held deltas go to, without waiting; anything
    // else is declined to on_notification_text.
    bool take_notification_text(std::string_view, std::string_view params,
                                bool params_read) override {
        try {
            std::optional<SessionUpdateHead> head;
            if (params_read) {
                head = std::move(read_head_);
            } else {
                head = read_session_update_head(params);
            }
            read_head_.reset();
            if (!head) return false;
            std::optional<runtime::Guarded<SessionBinding>::Lock> binding =
                parts_.session_binding->try_lock();
            if (!binding) return false;
            // Not for this session: dropped, as on the waiting path.
            if (!(*binding)->bus || !concerns_session(**binding, head->session_id)) return true;
            if (held_bus_ != (*binding)->bus) {
                if (holds_work()) return false;
                held_bus_ = (*binding)->bus;
            }
            return hold_running_delta(*head, parts_.tables->turn_running.load(), held_);
        } catch (const std::exception& e) {
            spdlog::warn("acp: worker message not handled: {}", e.what());
            return true;
        }
    }

    // The output has ended: before the waiting requests fail, so that their turns end after
    // the approvals were resolved.
    asio::awaitable<void> on_input_end() override {
        co_await flush();
        parts_.closed->exchange(true);
        parts_.tables->turn_running.exchange(false);
        {
            auto binding = co_await parts_.session_binding->lock();
            bus_ = binding->bus;
        }
        if (bus_) co_await bus_->resolve_all_approvals("cancelled");
    }

    // After the waiting requests failed; `pending` of them.
    asio::awaitable<void> after_input_end(std::size_t pending) {
        // A pending request (a running "session/prompt") ends its own turn through its error.
        if (pending == 0 && bus_ && co_await bus_->is_busy()) {
            wire::SessionEventKind finished = wire::event::TurnFinished{"error"};
            (void)co_await bus_->publish(std::move(finished));
        }
        // A worker without output is of no use; it is ended and reaped now rather than when
        // its session lets go, so that it never lingers as a zombie.
        if (std::shared_ptr<runtime::Guarded<platform::Child>> child = parts_.child.lock()) {
            auto process = co_await child->lock();
            if (process->valid()) {
                (void)process->kill();
                (void)co_await platform::wait_for_exit(*process);
            }
        }
    }

    bool holds_work() const override { return !held_.events.empty(); }

    asio::awaitable<void> flush() override { co_await logging_failures(publish_held()); }

  private:
    // A message whose handling throws is logged and passed over: one bad message never ends
    // the output reader. An abort goes on up.
    static asio::awaitable<void> logging_failures(asio::awaitable<void> work) {
        try {
            co_await std::move(work);
        } catch (const boost::system::system_error& e) {
            if (is_abort(e)) throw;
            spdlog::warn("acp: worker message not handled: {}", e.what());
        } catch (const std::exception& e) {
            spdlog::warn("acp: worker message not handled: {}", e.what());
        }
    }

    asio::awaitable<void> answer_request(rpc::RpcRequest request) {
        // The worker asks after the deltas it sent before.
        co_await publish_held();
        co_await handle_worker_request(parts_, peer_, request.method, std::move(request.id),
                                       std::move(request.params));
    }

    asio::awaitable<void> publish_held() {
        if (held_bus_) co_await held_.publish(*held_bus_);
    }

    asio::awaitable<void> handle_notification(std::string method, json::Value params) {
        auto binding = co_await parts_.session_binding->lock();
        if (!co_await routes_here(*binding, session_id_text(params.find("sessionId")))) co_return;
        // Held while the notification is translated, so notifications apply in arrival order.
        co_await translate_worker_notification(std::move(method), std::move(params), *binding->bus,
                                               *parts_.tables, held_);
    }

    asio::awaitable<void> handle_session_update(const SessionUpdateHead& head,
                                                std::string_view params) {
        auto binding = co_await parts_.session_binding->lock();
        if (!co_await routes_here(*binding, head.session_id)) co_return;
        co_await translate_session_update(head, params, *binding->bus, *parts_.tables, held_);
    }

    // Whether the notification goes to the bound bus; deltas held for another bus go out first.
    asio::awaitable<bool> routes_here(const SessionBinding& binding,
                                      std::optional<std::string_view> id) {
        if (!binding.bus || !concerns_session(binding, id)) co_return false;
        if (held_bus_ != binding.bus) {
            co_await publish_held();
            held_bus_ = binding.bus;
        }
        co_return true;
    }

    ReaderParts parts_;
    rpc::Peer& peer_;  // the reader's own; answers the worker's requests
    std::shared_ptr<SessionBus> bus_;
    // The params of the message being scanned, as read during the scan.
    std::optional<SessionUpdateHead> read_head_;
    // A running turn's deltas not yet published, and the bus they go to.
    HeldDeltas held_;
    std::shared_ptr<SessionBus> held_bus_;
};

// Invalid UTF-8 inside texts becomes U+FFFD; anything else that is not JSON (bad bytes outside
// a text, nesting past the limit) is passed over like any garbage line.
asio::awaitable<void> read_stdout_task(Pipe pipe, std::shared_ptr<rpc::Peer> peer,
                                       ReaderParts parts) {
    // The worker's writes come in pipe-sized pieces; one read takes a whole one.
    rpc::LineSource<Pipe> source(pipe, {.buffer_size = 64 * 1024});
    WorkerMessages messages(std::move(parts), *peer);
    const std::size_t pending = co_await peer->run(source, messages);
    co_await messages.after_input_end(pending);
}

asio::awaitable<void> write_stdin_task(Pipe pipe, rpc::OutgoingQueue::Receiver queue,
                                       std::shared_ptr<WorkerInput> input) {
    const boost::system::error_code ec = co_await platform::run_line_writer(pipe, std::move(queue));
    if (ec) {
        std::lock_guard lock(input->mutex);
        input->failure = ec.message();
    }
}

asio::awaitable<void> read_stderr_task(Pipe pipe, std::shared_ptr<StderrTail> tail) {
    platform::LineReader<Pipe> reader(pipe, 8192);
    for (;;) {
        auto line = co_await reader.read_line(kStderrLineLimit);
        if (!line) {
            if (line.error().kind == platform::LineError::Kind::TooLong) continue;
            break;
        }
        co_await tail->push(text::utf8::replace_invalid(platform::trim_line_end(*line)));
    }
}

// The worker's environment on top of ours; a later setting of a name wins.
platform::Command worker_process(const WorkerCommand& command, const std::filesystem::path& home,
                                 bool warm_standby) {
    platform::Command process(command.program);
    process.args(command.args).working_folder(home);
    process.env("KAVREL_HOME", home.string()).env("TOLV_HOME", home.string());
    std::unordered_map<std::string, std::string> secrets =
        secrets::collect_provider_secrets(home, home::required_secret_names(home));
    // The map has no order of its own; by name, so that every start sees the same.
    std::vector<std::pair<std::string, std::string>> sorted(secrets.begin(), secrets.end());
    std::sort(sorted.begin(), sorted.end());
    for (auto& [name, value] : sorted) process.env(name, value);
    for (const auto& [name, value] : command.env) process.env(name, value);
    if (warm_standby) {
        process.env("KAVREL_WARM_STANDBY", "1");
    } else {
        process.env_remove("KAVREL_WARM_STANDBY");
    }
    process.standard_input(platform::Stdio::pipe)
        .standard_output(platform::Stdio::pipe)
        .standard_error(platform::Stdio::pipe)
        .nonblocking_pipes();
    return process;
}

json::Value initialize_params() {
    json::Object capabilities;
    capabilities.append_new("steer", true);
    capabilities.append_new("btw", true);
    json::Object meta;
    meta.append_new("tolv/capabilities", std::move(capabilities));
    json::Object client;
    client.append_new("_meta", std::move(meta));
    json::Object params;
    params.append_new("protocolVersion", wire::ACP_PROTOCOL_VERSION);
    params.append_new("clientCapabilities", std::move(client));
    return params;
}

}  // namespace

AcpWorker::AcpWorker(WorkerLink link, std::string acp_session_id, std::shared_ptr<SessionBus> bus)
    : WorkerLink(std::move(link)), acp_session_id(std::move(acp_session_id)), bus(std::move(bus)) {}

asio::awaitable<Result<std::shared_ptr<SpawnedWorker>, AcpError>> AcpWorker::spawn(
    WorkerCommand command, std::filesystem::path home, bool warm_standby) {
    // A failure shows when the worker cannot use the home.
    (void)home::create_home_dir(home);

    WorkerLink link;
    link.home = home;
    link.program = command.program;
    link.config_stamp = ConfigStamp::capture(home);

    Result<platform::Child, platform::ProcessError> started =
        platform::spawn(worker_process(command, home, warm_standby));
    if (!started) {
        co_return fail(AcpError::spawn(command.program + ": " + started.error().message()));
    }
    platform::Child child = std::move(*started);
    platform::Descriptor in = child.take_stdin();
    if (!in) co_return fail(AcpError::spawn("missing child stdin"));
    platform::Descriptor out = child.take_stdout();
    if (!out) co_return fail(AcpError::spawn("missing child stdout"));
    platform::Descriptor err = child.take_stderr();

    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);
    link.stderr_tail = std::make_shared<StderrTail>();
    if (err) {
        runtime::spawn_task(executor,
                            read_stderr_task(Pipe(executor, err.release()), link.stderr_tail),
                            "acp-stderr");
    }
    link.tables = std::make_shared<WorkerTables>();
    link.session_binding = std::make_shared<runtime::Guarded<SessionBinding>>();
    link.worker_slot = std::make_shared<runtime::Guarded<std::weak_ptr<AcpWorker>>>();
    link.closed = std::make_shared<std::atomic<bool>>(false);
    link.child = std::make_shared<runtime::Guarded<platform::Child>>(std::move(child));
    auto [output, queued] = rpc::OutgoingQueue::make();
    link.peer =
        std::make_shared<rpc::Peer>(std::move(output), rpc::Incoming::messages, kInitializeId);
    link.input = std::make_shared<WorkerInput>();
    link.input->writer = runtime::spawn_task(
        executor, write_stdin_task(Pipe(executor, in.release()), std::move(queued), link.input),
        "acp-stdin");
    ReaderParts parts{link.tables, link.session_binding, link.worker_slot, link.closed, link.child};
    runtime::spawn_task(
        executor, read_stdout_task(Pipe(executor, out.release()), link.peer, std::move(parts)),
        "acp-stdout");

    auto worker = std::make_shared<SpawnedWorker>(std::move(link));
    Result<json::Value, AcpError> initialized =
        co_await worker->call(wire::acp_method::initialize, initialize_params());
    if (!initialized) {
        // Decorated while the worker still runs: an agent that answers with an error often
        // writes its reason just after, and a killed one writes nothing more.
        AcpError decorated = co_await with_stderr_tail(std::move(initialized).error(),
                                                       command.program, worker->stderr_tail);
        worker.reset();
        co_return fail(std::move(decorated));
    }
    co_return std::move(worker);
}

asio::awaitable<void> SpawnedWorker::shutdown() {
    // The writer owns the pipe; it closes as the writer unwinds.
    if (input) input->writer.abort();
    if (!child) co_return;
    auto process = co_await child->lock();
    if (!process->valid()) co_return;
    (void)process->kill();
    (void)co_await platform::wait_for_exit(*process);
}

asio::awaitable<std::shared_ptr<AcpWorker>> AcpWorker::bind(std::shared_ptr<SpawnedWorker> spawned,
                                                            std::string acp_session_id,
                                                            std::shared_ptr<SessionBus> bus,
                                                            bool known_session_id) {
    std::optional<std::string> routed_by;
    if (known_session_id) routed_by = acp_session_id;
    auto worker = std::make_shared<AcpWorker>(std::move(static_cast<WorkerLink&>(*spawned)),
                                              std::move(acp_session_id), bus);
    {
        auto binding = co_await worker->session_binding->lock();
        binding->bus = std::move(bus);
        binding->acp_session_id = std::move(routed_by);
    }
    {
        auto slot = co_await worker->worker_slot->lock();
        *slot = worker;
    }
    co_return worker;
}

asio::awaitable<void> AcpWorker::set_acp_session_id(std::string id) {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    worker->acp_session_id = id;
    auto binding = co_await worker->session_binding->lock();
    binding->acp_session_id = std::move(id);
}

asio::awaitable<WorkerReply> WorkerCall::reply() {
    rpc::CallOutcome outcome = co_await call_.reply();
    if (!outcome) co_return fail(error_of_call(std::move(outcome).error(), input_.get()));
    co_return std::move(outcome).value();
}

asio::awaitable<Result<void, AcpError>> WorkerLink::notify(std::string_view method,
                                                           json::Value params) const {
    if (!peer || !peer->notify(method, std::move(params))) co_return fail(write_error(input.get()));
    co_return Result<void, AcpError>{};
}

asio::awaitable<Result<WorkerCall, AcpError>> WorkerLink::send_request(std::string_view method,
                                                                       json::Value params) const {
    Result<rpc::PendingCall, rpc::CallError> started = peer->start_call(method, std::move(params));
    if (!started) co_return fail(error_of_call(std::move(started).error(), input.get()));
    co_return WorkerCall(std::move(started).value(), input);
}

asio::awaitable<Result<json::Value, AcpError>> WorkerLink::call(std::string_view method,
                                                                json::Value params) const {
    Result<WorkerCall, AcpError> sent = co_await send_request(method, std::move(params));
    if (!sent) co_return fail(std::move(sent).error());
    co_return co_await sent->reply();
}

bool SpawnedWorker::is_reusable(const std::filesystem::path& home) const {
    if (!closed || closed->load()) return false;
    return ConfigStamp::capture(home) == config_stamp;
}

asio::awaitable<Result<json::Value, AcpError>> AcpWorker::request_delete() {
    const std::shared_ptr<AcpWorker> worker = shared_from_this();
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    co_return co_await worker->call(wire::acp_method::session_delete,
                                    json::Value(std::move(params)));
}

}  // namespace kavrel::daemon
