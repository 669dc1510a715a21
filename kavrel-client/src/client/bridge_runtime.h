#pragma once

// The runtime every daemon-client operation of the desktop program runs on: one I/O context
// served by two worker threads named "kavrel-wuvm-ipc", built once on first use. Timers use
// the monotonic clock (asio::steady_timer).
//
//   asio::co_spawn(bridge_runtime().executor(), connect(options), handler);

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

namespace kavrel::client {

namespace asio = boost::asio;

class BridgeRuntime {
  public:
    static constexpr int kWorkerThreads = 2;
    static constexpr std::string_view kThreadName = "kavrel-wuvm-ipc";

    BridgeRuntime();
    BridgeRuntime(const BridgeRuntime&) = delete;
    BridgeRuntime& operator=(const BridgeRuntime&) = delete;
    // Stops the workers and joins them.
    ~BridgeRuntime();

    asio::any_io_executor executor();

  private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

// The one runtime of this process, started on the first call.
BridgeRuntime& bridge_runtime();

}  // namespace kavrel::client
