/*
 * Runs one io_context on a fixed set of worker threads and hands out its executor; the work guard
 * keeps idle workers inside run() until the destructor releases them.
 */
#include "client/bridge_runtime.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::client {

struct BridgeRuntime::Workers {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
};

BridgeRuntime::BridgeRuntime() : workers_(std::make_unique<Workers>()) {
    // Linux takes at most 15 characters here, exactly the length of this name.
    const std::string name(kThreadName);
    for (int i = 0; i < kWorkerThreads; ++i) {
        std::thread& worker =
            workers_->threads.emplace_back([context = &workers_->context] { context->run(); });
        // Named from here, so the name holds as soon as the runtime exists.
        ::pthread_setname_np(worker.native_handle(), name.c_str());
    }
}

BridgeRuntime::~BridgeRuntime() {
    workers_->work.reset();
    // Leaves pending handlers unrun, so join() need not wait for open timers or connections.
    workers_->context.stop();
    for (std::thread& thread : workers_->threads) thread.join();
}

asio::any_io_executor BridgeRuntime::executor() {
    return workers_->context.get_executor();
}

BridgeRuntime& bridge_runtime() {
    static BridgeRuntime runtime;
    return runtime;
}

}  // namespace kavrel::client
