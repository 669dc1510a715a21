/*
 * Turns a worker's notifications into session events on the bus. Text and thinking deltas of a
 * running turn take a short path: a light reader picks them out without parsing the whole value,
 * and HeldDeltas publishes them in batches, slowing down when receivers lag. Other updates publish
 * the held deltas before their own events, which keeps the order, and are then routed by kind:
 * replayed chunks to the history rebuild, live ones to events, with steer outcomes and btw texts
 * noted in the shared worker tables. A caller that passes its own HeldDeltas has to publish what
 * is left in it.
 */
#include "engine/acp/update_translation.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "engine/acp/acp_readers.h"
#include "engine/acp/config_options.h"
#include "engine/acp/replay_history.h"
#include "engine/turn_messages.h"
#include "home/home.h"
#include "home/worker_readers.h"
#include "json/reader.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"
#include "wire/methods.h"

namespace kavrel::daemon {

namespace {

using wire::SessionEventKind;
namespace event = wire::event;

boost::asio::awaitable<void> publish(SessionBus& bus, SessionEventKind e) {
    co_await bus.publish(std::move(e));
}

// Only a JSON true counts; a missing member, the text "true" or the number 1 is false.
bool is_true(const json::Value* value) {
    return value && value->is_bool() && value->as_bool();
}

// The members steps for user chunks and tool calls read, whatever the replay flag says.
ChunkFields read_chunk_fields(std::string_view kind, const json::Value& update) {
    ChunkFields f;
    const json::Value* meta = update.find("_meta");
    // A missing text leaves the field empty, so a caller that must tell missing from empty looks
    // the member up itself, as session_update does for agent chunks.
    if (const std::string* text = text_at(update, "/content/text")) f.text = *text;
    if (kind == "tool_call" || kind == "tool_call_update") {
        const std::string* id = text_member(update, "toolCallId");
        // Calls sent without an id all share the id "tool", so their updates still match a call.
        f.tool_call_id = id ? *id : "tool";
        const std::string* title = text_member(update, "title");
        f.title = title ? *title : "tool";
        if (const std::string* status = text_member(update, "status")) f.status = *status;
        if (meta) {
            if (const std::string* name = text_member(*meta, "tolv/toolName")) f.tool_name = *name;
            if (const std::string* data = text_at(*meta, "/terminal_output/data")) {
                f.terminal_output = *data;
            }
        }
    } else if (kind == "user_message_chunk" && meta) {
        f.steered = is_true(meta->find("tolv/steered"));
        const std::string* steer_id = text_member(*meta, "tolv/steerId");
        // An empty steer id counts as none, and live_user_chunk then ignores the chunk.
        if (steer_id && !steer_id->empty()) f.steer_id = *steer_id;
    }
    return f;
}

boost::asio::awaitable<void> live_tool_call(SessionBus& bus, const json::Value& update,
                                            ChunkFields f) {
    event::ToolStart start;
    start.tool_call_id = std::move(f.tool_call_id);
    // The event's name is the title shown to the user, while tool_name carries the name from
    // "_meta", which may be absent.
    start.name = std::move(f.title);
    start.tool_name = std::move(f.tool_name);
    if (const json::Value* raw_input = update.find("rawInput")) start.raw_input = *raw_input;
    co_await publish(bus, std::move(start));
}

boost::asio::awaitable<void> live_tool_call_update(SessionBus& bus, const json::Value& update,
                                                   ChunkFields f) {
    // One update can make two events, the output first and then the end. A completed call with the
    // plain content "ok" gives ToolUpdate "ok" and ToolEnd; one without a status but with the
    // "rawOutput" "50%" gives only the ToolUpdate.
    const std::string status = f.status.value_or("in_progress");
    const bool terminal_status = status == "completed" || status == "failed";
    const bool terminal_content = has_terminal_content(update);
    const json::Value* content = update.find("content");

    std::optional<std::string> chunk;
    // Terminal data is passed on in any status and goes before the other sources.
    if (f.terminal_output) {
        chunk = std::move(f.terminal_output);
    } else if (terminal_status && terminal_content) {
        // The terminal's output arrives through its own data; the content would repeat it.
    } else if (terminal_status) {
        // Content is read as output only once the call has ended; until then "rawOutput" is the
        // source.
        if (content) chunk = join_text_lines(*content);
    } else if (const std::string* raw_output = text_member(update, "rawOutput")) {
        chunk = *raw_output;
    }
    if (chunk && !chunk->empty()) {
        // The id is copied here because the end event below still needs it and moves it away.
        SessionEventKind e = event::ToolUpdate{f.tool_call_id, std::move(*chunk)};
        co_await publish(bus, std::move(e));
    }
    if (!terminal_status) co_return;

    event::ToolEnd end;
    end.tool_call_id = std::move(f.tool_call_id);
    end.status = status;
    // A failed call ends without diffs, even when its content holds some.
    if (status == "completed" && content) {
        end.diffs = home::collect_diff_entries(*content, home::kMaxDiffBytes);
    }
    if (const json::Value* code = find_pointer(update, "/_meta/terminal_exit/exit_code")) {
        end.exit_code = code->if_i64();
    }
    // Terminal content was kept out of the ToolUpdate above, so its text travels with the end
    // event instead.
    if (terminal_content && content) {
        std::string output = join_text_lines(*content);
        if (!output.empty()) end.output = std::move(output);
    }
    co_await publish(bus, std::move(end));
}

boost::asio::awaitable<void> live_user_chunk(SessionBus& bus, ChunkFields f,
                                             SteerOutcomes& steer_outcomes) {
    // Only a delivered steer shows up live; the worker's echo of the prompt does not.
    if (!f.steered || !f.steer_id) co_return;
    // The steer is announced before its message is committed, and also when the chunk has no text,
    // so its outcome is recorded either way.
    SessionEventKind announced = event::SteerAnnounced{*f.steer_id};
    co_await mark_steer_state(std::move(announced), steer_outcomes, bus);
    if (f.text.empty()) co_return;
    wire::CommittedMessage message;
    message.id = "steer-u-" + new_uuid_text();
    message.role = "user";
    message.text = std::move(f.text);
    message.steered = true;
    message.steer_id = std::move(f.steer_id);
    message.timestamp_ms = now_epoch_ms();
    SessionEventKind e = event::MessageCommitted{std::move(message)};
    co_await publish(bus, std::move(e));
}

// Text outside a turn is something the worker wants the user to see.
boost::asio::awaitable<void> agent_notice(SessionBus& bus, std::string text) {
    // Trimming only decides whether there is anything to show; the text is published with its
    // white space.
    if (text::trim_white_space(text).empty()) co_return;
    wire::CommittedMessage message;
    message.id = "notice-" + new_uuid_text();
    message.role = "system";
    message.text = std::move(text);
    message.timestamp_ms = now_epoch_ms();
    SessionEventKind e = event::MessageCommitted{std::move(message)};
    co_await publish(bus, std::move(e));
}

// A count has to be an unsigned JSON number; a missing member or a text gives none.
std::optional<std::uint64_t> usage_count(const json::Value* value) {
    if (!value || value->kind() != json::Kind::unsigned_int) return std::nullopt;
    return value->as_u64();
}

boost::asio::awaitable<void> usage_update(SessionBus& bus, const json::Value& update) {
    const std::optional<std::uint64_t> used = usage_count(update.find("used"));
    const std::optional<std::uint64_t> size = usage_count(update.find("size"));
    // Both counts are needed: a "used" of 1200 without a "size" publishes nothing.
    if (!used || !size) co_return;
    SessionEventKind e = event::ContextUsageUpdated{wire::ContextUsage{*used, *size}};
    co_await publish(bus, std::move(e));
}

// A running turn's deltas: the stream that must be fast.
bool is_running_delta(std::string_view kind, bool replayed, bool turn_running) {
    // Replayed chunks belong to the history, and text outside a turn becomes a notice, so neither
    // may take the fast path.
    return turn_running && !replayed &&
           (kind == "agent_message_chunk" || kind == "agent_thought_chunk");
}

// A delta without text is dropped; a full batch goes out at once.
boost::asio::awaitable<void> hold_delta(std::string_view kind, const std::string* text,
                                        SessionBus& bus, HeldDeltas& held) {
    if (!text) co_return;
    held.hold(kind, *text);
    if (held.full()) co_await held.publish(bus);
}

// The members of an object, each handed to `member` with the reader at its value; false on a
// repeated key among `keys` or when `member` declines. Other members are skipped.
template <std::size_t N, class F>
bool read_plain_object(json::Reader& r, const std::array<std::string_view, N>& keys, F member) {
    // On false the reader is left inside the object, without the leave that pairs with enter, so
    // the whole read has to be given up.
    if (r.peek() != '{' || !r.enter()) return false;
    r.bump();
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
        std::string_view key;
        // A negative result is a failure, zero the end of the object, and anything else a key to
        // handle.
        const int k = r.next_key(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        if (!r.colon()) return false;
        std::size_t i = 0;
        while (i < N && keys[i] != key) ++i;
        if (i == N) {
            if (!r.skip_value()) return false;
            continue;
        }
        // The member writes into the result as it goes, so a repeated key ends the read instead of
        // replacing the first value: {"text":"a","text":"b"} is declined at the second "text".
        if (seen[i]) return false;
        seen[i] = true;
        // The member has to read exactly its value, because the next key is looked for right after
        // it.
        if (!member(i)) return false;
    }
    r.bump();
    r.leave();
    return true;
}

bool read_text(json::Reader& r, std::string& out) {
    return r.peek() == '"' && r.read_string(out);
}

// A text without escapes, as a view of the reader's input (an escaped one would be a view of
// scratch space that the next key overwrites).
bool read_plain_text(json::Reader& r, std::string_view& out) {
    if (r.peek() != '"' || !r.read_string_view(out)) return false;
    const std::string_view input = r.text();
    // The view may point into another buffer, and plain <= on pointers into different buffers has
    // no specified result; std::less_equal gives a total order.
    const std::less_equal<const char*> within;
    return within(input.data(), out.data()) &&
           within(out.data() + out.size(), input.data() + input.size());
}

boost::asio::awaitable<void> session_update(const json::Value& params, SessionBus& bus,
                                            bool turn_running, WorkerTables& tables,
                                            HeldDeltas& held) {
    SteerOutcomes& steer_outcomes = tables.steer_outcomes;
    GuardedReplay& replay = tables.replay;
    GuardedOffer& offer = tables.offer;
    const json::Value* found = params.find("update");
    if (!found) co_return;
    const json::Value& update = *found;
    const std::string* kind_text = text_member(update, "sessionUpdate");
    // A missing kind becomes an empty view that matches no branch, so such an update only
    // publishes the deltas held before it.
    const std::string_view kind = kind_text ? std::string_view(*kind_text) : std::string_view();
    const bool replayed = is_true(find_pointer(update, "/_meta/isReplay"));

    if (is_running_delta(kind, replayed, turn_running)) {
        co_await hold_delta(kind, text_at(update, "/content/text"), bus, held);
        co_return;
    }
    // Everything else comes after the deltas before it.
    co_await held.publish(bus);

    if (kind == "usage_update") {
        co_await usage_update(bus, update);
    } else if (kind == "current_mode_update") {
        co_await apply_current_mode_update(update, bus);
    } else if (kind == "config_option_update") {
        co_await apply_config_option_update(update, bus, offer);
    } else if (kind == "available_commands_update") {
        co_await apply_available_commands_update(update, bus);
    } else if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
               kind == "user_message_chunk" || kind == "tool_call" || kind == "tool_call_update") {
        const bool agent_chunk = kind == "agent_message_chunk" || kind == "agent_thought_chunk";
        // An agent chunk without a text is dropped here, replayed or live, while one with an empty
        // text goes on.
        if (agent_chunk && !text_at(update, "/content/text")) co_return;
        ChunkFields fields = read_chunk_fields(kind, update);
        // Replay is asked about before anything live, so a replayed tool call goes to the history
        // even while a turn is running.
        if (replayed) {
            co_await replay_chunk(kind, update, fields, replay, bus);
        } else if (kind == "user_message_chunk") {
            co_await live_user_chunk(bus, std::move(fields), steer_outcomes);
        } else if (kind == "agent_message_chunk") {
            // Agent text gets this far only outside a turn, since a running turn's text was held
            // above.
            co_await agent_notice(bus, std::move(fields.text));
        } else if (!turn_running) {
            // Thinking and tool activity belong to a turn; outside one they are stale.
        } else if (kind == "tool_call") {
            co_await live_tool_call(bus, update, std::move(fields));
        } else {
            // Only "tool_call_update" is left: a live thought was either held above as a running
            // turn's delta or dropped as stale.
            co_await live_tool_call_update(bus, update, std::move(fields));
        }
    }
}

boost::asio::awaitable<void> queue_update(const json::Value& params, SessionBus& bus,
                                          SteerOutcomes& steer_outcomes) {
    const std::string reason = is_true(params.find("clearedByAbort")) ? "aborted" : "cleared";
    const json::Value* ids = params.find("clearedSteerIds");
    if (!ids || !ids->is_array()) co_return;
    // Each id is marked and published on its own, and one that is no text or is empty does not
    // stop the rest: ["a", "", 7, "b"] clears "a" and "b".
    for (const json::Value& id : ids->as_array()) {
        const std::string* steer_id = id.if_string();
        if (!steer_id || steer_id->empty()) continue;
        SessionEventKind cleared = event::SteerCleared{*steer_id, reason};
        co_await mark_steer_state(std::move(cleared), steer_outcomes, bus);
    }
}

boost::asio::awaitable<void> btw_update(const json::Value& params, SessionBus& bus,
                                        BtwTexts& btw_texts) {
    const std::string* id = text_member(params, "btwId");
    std::string btw_id = id ? *id : std::string();
    const std::string* kind_text = text_member(params, "kind");
    const std::string_view kind = kind_text ? std::string_view(*kind_text) : std::string_view();

    if (kind == "delta" || kind == "text_delta") {
        const std::string* delta = text_member(params, "delta");
        if (!delta) co_return;
        {
            // The braces release the lock before the publish. Only a text already in the table
            // grows; a delta for another id is published all the same but not collected.
            auto texts = co_await btw_texts.lock();
            auto entry = texts->find(btw_id);
            if (entry != texts->end()) entry->second += *delta;
        }
        SessionEventKind e = event::BtwDelta{std::move(btw_id), *delta};
        co_await publish(bus, std::move(e));
    } else if (kind == "done" || kind == "error") {
        event::BtwDone done;
        done.btw_id = std::move(btw_id);
        const std::string* stop_reason = text_member(params, "stopReason");
        // The worker's own reason comes first; without one, "error" ends with "error" and "done"
        // with "end_turn".
        done.stop_reason = stop_reason ? *stop_reason : kind == "error" ? "error" : "end_turn";
        if (const std::string* error = text_member(params, "error")) done.error = *error;
        co_await publish(bus, std::move(done));
    }
}

}  // namespace

