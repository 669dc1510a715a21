// AHP endpoint throughput: the text deltas of one busy session, published on its session bus,
// read back by the endpoint's forwarder as the daemon does (each event's text parsed back into
// its record) and turned into "action" notifications queued on 1 and on 8 subscribed IDE
// connections (projection, numbering, one serialisation per action, the queue of each
// connection, the replay log); and the time a reconnect takes to replay a full log.
//
// Baseline, same run, same deltas: the app pipe's way up to the same point, the session bus
// publishing those events and the event pusher's step queueing their notifications on one
// connection. Targets: one IDE client at least a quarter of the app pipe's rate; 8 clients at
// least half of one client's per-client rate. The three rows run in alternating slices of ten
// turns, each on its own bus, endpoint and queues kept between slices.

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ahp/follow.h"
#include "ahp/server.h"
#include "ahp/subscriptions.h"
#include "session_bus/session_bus.h"
#include "transport/pushers.h"

namespace {

namespace asio = boost::asio;
using namespace kavrel;
using daemon::AhpServer;
using daemon::SessionsHold;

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
    std::vector<runtime::OutgoingItem> taken;
    wire::EventNotificationReader reader;  // the forwarder's
};

Endpoint make_endpoint(int clients) {
    Endpoint e;
    e.server = AhpServer::create(std::make_shared<daemon::DaemonState>(), {});
    e.server->with_sessions([&](SessionsHold& s) {
        wire::SessionStateSnapshot snapshot;
        snapshot.session_meta.session_id = kSession;
        snapshot.session_meta.cwd = "/home/user/project";
        auto projection = ahp::SessionProjection::from_snapshot(snapshot, std::nullopt, 1000);
        s.sessions.channel_index[projection.chat_uri] = kSession;
        s.sessions.channel_index[projection.session_uri] = kSession;
        const std::string chat = projection.chat_uri;
        s.sessions.projections.insert_or_assign(kSession, std::move(projection));
        for (int i = 0; i < clients; ++i) {
            auto [tx, rx] = daemon::AhpOutgoing::make();
            daemon::AhpConnection c;
            c.id = static_cast<std::uint64_t>(i + 1);
            std::tie(c.outgoing, c.hold) = tx.gated();  // as the endpoint's
            c.initialised = true;
            c.subscriptions.insert(chat);
            s.connections.add(std::move(c));
            e.queues.push_back(std::move(rx));
        }
    });
    return e;
}

// One event through the forwarder's step, as a bus would hand it on.
void publish(Endpoint& e, wire::SessionEventKind event) {
    wire::EventEnvelope envelope{kSession, "epoch", ++e.seq, 1000 + e.seq, std::move(event)};
    const daemon::SharedEvent shared = daemon::make_shared_event(envelope);
    daemon::forward_session_events(*e.server, kSession, std::span(&shared, 1), e.reader);
}

// Each queue taken whole, as a connection's writer takes it.
void drain(Endpoint& e) {
    for (auto& q : e.queues) {
        e.taken.clear();
        (void)q.try_recv_all(e.taken);
        e.received += e.taken.size();
    }
    e.taken.clear();
}

// What one row has delivered and the time it took, summed over its slices.
struct Rate {
    std::uint64_t items = 0;
    double seconds = 0;
    double per_second() const { return seconds > 0 ? static_cast<double>(items) / seconds : 0; }
};

using Arrived = std::vector<std::shared_ptr<const daemon::PublishedEvent>>;

// Everything the receiver holds, in batches, as the app pipe's pusher and the endpoint's
// forwarder take it; `take` sees each batch.
template <class Take>
void take_events(daemon::EventReceiver& rx, Arrived& arrived, Take& take) {
    for (;;) {
        arrived.clear();
        (void)rx.try_recv_many(arrived, 256);
        if (arrived.empty()) return;
        take(arrived);
    }
}

// Whole turns published on a session bus with one attached receiver: a user message, the
// deltas, the end.
class BusFeed {
  public:
    BusFeed() {
        wire::SessionMeta meta;
        meta.session_id = kSession;
        meta.cwd = "/home/user/project";
        meta.engine = "mock";
        bus_ = daemon::SessionBus::create("epoch", meta, 2048, 8 << 20);
        auto attach = [](std::shared_ptr<daemon::SessionBus> b,
                         std::optional<daemon::EventReceiver>& out) -> asio::awaitable<void> {
            auto attached = co_await b->attach(std::nullopt, std::nullopt);
            out.emplace(std::move(attached.events));
        };
        asio::co_spawn(io_, attach(bus_, rx_), asio::detached);
        io_.run();
    }

