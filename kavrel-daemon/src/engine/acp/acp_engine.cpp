// The `Engine` members of a session's worker: each runs the worker operation of that name, and
// the two settings go to the worker as config options.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <utility>

#include "engine/acp/acp_worker.h"
#include "runtime/task.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kWorkerDeleteLimit{3};

// Whichever of the worker's answer and the time limit comes first fires it.
struct FirstOf {
    std::mutex lock;
    std::optional<runtime::OneShot<bool>::Sender> sender;

    void fire() {
        std::optional<runtime::OneShot<bool>::Sender> taken;
        {
            std::lock_guard<std::mutex> held(lock);
            taken = std::exchange(sender, std::nullopt);
        }
        if (taken) taken->send(true);
    }
};

asio::awaitable<void> worker_delete_task(std::shared_ptr<AcpWorker> worker,
                                         std::shared_ptr<FirstOf> done) {
    (void)co_await AcpWorker::delete_session(std::move(worker));
    done->fire();
}

asio::awaitable<void> delete_limit_task(std::shared_ptr<FirstOf> done) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kWorkerDeleteLimit);
    co_await limit.async_wait(asio::use_awaitable);
    done->fire();
}

}  // namespace

Engine::Outcome<std::string> AcpWorker::prompt(std::string text,
                                               std::vector<wire::PromptAttachment> attachments) {
    co_return co_await prompt(shared_from_this(), std::nullopt, std::move(text),
                              std::move(attachments));
}

Engine::Outcome<void> AcpWorker::cancel() {
    co_return co_await cancel(shared_from_this());
}

Engine::Outcome<wire::SteerResponse> AcpWorker::steer(
    std::string steer_id, std::string text, std::vector<wire::PromptAttachment> attachments) {
    co_return co_await steer(shared_from_this(), std::move(steer_id), std::move(text),
                             std::move(attachments));
}

Engine::Outcome<wire::BtwResponse> AcpWorker::btw(std::string btw_id, std::string question,
                                                  std::vector<json::Value> history) {
    co_return co_await btw(shared_from_this(), std::move(btw_id), std::move(question),
                           std::move(history));
}

Engine::Outcome<bool> AcpWorker::btw_cancel(std::string btw_id) {
    co_return co_await btw_cancel(shared_from_this(), std::move(btw_id));
}

Engine::Outcome<json::Value> AcpWorker::context(std::optional<std::string> count) {
    co_return co_await context(shared_from_this(), std::move(count));
}

Engine::Outcome<std::string> AcpWorker::set_permission_mode(std::string mode) {
    co_return co_await set_permission_mode(shared_from_this(), std::move(mode));
}

Engine::Outcome<void> AcpWorker::set_thinking_level(std::string level) {
    std::string option_id;
    {
        auto offer = co_await tables->offer.lock();
        option_id = offer->thinking_option_id;
    }
    co_return co_await set_config_option(shared_from_this(), std::move(option_id),
                                         std::move(level));
}

Engine::Outcome<void> AcpWorker::set_model(std::string model) {
    // The worker knows its models; the daemon does not check the text.
    std::string option_id;
    {
        auto offer = co_await tables->offer.lock();
        option_id = offer->model_option_id;
    }
    co_return co_await set_config_option(shared_from_this(), std::move(option_id),
                                         std::move(model));
}

asio::awaitable<void> AcpWorker::delete_session() {
    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);
    auto [sender, receiver] = runtime::OneShot<bool>::make();
    auto done = std::make_shared<FirstOf>();
    done->sender.emplace(std::move(sender));
    runtime::TaskHandle<void> request =
        runtime::spawn_task(executor, worker_delete_task(shared_from_this(), done), "acp-delete");
    runtime::TaskHandle<void> limit =
        runtime::spawn_task(executor, delete_limit_task(done), "acp-delete-limit");
    request.set_abort_on_drop(true);
    limit.set_abort_on_drop(true);
    (void)co_await receiver.recv();
}

}  // namespace kavrel::daemon
