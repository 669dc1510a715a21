#pragma once

// The local pipe between the daemon and its clients. On Linux it is an abstract Unix stream
// socket: the endpoint text "@name" names it, and no file exists on disk. Both ends learn the
// other's process and user from the kernel (SO_PEERCRED): the listener lets in only processes
// of our own user, and a client checks that the server is the daemon its discovery record
// names.
//
//   auto listener = PipeListener::create(executor, "@kavrel-d-0123…");
//   auto client = co_await listener->accept();          // a PipeStream, peer of our user
//
//   auto server = co_await open_pipe(endpoint, kPipeBusyPause, kPipeBusyRetries);
//   if (auto ok = verify_pipe_server(server->stream.peer, discovery_pid); !ok) …
//
// Every descriptor is close-on-exec. Writes to a peer that went away fail with an error
// (the socket sends with MSG_NOSIGNAL), they never raise SIGPIPE.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::platform {

namespace asio = boost::asio;

using PipeSocket = asio::local::stream_protocol::socket;

// The process and user on the other end, as the kernel saw them when the connection was made
// (for a client: when the server began to listen). pid 0 when the kernel could not say.
struct PeerCredentials {
    std::uint32_t pid = 0;
    std::uint32_t uid = static_cast<std::uint32_t>(-1);
};

// One connected end of the pipe.
struct PipeStream {
    PipeSocket socket;
    PeerCredentials peer;
};

// The effective user id of this process, the one both ends compare against.
std::uint32_t current_user_id();

// ---- Server ----

class PipeListener {
  public:
    static constexpr int kDefaultBacklog = 4096;

    PipeListener(PipeListener&&) noexcept = default;
    PipeListener& operator=(PipeListener&&) noexcept = default;
    ~PipeListener() = default;

    // Listens on `endpoint` ("@" followed by a non-empty name). There is one listener per name:
    // creation fails with address_in_use while another listener, in any process, holds it.
    // A malformed endpoint fails with invalid_argument.
    static Result<PipeListener, boost::system::error_code> create(
        const asio::any_io_executor& executor, std::string_view endpoint,
        int backlog = kDefaultBacklog);

    // The next client of our own user, its socket on `executor` (by default the listener's).
    // A client of another user, or one whose credentials the kernel cannot give, is closed at
    // once and never returned. Cancellable through the awaiting coroutine's cancellation slot
    // (operation_aborted). One accept at a time.
    asio::awaitable<Result<PipeStream, boost::system::error_code>> accept();
    asio::awaitable<Result<PipeStream, boost::system::error_code>> accept(
        asio::any_io_executor executor);

    // Stops listening and frees the name; a pending accept ends with an error. Like every Asio
    // object, not to be called on one thread while another runs accept(): use the accept
    // coroutine's strand, or cancel the accept instead.
    void close();

    asio::any_io_executor executor() { return acceptor_.get_executor(); }
    const std::string& endpoint() const { return endpoint_; }
    // How many clients were refused because their user differed.
    std::uint64_t refused_peers() const { return refused_; }

  private:
    PipeListener(asio::local::stream_protocol::acceptor acceptor, std::string endpoint)
        : acceptor_(std::move(acceptor)), endpoint_(std::move(endpoint)) {}

    asio::local::stream_protocol::acceptor acceptor_;
    std::string endpoint_;
    std::uint64_t refused_ = 0;
};

// ---- Client ----

// The caller's policy for a busy pipe: retried every 15 ms, at most 60 times.
inline constexpr std::chrono::milliseconds kPipeBusyPause{15};
inline constexpr int kPipeBusyRetries = 60;

// True for the error a connect meets when the listener's backlog is full.
bool is_pipe_busy(const boost::system::error_code& error);

// One attempt to connect to `endpoint`; never waits. Fails with the busy error (see
// is_pipe_busy) when the listener's backlog is full, connection_refused when nobody listens,
// invalid_argument for a malformed endpoint. `peer` holds the server's credentials.
Result<PipeStream, boost::system::error_code> connect_pipe(const asio::any_io_executor& executor,
                                                           std::string_view endpoint);

struct PipeOpenFailure {
    boost::system::error_code error;  // of the last attempt
    int attempts = 0;                 // connects tried
};

// Connects, retrying a busy pipe after `pause` up to `retries` times (so at most retries + 1
// attempts); any other failure ends it at once. The socket uses the awaiting coroutine's
// executor.
asio::awaitable<Result<PipeStream, PipeOpenFailure>> open_pipe(
    std::string_view endpoint, std::chrono::milliseconds pause = kPipeBusyPause,
    int retries = kPipeBusyRetries);

// The same, sleeping on the calling thread between attempts.
Result<PipeStream, PipeOpenFailure> open_pipe_blocking(
    const asio::any_io_executor& executor, std::string_view endpoint,
    std::chrono::milliseconds pause = kPipeBusyPause, int retries = kPipeBusyRetries);

// Checks that the server is the expected process (when a pid is given) and runs as our own
// user. The error texts:
//   "named pipe server pid {} does not match discovery pid {}"
//   "named pipe server uid {} does not match our uid {}"
Result<void> verify_pipe_server(const PeerCredentials& server,
                                std::optional<std::uint32_t> expected_pid);

}  // namespace kavrel::platform