// The readers below follow the nesting from the inside out: the members of "_meta" and "content",
// then those of "update", then the top level. A false from any of them fails the whole read, and
// the head may then be half filled.
bool read_session_update_head(json::Reader& r, SessionUpdateHead& head) {
    const auto meta = [&](std::size_t) {
        const int c = r.peek();
        if (c != 't' && c != 'f') return false;
        // The first letter is stepped over before the literal is matched, which is why only "rue"
        // or "alse" remains to be read.
        r.bump();
        head.replayed = c == 't';
        return r.read_literal(c == 't' ? "rue" : "alse");
    };
    const auto content = [&](std::size_t) { return read_text(r, head.text.emplace()); };
    const auto update = [&](std::size_t i) {
        switch (i) {
            case 0:
                // The kind and the session id are views of the text being read, so that text has
                // to outlive the head. The chunk's text is a string of the head's own and may
                // contain escapes.
                return read_plain_text(r, head.kind);
            case 1:
                return read_plain_object(r, std::array<std::string_view, 1>{"text"}, content);
            default:
                return read_plain_object(r, std::array<std::string_view, 1>{"isReplay"}, meta);
        }
    };
    const auto top = [&](std::size_t i) {
        if (i == 0) {
            // A session id that is not a text is skipped and stays unset; it does not fail the
            // read.
            if (r.peek() != '"') return r.skip_value();
            return read_plain_text(r, head.session_id.emplace());
        }
        return read_plain_object(
            r, std::array<std::string_view, 3>{"sessionUpdate", "content", "_meta"}, update);
    };
    bool has_update = false;
    const auto counted_top = [&](std::size_t i) {
        // The object reader accepts missing keys, so "update" is noted here: {"sessionId":"s"}
        // reads well as an object but is no usable head.
        has_update = has_update || i == 1;
        return top(i);
    };
    return read_plain_object(r, std::array<std::string_view, 2>{"sessionId", "update"},
                             counted_top) &&
           has_update;
}

