/*
 * Answers the clients' queries about completions, turns, sessions and session configuration. The
 * handlers copy what they need out of the followed sessions under the guard, then filter, sort and
 * build the JSON after it is released. Nothing here changes a session. Failures come back as RPC
 * errors; the handlers returning a plain value have no failing case.
 */
#include "ahp/listing.h"

#include <algorithm>

#include "ahp/errors.h"
#include "ahp/params.h"
#include "json/record.h"
#include "projection/settings.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace {

// Stands in until a session is followed or levels are known; see ahp_thinking_levels.
const std::vector<std::string> kDefaultThinkingLevels = {"off",  "minimal", "low", "medium",
                                                         "high", "xhigh",   "max"};

// The first `units` UTF-16 code units of `text` as code points; a pair cut in half becomes
// U+FFFD. Nothing when the text is shorter.
std::optional<std::u32string> utf16_prefix(std::string_view typed_text, std::uint64_t units) {
    std::u32string out;
    std::uint64_t taken = 0;
    std::size_t pos = 0;
    while (taken < units && pos < typed_text.size()) {
        const text::utf8::CodePoint c = text::utf8::decode(typed_text, pos);
        pos += c.length;
        // Code points above U+FFFF are a surrogate pair in UTF-16 and count as two units.
        const std::uint64_t width = c.value > 0xFFFF ? 2 : 1;
        // The limit falls inside a pair. For "a" followed by an emoji and a limit of 2, the "a"
        // takes one unit and the emoji would make it 3, so the result is "a" and U+FFFD.
        if (taken + width > units) {
            out.push_back(0xFFFD);
            taken = units;
            break;
        }
        out.push_back(c.value);
        taken += width;
    }
    // "ab" with a limit of 3 ends here; with 2 it comes back whole. A limit of 0 gives an empty
    // prefix, not nothing.
    if (taken < units) return std::nullopt;
    return out;
}

// Changes A to Z and leaves other bytes as they are, so multi-byte UTF-8 sequences stay intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Result<json::Value, rpc::RpcError> ahp_completions(AhpServer& server, const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    auto typed = required_string_param(params, "text");
    if (!typed) return fail(std::move(typed).error());
    const json::Value* offset_value = params.as_object().find("offset");
    // An offset of another JSON kind, such as a string, is answered like a missing one.
    if (offset_value == nullptr || offset_value->kind() != json::Kind::unsigned_int) {
        return fail(ahp_error::required("offset"));
    }
    const std::uint64_t offset = offset_value->as_u64();

    using Commands = std::vector<std::pair<std::string, std::string>>;
    // Names and descriptions are copied so that the matching below needs no guard. The lookup goes
    // through the index alone, so a changeset or terminal channel that is not in it counts as
    // unknown.
    std::optional<Commands> commands =
        server.with_sessions([&](SessionsHold& s) -> std::optional<Commands> {
            auto indexed = s.sessions.channel_index.find(*channel);
            if (indexed == s.sessions.channel_index.end()) return std::nullopt;
            const ahp::SessionProjection* p = s.projection(indexed->second);
            if (p == nullptr) return std::nullopt;
            Commands out;
            bool has_context = false;
            for (const auto& command : p->meta.commands) {
                out.emplace_back(command.name, command.description);
                has_context = has_context || command.name == "context";
            }
            // Added only when the session does not report a command of that name, so it is not
            // offered twice.
            if (!has_context) {
                out.emplace_back(
                    "context",
                    "Show the context, part by part (/context exact: the provider's count)");
            }
            return out;
        });
    if (!commands) return fail(ahp_error::unknown_channel(*channel));

    json::Array items;
    const json::Value* kind = params.as_object().find("kind");
    // Moves `items` out, so it can be called once; each path below returns with it.
    const auto answer = [&] {
        json::Object result;
        result.insert("items", std::move(items));
        return json::Value(std::move(result));
    };
    // Other kinds get an empty list, not an error, and their offset is not compared with the text.
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "userMessage")
        return answer();
    // The offset counts UTF-16 units while the text is UTF-8, so it cannot be used as a byte
    // index.
    auto prefix = utf16_prefix(*typed, offset);
    if (!prefix) return fail(ahp_error::invalid_params("offset is past the end of text"));
    // An offset of 0 gives an empty prefix and ends here, which also makes the `begin() + 1` below
    // valid.
    if (prefix->empty() || prefix->front() != U'/') return answer();
    // White space before the cursor means the command name is finished: "/con" is completed,
    // "/context e" is not.
    if (std::any_of(prefix->begin() + 1, prefix->end(), text::is_white_space)) return answer();
    std::string query;
    for (auto c = prefix->begin() + 1; c != prefix->end(); ++c)
        text::utf8::append_code_point(query, *c);
    query = lower_ascii(query);
    for (const auto& [name, description] : *commands) {
        // "/Con" with offset 4 gives the query "con", which matches "context" and inserts
        // "/context " over the range 0 to 4. A lone "/" gives an empty query, which matches every
        // command.
        if (!lower_ascii(name).starts_with(query)) continue;
        json::Object item;
        item.insert("insertText", "/" + name + " ");
        // The slash has to be the first character, so the replaced range starts at 0. It ends at
        // the client's own offset, still in UTF-16 units.
        item.insert("rangeStart", 0);
        item.insert("rangeEnd", offset);
        json::Object attachment;
        attachment.insert("type", std::string("simple"));
        attachment.insert("label", "/" + name);
        item.insert("attachment", std::move(attachment));
        items.push_back(std::move(item));
    }
    return answer();
}

