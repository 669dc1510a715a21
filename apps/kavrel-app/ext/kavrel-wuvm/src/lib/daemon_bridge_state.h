#pragma once

// The state of one DaemonBridge: an imitated daemon session that numbers its events from 1
// under one epoch, keeps a replay ring bounded by count and by bytes of JSON text, and answers
// an attach with the missed events or a gap and a full snapshot.
//
//   DaemonBridgeState s = DaemonBridgeState::make(std::nullopt, std::nullopt);
//   s.emit_text_delta("hi");                     // seq 1; listeners get the event's text
//   codec::SpikeAttachResponse a = s.attach("epoch-spike-01", 0);   // replays event 1

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/test_double.h"
#include "host/host.h"

namespace kavrel::wuvm {

struct DaemonBridgeState {
    struct RingEntry {
        std::uint64_t seq = 0;
        std::uint64_t size = 0;  // bytes of the event's JSON text; the text is not kept
        client::codec::BufferedEvent event;
    };

    static constexpr std::uint64_t kDefaultMaxEvents = 2048;
    static constexpr std::uint64_t kMaxRingBytes = 8 * 1024 * 1024;

    std::string epoch;
    std::deque<RingEntry> ring;
    std::uint64_t ring_bytes = 0;
    std::uint64_t max_events = kDefaultMaxEvents;
    std::uint64_t max_ring_bytes = kMaxRingBytes;
    std::uint64_t seq = 0;
    std::vector<client::codec::SpikeMessage> committed_messages;
    std::optional<std::string> in_flight;
    std::vector<client::codec::SpikeTool> running_tools;
    std::map<std::string, client::codec::SpikeApproval> pending_approvals;
    std::vector<client::codec::SpikeSteer> pending_steers;
    std::string status = "idle";
    std::string model = "claude-sonnet-4-5";
    std::string thinking_level = "medium";
    std::string permission_mode = "ask";
    std::vector<host::Function> listeners;

    // maxEvents absent gives 2048 and 0 gives 1; the epoch is taken as it stands.
    static DaemonBridgeState make(std::optional<std::string> epoch,
                                  std::optional<std::uint32_t> max_events);

    // Numbers the event, rings it (trimming the front to both bounds, the new event included)
    // and, when `notify`, hands its text to every listener in order. Returns its seq.
    std::uint64_t emit(client::codec::BufferedEvent event, bool notify);

    std::uint64_t emit_text_delta(std::string_view delta);
    std::uint64_t request_approval(std::string request_id, std::string command);
    std::uint64_t resolve_approval(std::string request_id, std::string decision);
    std::uint64_t queue_steer(std::string steer_id, std::string preview);
    // Events pile up while no client listens: an approval, a steer, then `count` one-digit
    // text deltas, none of them delivered.
    std::uint64_t simulate_offline_overflow(std::uint32_t count, std::string approval_id,
                                            std::string steer_id);
    // Back to seq 0 and an idle session under the same epoch; listeners and bounds stay.
    void reset();

    std::uint64_t oldest_seq() const { return ring.empty() ? seq + 1 : ring.front().seq; }
    client::codec::SpikeAttachResponse attach(const std::optional<std::string>& last_epoch,
                                              std::optional<std::uint64_t> after_seq) const;

  private:
    void append_delta(std::string_view delta);
};

}  // namespace kavrel::wuvm