std::optional<SessionUpdateHead> read_session_update_head(std::string_view params) {
    json::Reader r(params);
    SessionUpdateHead head;
    if (!read_session_update_head(r, head)) return std::nullopt;
    return head;
}

bool hold_running_delta(SessionUpdateHead& head, bool turn_running, HeldDeltas& held) {
    if (!is_running_delta(head.kind, head.replayed, turn_running)) return false;
    // This function cannot suspend to publish, so it declines the delta that would bring the batch
    // to kMaxHeld. The text is moved only after both checks, so the same head can still go to
    // translate_session_update.
    if (held.events.size() + 1 >= HeldDeltas::kMaxHeld) return false;
    // A delta without a text also returns true: it is dealt with by being dropped.
    if (head.text) held.hold(head.kind, std::move(*head.text));
    return true;
}

boost::asio::awaitable<void> translate_session_update(const SessionUpdateHead& head,
                                                      std::string_view params, SessionBus& bus,
                                                      WorkerTables& tables, HeldDeltas& held) {
    // The flag is loaded once and passed on, so a turn that starts or ends meanwhile cannot make
    // one update be judged in two ways.
    const bool turn_running = tables.turn_running.load();
    if (is_running_delta(head.kind, head.replayed, turn_running)) {
        co_await hold_delta(head.kind, head.text ? &*head.text : nullptr, bus, held);
        co_return;
    }
    // Anything else is rare enough for the free value the rest of the translation reads.
    Result<json::Value, json::ReadError> value = json::parse(params);
    // Params that do not parse are dropped without an event, and the held deltas stay held.
    if (!value) co_return;
    co_await session_update(*value, bus, turn_running, tables, held);
}

