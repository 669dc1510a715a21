// Session bus throughput: text_delta events (100-byte deltas) through SessionBus::publish to
// 0, 1, 4 and 16 in-process receivers. Each publish numbers the event, folds it into the
// live state, writes its text once, logs it and broadcasts the shared bytes.
//
// Baseline, same run, same bytes: for each event, one std::string copy of its envelope text
// per receiver (at least one) pushed through an UnboundedQueue and taken out again, which is
// what handing each consumer its own copy of the line would cost at least. The ratio is bus
// events per second over baseline events per second.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/unbounded_queue.h"
#include "session_bus/session_bus.h"

namespace {

namespace asio = boost::asio;
using kavrel::daemon::EventReceiver;
using kavrel::daemon::SessionBus;
using kavrel::daemon::SharedEvent;
using kavrel::runtime::UnboundedQueue;
namespace wire = kavrel::wire;

constexpr int kBatch = 1024;  // below the broadcast's capacity: no receiver lags
constexpr std::size_t kDeltaBytes = 100;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<SessionBus> new_bus() {
    wire::SessionMeta meta;
    meta.session_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    meta.cwd = "/home/user/project";
    meta.engine = "mock";
    return SessionBus::create("0190a1b2-c3d4-7e5f-8a9b-111111111111", meta, 2048, 8 << 20);
}

// Publishes `events` deltas; after each batch every receiver takes what it holds.
asio::awaitable<void> publish_all(std::shared_ptr<SessionBus> bus,
                                  std::vector<EventReceiver>& receivers, int events,
                                  std::size_t& checksum, std::string& sample) {
    const std::string delta(kDeltaBytes, 'x');
    for (int done = 0; done < events;) {
        for (int i = 0; i < kBatch && done < events; ++i, ++done) {
            wire::SessionEventKind event = wire::event::TextDelta{delta};
            SharedEvent made = co_await bus->publish(std::move(event));
            if (sample.empty()) sample = made->text();
        }
        for (EventReceiver& r : receivers) {
            for (auto next = r.try_recv(); next; next = r.try_recv())
                checksum += (*next)->text().size();
        }
        // A finished turn empties the in-flight text, as real turns do.
        wire::SessionEventKind idle = wire::event::SessionStatusChanged{wire::SessionStatus::idle};
        (void)co_await bus->publish(std::move(idle));
    }
}

double bus_rate(int receivers_wanted, int events, std::string& sample) {
    auto bus = new_bus();
    asio::io_context io;
    std::vector<EventReceiver> receivers;
    std::size_t checksum = 0;
    auto attach_all = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < receivers_wanted; ++i) {
            auto attached = co_await bus->attach(std::nullopt, std::nullopt);
            receivers.push_back(std::move(attached.events));
        }
    };
    asio::co_spawn(io, attach_all(), asio::detached);
    io.run();
    io.restart();
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, publish_all(bus, receivers, events, checksum, sample), asio::detached);
    io.run();
    const double s = seconds_since(start);
    if (receivers_wanted > 0 && checksum == 0) std::fprintf(stderr, "nothing received\n");
    return events / s;
}

double baseline_rate(int receivers_wanted, int events, const std::string& text) {
    const int copies = receivers_wanted > 0 ? receivers_wanted : 1;
    std::vector<UnboundedQueue<std::string>::Sender> senders;
    std::vector<UnboundedQueue<std::string>::Receiver> queues;
    for (int i = 0; i < copies; ++i) {
        auto [tx, rx] = UnboundedQueue<std::string>::make();
        senders.push_back(std::move(tx));
        queues.push_back(std::move(rx));
    }
    std::size_t checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < events;) {
        for (int i = 0; i < kBatch && done < events; ++i, ++done) {
            for (auto& tx : senders) {
                if (!tx.push(std::string(text))) return 0;
            }
        }
        bool closed = false;
        for (auto& rx : queues) {
            while (auto item = rx.try_recv(closed)) checksum += item->size();
        }
    }
    const double s = seconds_since(start);
    if (checksum == 0) std::fprintf(stderr, "nothing queued\n");
    return events / s;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int events = quick ? 200000 : 1000000;
    std::string sample;
    (void)bus_rate(1, 20000, sample);  // warm up, and learn the envelope text
    std::printf("session bus: %d text_delta events (%zu-byte deltas, %zu-byte envelopes) per row\n",
                events, kDeltaBytes, sample.size());
    std::printf(
        "baseline: per event, one std::string copy of the envelope text per receiver\n"
        "(at least one) pushed through an UnboundedQueue and taken out\n\n");
    std::printf("%-10s %18s %18s %8s\n", "receivers", "bus events/s", "baseline events/s", "ratio");
    for (int receivers : {0, 1, 4, 16}) {
        const double bus = bus_rate(receivers, events, sample);
        const double base = baseline_rate(receivers, events, sample);
        std::printf("%-10d %18.0f %18.0f %8.2f\n", receivers, bus, base, bus / base);
    }
    return 0;
}
