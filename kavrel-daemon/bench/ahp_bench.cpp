// AHP endpoint throughput: the text deltas of one busy session turned into "action"
// notifications and queued on 1 and on 8 subscribed IDE connections (projection, numbering,
// one serialisation per action, a copy per connection, the replay log), and the time a
// reconnect takes to replay a full log.
//
// Baseline, same run, same deltas: the session bus publishing those events to one receiver,
// which is what the app pipe's pusher reads and sends. Targets: one IDE client at least a
// quarter of the bus rate; 8 clients at least half of one client's per-client rate.

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ahp/server.h"
#include "session_bus/session_bus.h"

namespace {

namespace asio = boost::asio;
using namespace kavrel;
using daemon::AhpServer;
using daemon::AhpServerState;

constexpr std::size_t kDeltaBytes = 100;
constexpr int kTurnDeltas = 1000;  // deltas per turn
const std::string kSession = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

wire::CommittedMessage user_message(int turn) {
    wire::CommittedMessage m;
    m.id = "u" + std::to_string(turn);
    m.role = "user";
    m.text = "turn " + std::to_string(turn);
    return m;
}

struct Endpoint {
    std::shared_ptr<AhpServer> server;
    std::vector<daemon::AhpOutgoing::Receiver> queues;
    std::uint64_t seq = 0;
    std::uint64_t received = 0;
};

Endpoint make_endpoint(int clients) {
    Endpoint e;
    e.server = AhpServer::create(std::make_shared<daemon::DaemonState>(), {});
    e.server->with_state([&](AhpServerState& s) {
        wire::SessionStateSnapshot snapshot;
        snapshot.session_meta.session_id = kSession;
        snapshot.session_meta.cwd = "/home/user/project";
        auto projection = ahp::SessionProjection::from_snapshot(snapshot, std::nullopt, 1000);
        s.channel_index[projection.chat_uri] = kSession;
        s.channel_index[projection.session_uri] = kSession;
        const std::string chat = projection.chat_uri;
        s.followed_sessions.insert_or_assign(kSession, std::move(projection));
        for (int i = 0; i < clients; ++i) {
            auto [tx, rx] = daemon::AhpOutgoing::make();
            daemon::AhpConnection c;
            c.outgoing = std::move(tx);
            c.initialised = true;
            c.subscriptions.insert(chat);
            s.connections.emplace(static_cast<std::uint64_t>(i + 1), std::move(c));
            e.queues.push_back(std::move(rx));
        }
    });
    return e;
}

void publish(Endpoint& e, wire::SessionEventKind event) {
    wire::EventEnvelope envelope{kSession, "epoch", ++e.seq, 1000 + e.seq, std::move(event)};
    e.server->publish_session_event(kSession, envelope);
}

void drain(Endpoint& e) {
    bool closed = false;
    for (auto& q : e.queues) {
        while (auto item = q.try_recv(closed)) ++e.received;
    }
}

// Whole turns: a user message, the deltas, the end. Returns actions delivered per second per
// client.
double ahp_rate(int clients, int turns) {
    Endpoint e = make_endpoint(clients);
    const std::string delta(kDeltaBytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < turns; ++t) {
        publish(e, wire::event::MessageCommitted{user_message(t)});
        for (int i = 0; i < kTurnDeltas; ++i) {
            publish(e, wire::event::TextDelta{delta});
            if (i % 256 == 255) drain(e);
        }
        publish(e, wire::event::TurnFinished{"end_turn"});
        drain(e);
    }
    const double s = seconds_since(start);
    return static_cast<double>(e.received) / clients / s;
}

asio::awaitable<void> bus_turns(std::shared_ptr<daemon::SessionBus> bus, daemon::EventReceiver& rx,
                                int turns, std::uint64_t& received) {
    const std::string delta(kDeltaBytes, 'x');
    for (int t = 0; t < turns; ++t) {
        wire::SessionEventKind user = wire::event::MessageCommitted{user_message(t)};
        (void)co_await bus->publish(std::move(user));
        for (int i = 0; i < kTurnDeltas; ++i) {
            wire::SessionEventKind event = wire::event::TextDelta{delta};
            (void)co_await bus->publish(std::move(event));
            if (i % 256 == 255) {
                for (auto next = rx.try_recv(); next; next = rx.try_recv()) ++received;
            }
        }
        wire::SessionEventKind end = wire::event::TurnFinished{"end_turn"};
        (void)co_await bus->publish(std::move(end));
        for (auto next = rx.try_recv(); next; next = rx.try_recv()) ++received;
    }
}

double bus_rate(int turns) {
    wire::SessionMeta meta;
    meta.session_id = kSession;
    meta.cwd = "/home/user/project";
    meta.engine = "mock";
    auto bus = daemon::SessionBus::create("epoch", meta, 2048, 8 << 20);
    asio::io_context io;
    std::optional<daemon::EventReceiver> rx;
    auto attach = [](std::shared_ptr<daemon::SessionBus> b,
                     std::optional<daemon::EventReceiver>& out) -> asio::awaitable<void> {
        auto attached = co_await b->attach(std::nullopt, std::nullopt);
        out.emplace(std::move(attached.events));
    };
    asio::co_spawn(io, attach(bus, rx), asio::detached);
    io.run();
    io.restart();
    std::uint64_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, bus_turns(bus, *rx, turns, received), asio::detached);
    io.run();
    return static_cast<double>(received) / seconds_since(start);
}