Result<json::Value, rpc::RpcError> ahp_fetch_turns(AhpServer& server, const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    // The channel must be the chat's own; the session channel is in the index too but is refused
    // here.
    const bool chat = server.with_sessions([&](SessionsHold& s) {
        auto indexed = s.sessions.channel_index.find(*channel);
        if (indexed == s.sessions.channel_index.end()) return false;
        const ahp::SessionProjection* p = s.projection(indexed->second);
        return p != nullptr && p->chat_uri == *channel;
    });
    if (!chat) return fail(ahp_error::unknown_chat(*channel));
    const json::Value* cursor = params.as_object().find("cursor");
    // The answer below hands out no cursor, so one that is neither absent nor null cannot be
    // continued from.
    if (cursor != nullptr && !cursor->is_null()) {
        return fail(ahp_error::invalid_params("Unrecognized fetchTurns cursor"));
    }
    return json::Value(json::Object());
}

json::Value ahp_list_sessions(AhpServer& server) {
    std::vector<ahp::SessionSummary> summaries = server.with_sessions([](SessionsHold& s) {
        std::vector<ahp::SessionSummary> out;
        for (const auto& [id, projection] : s.sessions.projections) {
            out.push_back(projection.session_summary());
        }
        return out;
    });
    // Highest `modifiedAt` first. The sort is stable, so sessions with equal times keep the map's
    // order, by session id.
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const auto& a, const auto& b) { return a.modifiedAt > b.modifiedAt; });
    json::Array items;
    for (const auto& summary : summaries) items.push_back(json::to_value(summary));
    json::Object result;
    result.insert("items", std::move(items));
    return result;
}

std::vector<std::string> ahp_thinking_levels(AhpServer& server) {
    return server.with_sessions([](SessionsHold& s) {
        // The defaults apply while no levels are known and no session is followed. Once a session
        // is followed, an empty list is returned as it is.
        if (!s.sessions.known_thinking_levels.empty() || !s.sessions.projections.empty()) {
            return s.sessions.known_thinking_levels;
        }
        return kDefaultThinkingLevels;
    });
}

json::Value ahp_resolve_session_config(AhpServer& server, const json::Value& params) {
    // Read once, so the values are checked against the same levels the schema below is built from.
    const std::vector<std::string> levels = ahp_thinking_levels(server);
    json::Object values;
    // Parameters that are not an object, or have no object under "config", give empty values
    // beside the full schema.
    const json::Object* object = params.if_object();
    const json::Value* config = object ? object->find("config") : nullptr;
    if (config != nullptr && config->is_object()) {
        // Members are tried one at a time, each in an object of its own, so a refused one is left
        // out without taking the accepted ones with it.
        for (const json::Member& member : config->as_object()) {
            json::Object one;
            one.insert(member.key, member.value);
            auto accepted = ahp::apply_config_change(one, levels);
            if (!accepted) continue;
            json::Value set =
                ahp::session_config_values(accepted->permission_mode, accepted->thinking_level);
            for (const json::Member& m : set.as_object()) values.insert(m.key, m.value);
        }
    }
    json::Object result;
    result.insert("schema", ahp::session_config_schema(levels));
    result.insert("values", std::move(values));
    return result;
}

}  // namespace kavrel::daemon
