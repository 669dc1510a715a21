#pragma once

// A real session bus with a receiver attached, for the engine code that turns worker messages
// into session events. Each event reads back as its compact JSON with the made-up parts (new
// ids, clock readings) replaced by markers, so a test can spell out the exact events it wants.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/acp/worker_tables.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "session_bus/session_bus.h"
#include "support/coroutines.h"
#include "support/golden.h"
#include "wire/session_events.h"

namespace kavrel::daemon::testing {

namespace asio = boost::asio;
using kavrel::testing::parse_json;
using kavrel::testing::run_to_end;

inline constexpr std::string_view kProbeEpoch = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// A lowercase hyphenated UUID text.
inline bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "<prefix><uuid>" for made-up ids, "<now>" for clock readings (members ending "_ms" that are
// not zero).
inline void mark_made_up_parts(json::Value& value) {
    if (json::Array* items = value.if_array()) {
        for (json::Value& item : *items) mark_made_up_parts(item);
        return;
    }
    json::Object* object = value.if_object();
    if (!object) return;
    for (json::Member& member : *object) {
        if (member.key.ends_with("_ms") && member.value.kind() == json::Kind::unsigned_int &&
            member.value.as_u64() != 0) {
            member.value = "<now>";
        } else if (const std::string* text = member.value.if_string();
                   text && text->size() > 36 && is_uuid_text(text->substr(text->size() - 36))) {
            member.value = text->substr(0, text->size() - 36) + "<uuid>";
        } else {
            mark_made_up_parts(member.value);
        }
    }
}

// The event as it went out: read from the published text as a value, so that a member written
// as null stays in.
inline std::string probe_text(const SharedEvent& published) {
    json::Value envelope = parse_json(published->text());
    json::Object* members = envelope.if_object();
    json::Value* event = members ? members->find("event") : nullptr;
    if (!event) throw std::runtime_error("a published text without its event");
    // The whole meta would drown the table; the tests read the meta from a snapshot.
    const std::string* type = event->find_string("type");
    if (type && *type == "session_meta_updated") return "session_meta_updated";
    mark_made_up_parts(*event);
    return json::to_compact(*event);
}

class BusProbe {
  public:
    explicit BusProbe(wire::SessionMeta meta = default_meta())
        : bus(SessionBus::create(std::string(kProbeEpoch), std::move(meta), 2048, 8 << 20)) {
        run_to_end(subscribe());
    }

    static wire::SessionMeta default_meta() {
        wire::SessionMeta meta;
        meta.session_id = "s1";
        meta.cwd = "/work";
        meta.engine = "python";
        return meta;
    }

    // The events published since the last call, in order.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        while (true) {
            auto next = receiver_->try_recv();
            if (!next) break;
            out.push_back(probe_text(*next));
        }
        return out;
    }

    wire::SessionMeta meta() {
        std::optional<wire::SessionStateSnapshot> snapshot;
        run_to_end([](std::shared_ptr<SessionBus> bus,
                      std::optional<wire::SessionStateSnapshot>& out) -> asio::awaitable<void> {
            out = co_await bus->snapshot();
        }(bus, snapshot));
        return snapshot->session_meta;
    }

    std::shared_ptr<SessionBus> bus;
    WorkerTables tables;

  private:
    asio::awaitable<void> subscribe() {
        BusAttachment attached = co_await bus->attach(std::nullopt, std::nullopt);
        receiver_.emplace(std::move(attached.events));
    }

    std::optional<EventReceiver> receiver_;
};

}  // namespace kavrel::daemon::testing