    template <class Take>
    void run(int turns, Take& take) {
        io_.restart();
        asio::co_spawn(io_, turns_on_bus(turns, take), asio::detached);
        io_.run();
    }

  private:
    template <class Take>
    asio::awaitable<void> turns_on_bus(int turns, Take& take) {
        const std::string delta(kDeltaBytes, 'x');
        for (int t = 0; t < turns; ++t, ++turn_) {
            wire::SessionEventKind user = wire::event::MessageCommitted{user_message(turn_)};
            (void)co_await bus_->publish(std::move(user));
            for (int i = 0; i < kTurnDeltas; ++i) {
                wire::SessionEventKind event = wire::event::TextDelta{delta};
                (void)co_await bus_->publish(std::move(event));
                if (i % 256 == 255) take_events(*rx_, arrived_, take);
            }
            wire::SessionEventKind end = wire::event::TurnFinished{"end_turn"};
            (void)co_await bus_->publish(std::move(end));
            take_events(*rx_, arrived_, take);
        }
    }

    std::shared_ptr<daemon::SessionBus> bus_;
    asio::io_context io_;
    std::optional<daemon::EventReceiver> rx_;
    Arrived arrived_;
    int turn_ = 0;
};

// The app pipe's way: the event pusher's step, each batch of events onto a connection's
// queue as the notifications the bus wrote, and the queue taken whole as its writer takes it.
class BusRow {
  public:
    BusRow() {
        auto [tx, rx] = rpc::OutgoingQueue::make();
        outgoing_.emplace(std::move(tx));
        queue_.emplace(std::move(rx));
    }

    void run(int turns, Rate& rate) {
        std::uint64_t received = 0;
        auto push = [&](Arrived& arrived) {
            daemon::add_event_notifications(batch_, arrived, 0);
            if (!batch_.empty()) (void)outgoing_->push_all(batch_);
            taken_.clear();
            (void)queue_->try_recv_all(taken_);
            received += taken_.size();
        };
        const auto start = std::chrono::steady_clock::now();
        feed_.run(turns, push);
        rate.seconds += seconds_since(start);
        rate.items += received;
    }

  private:
    BusFeed feed_;
    std::optional<rpc::OutgoingQueue::Sender> outgoing_;
    std::optional<rpc::OutgoingQueue::Receiver> queue_;
    std::vector<runtime::OutgoingItem> batch_, taken_;
};

// The same turns through the endpoint: every event forwarded, every connection's queue taken.
// Counts the actions delivered per client.
class AhpRow {
  public:
    explicit AhpRow(int clients) : clients_(clients), e_(make_endpoint(clients)) {}

    void run(int turns, Rate& rate) {
        auto forward = [&](Arrived& arrived) {
            daemon::forward_session_events(*e_.server, kSession, arrived, e_.reader);
            drain(e_);
        };
        const std::uint64_t before = e_.received;
        const auto start = std::chrono::steady_clock::now();
        feed_.run(turns, forward);
        rate.seconds += seconds_since(start);
        rate.items += (e_.received - before) / static_cast<std::uint64_t>(clients_);
    }

  private:
    int clients_;
    Endpoint e_;
    BusFeed feed_;
};

// With a full replay log (one turn of 5000 deltas): a reconnect that replays every logged
// action, and a subscribe to the chat, whose snapshot holds the turn's whole text.
struct FullLogTimes {
    double reconnect_ms = 0;
    double subscribe_ms = 0;
};

FullLogTimes full_log_times() {
    Endpoint e = make_endpoint(1);
    const std::string delta(kDeltaBytes, 'x');
    publish(e, wire::event::MessageCommitted{user_message(0)});
    for (int i = 0; i < 5000; ++i) publish(e, wire::event::TextDelta{delta});
    drain(e);
    const bool full = e.server->action_log.inspect(
        [](const daemon::EventLog& log) { return log.size() == daemon::kReplayEntries; });
    const std::uint64_t floor = full ? e.server->action_log.floor() : 0;
    if (floor == 0) std::fprintf(stderr, "the log is not full\n");
    const std::string chat = "ahp-chat:/" + kSession;
    json::Object params;
    params.insert("clientId", std::string("bench"));
    params.insert("lastSeenServerSeq", floor);
    json::Array subscriptions;
    subscriptions.push_back(chat);
    params.insert("subscriptions", std::move(subscriptions));
    const json::Value reconnect(std::move(params));
    json::Object subscribe_params;
    subscribe_params.insert("channel", chat);
    const json::Value subscribe(std::move(subscribe_params));

    constexpr int kRounds = 50;
    FullLogTimes out;
    std::size_t actions = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto result = daemon::ahp_reconnect(*e.server, 1, reconnect);
        if (result) actions += result->as_object().find("actions")->as_array().size();
        drain(e);
    }
    out.reconnect_ms = seconds_since(start) * 1000 / kRounds;
    if (actions == 0) std::fprintf(stderr, "nothing replayed\n");
    std::size_t snapshots = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (daemon::ahp_subscribe(*e.server, 1, subscribe)) ++snapshots;
        drain(e);
    }
    out.subscribe_ms = seconds_since(start) * 1000 / kRounds;
    if (snapshots != kRounds) std::fprintf(stderr, "a subscribe failed\n");
    return out;
}

