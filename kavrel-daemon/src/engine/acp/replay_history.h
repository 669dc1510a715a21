#pragma once

// The history a worker replays on "session/load", rebuilt from its chunks into whole committed
// messages. Replayed chunks never make live events and do not depend on a running turn.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/acp/worker_tables.h"
#include "json/value.h"

namespace kavrel::daemon {

class SessionBus;

// The members of a chunk that the translation reads before it tells live from replayed, so
// both handlings work on the same values.
struct ChunkFields {
    std::string text;                            // agent chunks: "/content/text"
    std::string tool_call_id;                    // tool calls: "toolCallId", else "tool"
    std::string title;                           // "tool_call": "title", else "tool"
    std::optional<std::string> tool_name;        // "_meta" "tolv/toolName"
    std::optional<std::string> status;           // "status" when a text
    std::optional<std::string> terminal_output;  // "_meta" "/terminal_output/data"
    bool steered = false;                        // user chunks: "_meta" "tolv/steered"
    std::optional<std::string> steer_id;         // "_meta" "tolv/steerId", non-empty
};

// One replayed chunk of kind "user_message_chunk", "agent_message_chunk",
// "agent_thought_chunk", "tool_call" or "tool_call_update"; other kinds are ignored.
boost::asio::awaitable<void> replay_chunk(std::string_view kind, const json::Value& update,
                                          const ChunkFields& fields, GuardedReplay& replay,
                                          SessionBus& bus);

// On the locked accumulator. The session opener calls both, in this order, once "session/load"
// has been answered.
boost::asio::awaitable<void> flush_replayed_user_message(ReplayAccumulator& replay,
                                                         SessionBus& bus);
boost::asio::awaitable<void> commit_replayed_message(ReplayAccumulator& replay, SessionBus& bus);

// Both of the above under the accumulator's lock.
boost::asio::awaitable<void> finish_replay(GuardedReplay& replay, SessionBus& bus);

}  // namespace kavrel::daemon
