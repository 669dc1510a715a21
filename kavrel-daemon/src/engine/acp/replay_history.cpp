/*
 * Turns the chunks of a replayed history back into whole user and assistant messages and publishes
 * each as a committed message. One accumulator, locked by replay_chunk and finish_replay, collects
 * a pending user message on one side and assistant text, thinking and tool calls on the other. A
 * chunk that belongs to the other side, or that would break the order of thinking, text and tools
 * within a message, first publishes what was collected. No chunk marks the end of the last
 * message, so the caller has to end with the user flush and then the assistant commit.
 */
#include "engine/acp/replay_history.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "engine/acp/acp_readers.h"
#include "engine/turn_messages.h"
#include "home/worker_readers.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace {

// The id and the time are made at replay, as neither is read from the chunk: replaying a history
// twice gives other ids, and timestamp_ms tells when the message was rebuilt.
wire::CommittedMessage new_user_message(std::string text, const ChunkFields& fields) {
    wire::CommittedMessage message;
    message.id = "hist-u-" + new_uuid_text();
    message.role = "user";
    message.text = std::move(text);
    message.steered = fields.steered;
    message.steer_id = fields.steer_id;
    message.timestamp_ms = now_epoch_ms();
    return message;
}

boost::asio::awaitable<void> publish_message(SessionBus& bus, wire::CommittedMessage message) {
    wire::SessionEventKind event = wire::event::MessageCommitted{std::move(message)};
    co_await bus.publish(std::move(event));
}

boost::asio::awaitable<void> agent_text(ReplayAccumulator& r, SessionBus& bus,
                                        const ChunkFields& fields) {
    co_await flush_replayed_user_message(r, bus);
    // Text after tool calls starts a new assistant message.
    if (!r.tool_calls.empty()) co_await commit_replayed_message(r, bus);
    // Chunks are pieces of one text and join without a separator: "Hel" and "lo" give "Hello".
    // Thinking collected before them stays in the same message.
    r.text += fields.text;
}

boost::asio::awaitable<void> agent_thought(ReplayAccumulator& r, SessionBus& bus,
                                           const ChunkFields& fields) {
    co_await flush_replayed_user_message(r, bus);
    // Thinking opens a message, so a thought after text or a tool call starts the next one:
    // thought, text, thought gives two messages.
    if (!r.text.empty() || !r.tool_calls.empty()) co_await commit_replayed_message(r, bus);
    if (!r.thinking.empty()) r.thinking += '\n';
    r.thinking += fields.text;
}

boost::asio::awaitable<void> tool_call(ReplayAccumulator& r, SessionBus& bus,
                                       const json::Value& update, const ChunkFields& fields) {
    co_await flush_replayed_user_message(r, bus);
    // Calls stay together in one message until an update has stamped one of them. Calls A and B,
    // an update for A, then call C: A and B are committed together and C starts a new message.
    const bool any_finished =
        std::any_of(r.tool_calls.begin(), r.tool_calls.end(),
                    [](const auto& t) { return t.finished_at_ms.has_value(); });
    if (any_finished) co_await commit_replayed_message(r, bus);
    wire::ToolCallRecord record;
    record.tool_call_id = fields.tool_call_id;
    record.title = fields.title;
    // A replayed call without a status counts as completed, while an update without one counts as
    // in progress.
    record.status = fields.status.value_or("completed");
    if (const json::Value* raw_input = update.find("rawInput")) record.raw_input = *raw_input;
    record.tool_name = fields.tool_name;
    record.started_at_ms = now_epoch_ms();
    r.tool_calls.push_back(std::move(record));
}

boost::asio::awaitable<void> tool_call_update(ReplayAccumulator& r, SessionBus& bus,
                                              const json::Value& update,
                                              const ChunkFields& fields) {
    co_await flush_replayed_user_message(r, bus);
    const std::string status = fields.status.value_or("in_progress");
    const json::Value* content = update.find("content");
    std::vector<wire::FileDiff> diffs;
    // Diffs are read only from a completed call; with another status the record keeps those it
    // has.
    if (status == "completed" && content) {
        diffs = home::collect_diff_entries(*content, home::kMaxDiffBytes);
    }
    std::optional<std::int64_t> exit_code;
    if (const json::Value* code = find_pointer(update, "/_meta/terminal_exit/exit_code")) {
        exit_code = code->if_i64();
    }
    std::string output;
    // The first source present wins: terminal data, then the content's text lines, then
    // "rawOutput". Terminal data wins even when empty, so "" beside the content "x" leaves the
    // output empty.
    if (fields.terminal_output) {
        output = *fields.terminal_output;
    } else if (std::string joined = content ? join_text_lines(*content) : std::string();
               !joined.empty()) {
        output = std::move(joined);
    } else if (const std::string* raw_output = text_member(update, "rawOutput")) {
        output = *raw_output;
    }

    const std::uint64_t now = now_epoch_ms();
    auto found = std::find_if(r.tool_calls.begin(), r.tool_calls.end(),
                              [&](const auto& t) { return t.tool_call_id == fields.tool_call_id; });
    if (found != r.tool_calls.end()) {
        found->status = status;
        // An update replaces only what it brings: after the output "ok", one with just a status
        // keeps "ok", and one with "done" replaces it rather than adding to it.
        if (exit_code) found->exit_code = exit_code;
        if (!diffs.empty()) found->diffs = std::move(diffs);
        if (!output.empty()) found->output = std::move(output);
        found->finished_at_ms = now;
        co_return;
    }
    // No collected call has this id, for instance because its message was already committed. The
    // update then gets a record of its own, with equal start and finish times.
    wire::ToolCallRecord record;
    record.tool_call_id = fields.tool_call_id;
    record.title = "tool";
    record.status = status;
    record.exit_code = exit_code;
    record.output = std::move(output);
    record.diffs = std::move(diffs);
    record.started_at_ms = now;
    record.finished_at_ms = now;
    r.tool_calls.push_back(std::move(record));
}