// The resident memory of this process in KiB; 0 when unreadable.
std::uint64_t resident_kib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

// A followed session over many turns of 64 KiB streamed each, one subscribed client draining
// its queue: the resident memory after the first hundred turns and at the end.
struct Soak {
    std::uint64_t at_hundred_kib = 0;
    std::uint64_t at_end_kib = 0;
};

Soak soak(int turns) {
    Endpoint e = make_endpoint(1);
    const std::string delta(kDeltaBytes, 'x');
    constexpr int kDeltas = 64 * 1024 / kDeltaBytes;
    Soak out;
    for (int t = 0; t < turns; ++t) {
        publish(e, wire::event::MessageCommitted{user_message(t)});
        for (int i = 0; i < kDeltas; ++i) publish(e, wire::event::TextDelta{delta});
        publish(e, wire::event::TurnFinished{"end_turn"});
        drain(e);
        if (t + 1 == 100) out.at_hundred_kib = resident_kib();
    }
    out.at_end_kib = resident_kib();
    return out;
}

void verdict(bool met, const char* what) {
    std::printf("%s %s\n", met ? "met" : "MISSED", what);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // The rows take turns in short slices, so that a stretch when this thread runs slower (a
    // shared machine) weighs on every row alike instead of on whichever ran then.
    const int slices = quick ? 5 : 60;
    constexpr int kSliceTurns = 10;
    spdlog::set_level(spdlog::level::off);  // one line per reconnect would be measured too
    std::printf(
        "AHP endpoint: %d turns of %d text deltas (%zu bytes each) per row, "
        "in %d slices taken in turn\n",
        slices * kSliceTurns, kTurnDeltas, kDeltaBytes, slices);
    std::printf(
        "baseline: the app pipe's way, the same events published on a session bus and queued "
        "on one connection by the event pusher's step\n\n");
    BusRow bus_row;
    AhpRow one_row(1);
    AhpRow eight_row(8);
    Rate warm;
    one_row.run(2, warm);
    bus_row.run(2, warm);
    Rate bus_rate, one_rate, eight_rate;
    for (int i = 0; i < slices; ++i) {
        bus_row.run(kSliceTurns, bus_rate);
        one_row.run(kSliceTurns, one_rate);
        eight_row.run(kSliceTurns, eight_rate);
    }
    const double bus = bus_rate.per_second();
    const double one = one_rate.per_second();
    const double eight = eight_rate.per_second();
    std::printf("%-34s %14.0f\n", "app pipe events/s (baseline)", bus);
    std::printf("%-34s %14.0f  ratio to app pipe %.2f (target >= 0.25)\n", "1 client: actions/s",
                one, one / bus);
    std::printf("%-34s %14.0f  ratio to 1 client %.2f (target >= 0.50)\n",
                "8 clients: actions/s per client", eight, eight / one);
    const FullLogTimes full = full_log_times();
    std::printf("%-34s %14.2f ms\n", "reconnect replaying a full log", full.reconnect_ms);
    std::printf("%-34s %14.2f ms\n", "subscribe with a full log", full.subscribe_ms);
    const int soak_turns = quick ? 200 : 1000;
    const Soak grown = soak(soak_turns);
    const double growth_mib =
        (static_cast<double>(grown.at_end_kib) - static_cast<double>(grown.at_hundred_kib)) / 1024;
    std::printf("%-34s %14.1f MiB at turn 100, %.1f MiB at turn %d (growth %.1f MiB)\n",
                "resident, a session of 64 KiB turns", grown.at_hundred_kib / 1024.0,
                grown.at_end_kib / 1024.0, soak_turns, growth_mib);
    std::printf("\n");
    verdict(one / bus >= 0.25, "1 client at least 0.25 of the app pipe's rate");
    verdict(eight / one >= 0.5, "8 clients at least 0.5 of one client's per-client rate");
    verdict(growth_mib <= 8, "resident memory flat (at most 8 MiB more) after the first 100 turns");
    return 0;
}