// A reconnect that replays every logged action of a full log.
double replay_ms() {
    Endpoint e = make_endpoint(1);
    const std::string delta(kDeltaBytes, 'x');
    publish(e, wire::event::MessageCommitted{user_message(0)});
    for (int i = 0; i < 5000; ++i) publish(e, wire::event::TextDelta{delta});
    drain(e);
    const std::uint64_t floor = e.server->with_state([](AhpServerState& s) {
        return s.replay_log.size() == daemon::kReplayEntries ? s.replay_floor : 0;
    });
    if (floor == 0) std::fprintf(stderr, "the log is not full\n");
    json::Object params;
    params.insert("clientId", std::string("bench"));
    params.insert("lastSeenServerSeq", floor);
    json::Array subscriptions;
    subscriptions.push_back("ahp-chat:/" + kSession);
    params.insert("subscriptions", std::move(subscriptions));
    const json::Value value(std::move(params));
    constexpr int kRounds = 50;
    const auto start = std::chrono::steady_clock::now();
    std::size_t actions = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto result = e.server->reconnect(1, value);
        if (result) actions += result->as_object().find("actions")->as_array().size();
        drain(e);
    }
    if (actions == 0) std::fprintf(stderr, "nothing replayed\n");
    return seconds_since(start) * 1000 / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int turns = quick ? 50 : 300;
    spdlog::set_level(spdlog::level::off);  // one line per reconnect would be measured too
    (void)ahp_rate(1, 5);
    std::printf("AHP endpoint: %d turns of %d text deltas (%zu bytes each) per row\n", turns,
                kTurnDeltas, kDeltaBytes);
    std::printf("baseline: the session bus publishing the same events to one receiver\n\n");
    const double bus = bus_rate(turns);
    const double one = ahp_rate(1, turns);
    const double eight = ahp_rate(8, turns);
    std::printf("%-34s %14.0f\n", "bus events/s (baseline)", bus);
    std::printf("%-34s %14.0f  ratio to bus %.2f (target >= 0.25)\n", "1 client: actions/s", one,
                one / bus);
    std::printf("%-34s %14.0f  ratio to 1 client %.2f (target >= 0.50)\n",
                "8 clients: actions/s per client", eight, eight / one);
    std::printf("%-34s %14.2f ms\n", "reconnect replaying a full log", replay_ms());
    return 0;
}