std::string attachment_count_text(std::size_t count) {
    return "[" + std::to_string(count) + " attachment(s)]";
}

boost::asio::awaitable<void> user_chunk(ReplayAccumulator& r, SessionBus& bus,
                                        const json::Value& update, const ChunkFields& fields) {
    const std::string* type = text_at(update, "/content/type");
    if (type && *type == "image") {
        wire::MessageAttachment attachment;
        attachment.kind = "image";
        const std::string* mime = text_at(update, "/content/mimeType");
        attachment.mime_type = mime ? *mime : "image/png";
        const std::string* data = text_at(update, "/content/data");
        // Of the image data only the size goes into the attachment, not the data itself.
        attachment.size_bytes = home::base64_decoded_len(data ? std::string_view(*data) : "");
        if (r.pending_user_message) {
            wire::CommittedMessage& pending = *r.pending_user_message;
            pending.attachments.push_back(std::move(attachment));
            // The count stands in for a text only while the user sent none: a second image makes
            // it "[2 attachment(s)]", but a message that says "look" keeps its words.
            if (!r.pending_user_has_text) {
                pending.text = attachment_count_text(pending.attachments.size());
            }
            co_return;
        }
        // There is no pending user message on this path, so only the assistant's side can have
        // something to publish first.
        co_await commit_replayed_message(r, bus);
        r.pending_user_has_text = false;
        r.pending_user_message = new_user_message(attachment_count_text(1), fields);
        r.pending_user_message->attachments.push_back(std::move(attachment));
        co_return;
    }
    if (fields.text.empty()) co_return;
    // Each text that is not empty starts a user message: "a" then "b" gives two. An image after
    // the text joins it, while one before the text is published on its own.
    co_await flush_replayed_user_message(r, bus);
    co_await commit_replayed_message(r, bus);
    r.pending_user_has_text = true;
    r.pending_user_message = new_user_message(fields.text, fields);
}

}  // namespace

boost::asio::awaitable<void> replay_chunk(std::string_view kind, const json::Value& update,
                                          const ChunkFields& fields, GuardedReplay& replay,
                                          SessionBus& bus) {
    // The lock is held while messages are published, so another chunk cannot slip in and change
    // their order.
    auto r = co_await replay.lock();
    if (kind == "agent_message_chunk") {
        co_await agent_text(*r, bus, fields);
    } else if (kind == "agent_thought_chunk") {
        co_await agent_thought(*r, bus, fields);
    } else if (kind == "tool_call") {
        co_await tool_call(*r, bus, update, fields);
    } else if (kind == "tool_call_update") {
        co_await tool_call_update(*r, bus, update, fields);
    } else if (kind == "user_message_chunk") {
        co_await user_chunk(*r, bus, update, fields);
    }
}

boost::asio::awaitable<void> flush_replayed_user_message(ReplayAccumulator& replay,
                                                         SessionBus& bus) {
    replay.pending_user_has_text = false;
    if (!replay.pending_user_message) co_return;
    wire::CommittedMessage message = std::move(*replay.pending_user_message);
    // A moved-from optional still holds a value, so it is reset, and before the publish suspends;
    // otherwise the next flush would send an emptied message.
    replay.pending_user_message.reset();
    co_await publish_message(bus, std::move(message));
}

boost::asio::awaitable<void> commit_replayed_message(ReplayAccumulator& replay, SessionBus& bus) {
    // With nothing collected no message is made, so callers may commit without checking first.
    if (replay.text.empty() && replay.thinking.empty() && replay.tool_calls.empty()) co_return;
    wire::CommittedMessage message;
    message.id = "hist-a-" + new_uuid_text();
    message.role = "assistant";
    // The exchanges leave the accumulator empty before the publish, ready to collect the next
    // message.
    message.text = std::exchange(replay.text, {});
    std::string thinking = std::exchange(replay.thinking, {});
    if (!thinking.empty()) message.thinking = std::move(thinking);
    message.tool_calls = std::exchange(replay.tool_calls, {});
    message.timestamp_ms = now_epoch_ms();
    co_await publish_message(bus, std::move(message));
}

boost::asio::awaitable<void> finish_replay(GuardedReplay& replay, SessionBus& bus) {
    auto r = co_await replay.lock();
    co_await flush_replayed_user_message(*r, bus);
    co_await commit_replayed_message(*r, bus);
}

}  // namespace kavrel::daemon
