// The daemon's three accept loops in this process, stepped one handler at a time: no descriptor
// they make lacks close-on-exec at any step, so a child started on another thread at that
// moment could never inherit a client's connection.

#include "lib/accept_loops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ahp/endpoint.h"
#include "ahp/server.h"
#include "platform/local_pipe.h"
#include "platform/loopback_listener.h"
#include "runtime/broadcast.h"
#include "session/session_service.h"
#include "support/hang_limit.h"
#include "wire/control.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;

// The descriptors of this process that a started program would inherit.
std::set<int> inheritable_descriptors() {
    std::vector<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed.push_back(std::stoi(entry.path().filename().string()));
    }
    std::set<int> out;
    for (const int fd : listed) {
        const int flags = ::fcntl(fd, F_GETFD);
        // Gone since the listing: the listing's own, or one closed meanwhile.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
    }
    return out;
}

std::string described(int fd) {
    std::error_code ec;
    return std::to_string(fd) + " -> " +
           std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// A client that connects, says nothing and sends its end at once: the connection it meets ends
// as soon as it reads, and closes.
int connect_and_finish(const sockaddr* address, socklen_t length, int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address, length) != 0) {
        ::close(fd);
        return -1;
    }
    ::shutdown(fd, SHUT_WR);
    return fd;
}

int connect_tcp_client(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_and_finish(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_INET);
}

int connect_pipe_client(const std::string& endpoint) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = endpoint.substr(1);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return connect_and_finish(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX);
}

// True once the daemon's side of the client's connection has closed.
bool served(int client) {
    char byte;
    for (;;) {
        const ssize_t n = ::recv(client, &byte, 1, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

// One accept loop with its listener bound: the task, and the client's descriptor once it
// connected.
struct Started {
    runtime::TaskHandle<void> loop;
    int client = -1;
};

struct ListenerCase {
    const char* name;
    std::function<Started(const std::shared_ptr<DaemonState>&)> start;
};

std::shared_ptr<DaemonState> state_on(asio::io_context& io) {
    auto state = std::make_shared<DaemonState>();
    state->executor = io.get_executor();
    state->blocking_executor = io.get_executor();
    state->session_service = make_session_service();
    state->session_added = runtime::Broadcast<std::string>::make(256).first;
    state->sessions_changed =
        runtime::Broadcast<wire::SessionsChangedNotification>::make(256).first;
    return state;
}

// A loop on a loopback listener, with a client of it already waiting.
Started start_on_loopback(
    const std::shared_ptr<DaemonState>& state,
    const std::function<asio::awaitable<void>(platform::LoopbackListener)>& loop) {
    auto listener = platform::LoopbackListener::create(state->executor, 0);
    EXPECT_TRUE(listener.ok());
    Started started;
    if (!listener) return started;
    auto port = listener->port();
    started.client = connect_tcp_client(port ? *port : 0);
    started.loop = runtime::spawn_task(state->executor, loop(std::move(*listener)), "loop");
    return started;
}

const ListenerCase kListeners[] = {
    {"pipe",
     [](const std::shared_ptr<DaemonState>& state) {
         const std::string endpoint =
             "@kavrel-accept-test-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
         auto listener = platform::PipeListener::create(state->executor, endpoint);
         EXPECT_TRUE(listener.ok());
         Started started;
         if (!listener) return started;
         started.client = connect_pipe_client(endpoint);
         started.loop = runtime::spawn_task(
             state->executor, run_pipe_accept_loop(std::move(*listener), state), "loop");
         return started;
     }},
    {"app_websocket",
     [](const std::shared_ptr<DaemonState>& state) {
         return start_on_loopback(state, [&state](platform::LoopbackListener listener) {
             return run_tcp_accept_loop(std::move(listener), state);
         });
     }},
    {"ahp",
     [](const std::shared_ptr<DaemonState>& state) {
         return start_on_loopback(state, [&state](platform::LoopbackListener listener) {
             return run_ahp_accept_loop(std::move(listener), AhpServer::create(state, {}));
         });
     }},
};

void PrintTo(const ListenerCase& c, std::ostream* out) {
    *out << c.name;
}

class AcceptLoopDescriptors : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(AcceptLoopDescriptors, NoneIsInheritableAtAnyStep) {
    const std::set<int> before = inheritable_descriptors();
    asio::io_context io(1);
    auto state = state_on(io);
    Started started = GetParam().start(state);
    ASSERT_GE(started.client, 0) << std::strerror(errno);

    const auto give_up = std::chrono::steady_clock::now() + testing::kHangLimit;
    int steps = 0;
    std::string first_leak;  // the first step that left one, and the descriptor
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < give_up) {
        if (io.run_one_for(std::chrono::milliseconds(50)) == 0) {
            done = served(started.client);
            continue;
        }
        ++steps;
        for (const int fd : inheritable_descriptors()) {
            if (first_leak.empty() && !before.contains(fd)) {
                first_leak = "after step " + std::to_string(steps) + ": " + described(fd);
            }
        }
        done = served(started.client);
    }
    EXPECT_TRUE(done) << "the client was never served";
    EXPECT_EQ(first_leak, "") << "an inheritable descriptor";

    request_shutdown(*state);
    while (!started.loop.is_finished() && std::chrono::steady_clock::now() < give_up) {
        io.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started.loop.is_finished());
    ::close(started.client);
}

INSTANTIATE_TEST_SUITE_P(Listeners, AcceptLoopDescriptors, ::testing::ValuesIn(kListeners),
                         [](const ::testing::TestParamInfo<ListenerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kavrel::daemon
