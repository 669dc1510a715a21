#include "engine/acp/acp_worker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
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
#include "runtime/task.h"
#include "secrets/secret_store.h"
#include "session_bus/session_bus.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

struct WorkerInput {
    explicit WorkerInput(Pipe p) : pipe(std::move(p)) {}
    runtime::AsyncMutex lock;
    Pipe pipe;
};

namespace {

// Error-stream lines longer than this are passed over; the tail is for short diagnostics.
constexpr std::size_t kStderrLineLimit = 64 * 1024;

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
}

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

bool is_abort(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// What the output reader keeps of the worker: never the process nor its input, so the reader
// alone keeps no worker alive.
struct ReaderParts {
    std::shared_ptr<PendingRequests> pending_requests;
    std::shared_ptr<WorkerTables> tables;
    std::shared_ptr<runtime::Guarded<SessionBinding>> session_binding;
    std::shared_ptr<runtime::Guarded<std::weak_ptr<AcpWorker>>> worker_slot;
    std::shared_ptr<std::atomic<bool>> closed;
    // Weak: only to reap a worker whose output ended while its session still holds it.
    std::weak_ptr<runtime::Guarded<platform::Child>> child;
};

// Whether a message of the bound session's worker concerns that session.
bool concerns_session(const SessionBinding& binding, const json::Value& params) {
    if (!binding.acp_session_id) return true;
    const json::Value* id = params.find("sessionId");
    return id == nullptr || !id->is_string() || id->as_string() == *binding.acp_session_id;
}

asio::awaitable<void> handle_worker_request(const ReaderParts& parts, const std::string& method,
                                            json::Value id, json::Value params) {
    // Every other worker request goes unanswered.
    if (method != "session/request_permission") co_return;
    bool ours = true;
    {
        auto binding = co_await parts.session_binding->lock();
        ours = concerns_session(*binding, params);
    }
    auto slot = co_await parts.worker_slot->lock();
    std::shared_ptr<AcpWorker> worker = slot->lock();
    if (!worker) co_return;
    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);
    if (!ours) {
        // A question about a session this worker does not serve for us: answered "cancelled"
        // so that the worker is not left waiting.
        runtime::spawn_task(
            executor,
            write_permission_answer(std::move(worker), std::move(id), acp_cancelled_outcome()),
            "acp-permission");
        co_return;
    }
    runtime::spawn_task(
        executor,
        answer_permission_request_task(std::move(worker), std::move(id), std::move(params)),
        "acp-permission");
}

asio::awaitable<void> handle_notification(const ReaderParts& parts, std::string method,
                                          json::Value params) {
    auto binding = co_await parts.session_binding->lock();
    if (!binding->bus || !concerns_session(*binding, params)) co_return;
    // Held while the notification is translated, so notifications apply in arrival order.
    co_await translate_worker_notification(std::move(method), std::move(params), *binding->bus,
                                           *parts.tables);
}

asio::awaitable<void> handle_message(const ReaderParts& parts, json::Value message) {
    const json::Value* method = message.find("method");
    const json::Value* id = message.find("id");
    if (method == nullptr) {
        std::optional<std::int64_t> reply_id = id ? id->if_i64() : std::nullopt;
        if (!reply_id) co_return;
        WorkerReply reply = json::Value();
        if (const json::Value* error = message.find("error")) {
            reply = fail(error_of_reply(*error));
        } else if (json::Value* result = message.as_object().find("result")) {
            reply = std::move(*result);
        }
        (void)co_await parts.pending_requests->complete(*reply_id, std::move(reply));
        co_return;
    }
    if (!method->is_string()) co_return;
    std::string name = method->as_string();
    json::Value params;
    if (json::Value* p = message.as_object().find("params")) params = std::move(*p);
    if (id != nullptr) {
        co_await handle_worker_request(parts, name, *id, std::move(params));
    } else {
        co_await handle_notification(parts, std::move(name), std::move(params));
    }
}

// The worker's output has ended: nothing it was asked can be answered any more.
asio::awaitable<void> on_worker_exit(const ReaderParts& parts) {
    parts.closed->exchange(true);
    parts.tables->turn_running.exchange(false);
    std::shared_ptr<SessionBus> bus;
    {
        auto binding = co_await parts.session_binding->lock();
        bus = binding->bus;
    }
    if (bus) co_await bus->resolve_all_approvals("cancelled");
    const std::size_t pending = co_await parts.pending_requests->fail_all(AcpError::closed());
    // A pending request (a running "session/prompt") ends its own turn through its error.
    if (pending == 0 && bus && co_await bus->is_busy()) {
        wire::SessionEventKind finished = wire::event::TurnFinished{"error"};
        (void)co_await bus->publish(std::move(finished));
    }
    // A worker without output is of no use; it is ended and reaped now rather than when its
    // session lets go, so that it never lingers as a zombie.
    if (std::shared_ptr<runtime::Guarded<platform::Child>> child = parts.child.lock()) {
        auto process = co_await child->lock();
        if (process->valid()) {
            (void)process->kill();
            (void)co_await platform::wait_for_exit(*process);
        }
    }
}

