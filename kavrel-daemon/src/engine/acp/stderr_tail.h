#pragma once

// The last lines a worker wrote to its error stream, which explain why it failed to start.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/acp_error.h"
#include "runtime/async_mutex.h"

namespace kavrel::daemon {

class StderrTail {
  public:
    static constexpr std::size_t kCapacity = 24;

    // Appends a line, dropping the oldest beyond the capacity.
    boost::asio::awaitable<void> push(std::string line);
    // The lines held, oldest first.
    boost::asio::awaitable<std::vector<std::string>> lines();

  private:
    runtime::Guarded<std::deque<std::string>> lines_;
};

// After a grace of 25 ms for the error reader to catch up: the error unchanged when the tail
// is empty, else Spawn "{context} ({error's display}): {lines joined by " | "}".
boost::asio::awaitable<AcpError> with_stderr_tail(AcpError error, std::string context,
                                                  std::shared_ptr<StderrTail> tail);

}  // namespace kavrel::daemon