// Every kind but "agent_message_chunk" becomes thinking, so callers have to let only the two delta
// kinds through, which is_running_delta does for them.
void HeldDeltas::hold(std::string_view kind, std::string text) {
    if (kind == "agent_message_chunk") {
        events.emplace_back(event::TextDelta{std::move(text)});
    } else {
        events.emplace_back(event::ThinkingDelta{std::move(text)});
    }
}

boost::asio::awaitable<void> HeldDeltas::publish(SessionBus& bus) {
    if (events.empty()) co_return;
    // The time waited counts for one turn on one bus; when either changes, the new turn gets the
    // full allowance again.
    if (paced_bus_ != &bus || paced_turn_ != bus.turns_begun()) {
        paced_bus_ = &bus;
        paced_turn_ = bus.turns_begun();
        waited_ = {};
    }
    co_await bus.publish_all(events);
    // The batch is emptied before the wait, so nothing already sent is still held while the
    // coroutine is suspended.
    events.clear();
    co_await wait_for_receivers(bus);
}

// A worker can write faster than a receiver reads, and a receiver more than its broadcast's
// hold behind loses the oldest events. So while the slowest (of the bus, or of the fan-out's
// batches, which the app clients read) is more than half its hold behind, the stream waits
// for it to come nearer, on a timer, leaving the processors to the receivers: on a loaded
// machine a receiver's thread stands still for milliseconds and then reads on. A wait that it
// ends by reading its way near costs nothing; every other one (it ran out, or the receiver
// went, as a client that detaches or attaches anew does) counts, and a turn's count stops at
// kLongestWait: one that has stopped, reads slower than the worker writes, or comes back
// afresh, slows the stream that long once a turn and then falls behind as the bus lets any
// slow receiver fall.
boost::asio::awaitable<void> HeldDeltas::wait_for_receivers(SessionBus& bus) {
    constexpr auto kLook = std::chrono::microseconds(100);
    constexpr auto kLongestWait = std::chrono::milliseconds(250);
    // Once the allowance is used up, the rest of the turn's batches go out without waiting.
    if (waited_ >= kLongestWait) co_return;
    const runtime::Backlog at_start = bus.backlog();
    if (!at_start.past_half) co_return;
    // Kept so that a wait the receiver ends by catching up can be taken back: with 40 ms counted
    // before, 3 ms of such waiting leaves 40, any other leaves 43.
    const auto counted_before = waited_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (waited_ < kLongestWait) {
        const auto before = std::chrono::steady_clock::now();
        timer.expires_after(kLook);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The time that really passed is added, not the 100 microseconds asked for, since a busy
        // machine may wake the timer much later; the count can therefore end a little above
        // kLongestWait.
        waited_ += std::chrono::steady_clock::now() - before;
        const runtime::Backlog now = bus.backlog();
        if (!now.past_half) {
            // An unchanged left_unread shows that the backlog shrank by reading. If it changed, a
            // receiver went with events unread, and the wait stays counted.
            if (now.left_unread == at_start.left_unread) waited_ = counted_before;
            co_return;
        }
    }
}