asio::awaitable<void> read_stdout_task(Pipe pipe, ReaderParts parts) {
    platform::LineReader<Pipe> reader(pipe, 8192);
    for (;;) {
        auto line = co_await reader.read_line(platform::kNoLineLimit);
        if (!line) break;
        std::string_view text = platform::trim_line_end(*line);
        if (is_blank(text)) continue;
        // Invalid UTF-8 inside texts becomes U+FFFD; anything else that is not JSON (bad
        // bytes outside a text, nesting past the limit) is skipped like any garbage line.
        Result<json::Value, json::ReadError> message = json::parse(text);
        if (!message) continue;
        try {
            co_await handle_message(parts, std::move(*message));
        } catch (const boost::system::system_error& e) {
            if (is_abort(e)) throw;
            spdlog::warn("acp: worker message not handled: {}", e.what());
        } catch (const std::exception& e) {
            spdlog::warn("acp: worker message not handled: {}", e.what());
        }
    }
    co_await on_worker_exit(parts);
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
    params.append_new("protocolVersion", 1);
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
    link.pending_requests = std::make_shared<PendingRequests>();
    link.tables = std::make_shared<WorkerTables>();
    link.session_binding = std::make_shared<runtime::Guarded<SessionBinding>>();
    link.worker_slot = std::make_shared<runtime::Guarded<std::weak_ptr<AcpWorker>>>();
    link.closed = std::make_shared<std::atomic<bool>>(false);
    link.child = std::make_shared<runtime::Guarded<platform::Child>>(std::move(child));
    ReaderParts parts{link.pending_requests, link.tables, link.session_binding,
                      link.worker_slot,      link.closed, link.child};
    runtime::spawn_task(executor, read_stdout_task(Pipe(executor, out.release()), std::move(parts)),
                        "acp-stdout");
    link.input = std::make_shared<WorkerInput>(Pipe(executor, in.release()));
    link.next_request_id = std::make_shared<std::atomic<std::int64_t>>(kInitializeId);

    auto worker = std::make_shared<SpawnedWorker>(std::move(link));
    Result<json::Value, AcpError> initialized =
        co_await call(*worker, "initialize", initialize_params());
    if (!initialized) {
        std::shared_ptr<StderrTail> tail = worker->stderr_tail;
        // Killed and reaped before the error is decorated, so the error stream is complete.
        worker.reset();
        AcpError decorated =
            co_await with_stderr_tail(std::move(initialized).error(), command.program, tail);
        co_return fail(std::move(decorated));
    }
    co_return std::move(worker);
}

asio::awaitable<void> SpawnedWorker::shutdown(std::shared_ptr<SpawnedWorker> worker) {
    if (!worker) co_return;
    if (worker->input) {
        runtime::AsyncMutex::Guard guard = co_await worker->input->lock.lock();
        boost::system::error_code ignored;
        worker->input->pipe.close(ignored);
    }
    if (!worker->child) co_return;
    auto child = co_await worker->child->lock();
    if (!child->valid()) co_return;
    (void)child->kill();
    (void)co_await platform::wait_for_exit(*child);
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

asio::awaitable<void> AcpWorker::set_acp_session_id(std::shared_ptr<AcpWorker> worker,
                                                    std::string id) {
    worker->acp_session_id = id;
    auto binding = co_await worker->session_binding->lock();
    binding->acp_session_id = std::move(id);
}

asio::awaitable<Result<void, AcpError>> AcpWorker::write_message(const WorkerLink& link,
                                                                 json::Value message) {
    std::string line = json::to_compact(message);
    line.push_back('\n');
    if (!link.input) {
        co_return fail(
            AcpError::io(std::make_error_code(std::errc::bad_file_descriptor).message()));
    }
    runtime::AsyncMutex::Guard guard = co_await link.input->lock.lock();
    auto [ec, n] = co_await asio::async_write(link.input->pipe, asio::buffer(line),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(AcpError::io(ec.message()));
    co_return Result<void, AcpError>{};
}

asio::awaitable<Result<ReplyChannel::Receiver, AcpError>> AcpWorker::send_request(
    const WorkerLink& link, std::string method, json::Value params) {
    const std::int64_t id = link.next_request_id->fetch_add(1);
    ReplyChannel::Receiver reply = co_await link.pending_requests->add(id);
    // Once the output has ended nobody would ever answer: the reader has already failed every
    // waiter it found, or is about to.
    if (link.closed->load()) {
        co_await link.pending_requests->forget(id);
        co_return fail(AcpError::closed());
    }
    json::Object request;
    request.append_new("jsonrpc", "2.0");
    request.append_new("id", id);
    request.append_new("method", std::move(method));
    request.append_new("params", std::move(params));
    Result<void, AcpError> written = co_await write_message(link, json::Value(std::move(request)));
    if (!written) {
        co_await link.pending_requests->forget(id);
        co_return fail(std::move(written).error());
    }
    co_return std::move(reply);
}

asio::awaitable<Result<json::Value, AcpError>> AcpWorker::call(const WorkerLink& link,
                                                               std::string method,
                                                               json::Value params) {
    Result<ReplyChannel::Receiver, AcpError> sent =
        co_await send_request(link, std::move(method), std::move(params));
    if (!sent) co_return fail(std::move(sent).error());
    Result<WorkerReply, runtime::RecvError> reply = co_await sent->recv();
    if (!reply) co_return fail(AcpError::closed());
    co_return std::move(*reply);
}

bool AcpWorker::is_reusable(const SpawnedWorker& worker, const std::filesystem::path& home) {
    if (!worker.closed || worker.closed->load()) return false;
    return ConfigStamp::capture(home) == worker.config_stamp;
}

asio::awaitable<Result<json::Value, AcpError>> AcpWorker::delete_session(
    std::shared_ptr<AcpWorker> worker) {
    if (!worker) co_return json::Value();
    json::Object params;
    params.append_new("sessionId", worker->acp_session_id);
    co_return co_await call(*worker, "_tolv/session/delete", json::Value(std::move(params)));
}

}  // namespace kavrel::daemon