boost::asio::awaitable<void> translate_worker_notification(std::string method, json::Value params,
                                                           SessionBus& bus, WorkerTables& tables) {
    // Without a batch from the caller, one lives for this call only and is published before
    // returning, so no delta is left behind.
    HeldDeltas held;
    co_await translate_worker_notification(std::move(method), std::move(params), bus, tables, held);
    co_await held.publish(bus);
}

boost::asio::awaitable<void> translate_worker_notification(std::string method, json::Value params,
                                                           SessionBus& bus, WorkerTables& tables,
                                                           HeldDeltas& held) {
    // Session updates go first because a delta among them may join the held batch instead of
    // sending it out.
    if (method == wire::acp_method::session_update) {
        co_await session_update(params, bus, tables.turn_running.load(), tables, held);
        co_return;
    }
    // The other notifications are no deltas, so whatever is held has to reach the bus before their
    // events.
    co_await held.publish(bus);
    if (method == wire::acp_method::queue_update || method == wire::acp_method::queue_update_bare) {
        co_await queue_update(params, bus, tables.steer_outcomes);
    } else if (method == wire::acp_method::btw_update ||
               method == wire::acp_method::btw_update_bare) {
        co_await btw_update(params, bus, tables.btw_texts);
    }
}

boost::asio::awaitable<void> mark_steer_state(wire::SessionEventKind e,
                                              SteerOutcomes& steer_outcomes, SessionBus& bus) {
    auto outcomes = co_await steer_outcomes.lock();
    // The id points into the event, so the lookup has to be done before the event is moved into
    // the publish.
    const std::string* steer_id = nullptr;
    if (const auto* announced = std::get_if<event::SteerAnnounced>(&e)) {
        steer_id = &announced->steer_id;
    } else if (const auto* cleared = std::get_if<event::SteerCleared>(&e)) {
        steer_id = &cleared->steer_id;
    }
    if (steer_id) {
        auto entry = outcomes->find(*steer_id);
        // Only a steer that already has an entry is marked; for an unknown id the event is
        // published and no entry is added.
        if (entry != outcomes->end()) entry->second = true;
    }
    // Held across the publish: the steer request must not see the flag before the event.
    co_await publish(bus, std::move(e));
}

}  // namespace kavrel::daemon
