// The desktop side's codec against Boost.JSON on the same bytes, as kavrel-codec-bench measures
// the protocol's: the texts it hands to JavaScript (an event, a snapshot of 200 messages), a
// "kavrel/session/list" reply read into records, the event notifications of one turn read as
// the client's reader reads them, and a configuration patch read from JavaScript's text. Each
// figure is the best of several rounds in thread CPU time, ours and the baseline taking turns;
// the ratio is Boost.JSON's time over ours (ours faster above 1).
//
//   kavrel-client-codec-bench [--quick]

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/events.h"
#include "codec/js_args.h"
#include "codec/js_text.h"
#include "codec/replies.h"
#include "codec_bench_kit.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "rpc/rpc.h"
#include "wire/session_events.h"
#include "wire/session_requests.h"

namespace kavrel::bench {
namespace {

namespace client = kavrel::client;

inline constexpr std::string_view kListReadTarget =
    "typed list read >= 0.85 of Boost.JSON DOM parse";

wire::SessionMeta session_meta(std::size_t i) {
    wire::SessionMeta m;
    m.session_id = "019078a4-3b2c-7d1e-9f00-" + std::to_string(100000000000 + i);
    m.cwd = "/home/dev/projects/kavrel/worktrees/feature-" + std::to_string(i);
    m.status = i % 7 == 0 ? wire::SessionStatus::busy : wire::SessionStatus::idle;
    m.engine = "python";
    m.model = "claude-sonnet-4";
    m.thinking_level = "medium";
    m.permission_mode = "ask";
    m.workspace_root = "/home/dev/projects/kavrel";
    m.context_usage = wire::ContextUsage{48213 + i, 200000};
    m.last_usage = wire::TokenUsage{12000, 850, 12850, 9000, std::nullopt, 120};
    m.last_stop_reason = "end_turn";
    m.models = {{"claude-sonnet-4", "Claude Sonnet 4"}, {"gpt-5", "GPT-5"}};
    m.thinking_levels = {"off", "low", "medium", "high"};
    m.commands = {{"/compact", "Compact the conversation"}, {"/context", ""}};
    return m;
}

// A snapshot as sessionSnapshot hands it over: the last 200 messages, every fifth with a
// tool call and its diff.
wire::SessionStateSnapshot snapshot_200() {
    wire::SessionStateSnapshot s;
    s.snapshot_seq = 48211;
    s.daemon_epoch = std::string(kEpoch);
    s.has_more_history = true;
    s.total_messages = 612;
    s.history_start_index = 412;
    for (std::size_t i = 0; i < 200; ++i) {
        wire::CommittedMessage m;
        m.id = "msg-" + std::to_string(412 + i);
        m.role = i % 2 == 0 ? "user" : "assistant";
        m.text = prose(i % 2 == 0 ? 120 : 900);
        m.timestamp_ms = 1717171700000 + i * 1000;
        if (i % 5 == 1) {
            wire::ToolCallRecord t;
            t.tool_call_id = "toolu_" + std::to_string(i);
            t.title = "Edit src/parser.rs";
            t.tool_name = "edit";
            t.raw_input = std::get<wire::event::ToolStart>(tool_start_envelope().event).raw_input;
            t.status = "completed";
            t.exit_code = 0;
            t.output = "ok";
            t.diffs = {{"src/parser.rs", prose(300), prose(320)}};
            t.started_at_ms = m.timestamp_ms - 500;
            t.finished_at_ms = m.timestamp_ms - 100;
            m.tool_calls.push_back(std::move(t));
        }
        s.committed_messages.push_back(std::move(m));
    }
    s.in_flight_assistant = wire::InFlightAssistant{prose(400), prose(200), {}};
    s.session_meta = session_meta(0);
    return s;
}

template <class T>
Row js_text_row(std::string name, const T& record, int rounds) {
    auto ours = [&] {
        std::string out = client::codec::js_text(record);
        benchmark::DoNotOptimize(out);
    };
    return write_row(std::move(name), client::codec::js_text(record), ours, rounds);
}

// The reply of "kavrel/session/list" with 500 sessions, from its line to the records.
void session_list_read(std::vector<Row>& rows, int rounds) {
    std::vector<wire::SessionMeta> sessions;
    for (std::size_t i = 0; i < 500; ++i) sessions.push_back(session_meta(i));
    json::Object result;
    result.insert("sessions", json::to_value(sessions));
    std::string line;
    rpc::rpc_success_response(json::Value(7), json::Value(std::move(result))).serialize_text(line);
    auto read = [&] {
        auto reply = json::parse(line);
        if (!reply) die("session list: " + reply.error().text());
        json::Value* found = reply->as_object().find("result");
        return client::codec::list_from_result<wire::SessionMeta>(std::move(*found),
                                                                  client::codec::kSessionsMember);
    };
    {
        auto back = read();
        if (!back) die("session list: " + back.error().text());
        if (*back != sessions) die("session list did not read back equal");
        boost_parse(line);
    }
    auto ours = [&] {
        auto r = read();
        benchmark::DoNotOptimize(r);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        benchmark::DoNotOptimize(v);
    };
    // The typed read parses the line into a free value (as the client's peer does with every
    // reply) and then builds the records from it: more than Boost.JSON's parse alone, which the
    // free value by itself beats by about a quarter. Its target leaves that margin.
    rows.push_back({"500-session list reply -> SessionMeta list", line.size(),
                    measure(ours, base, rounds), kListReadTarget, 0.85});
    // The same line parsed only, for the split between parsing and reading records.
    auto parse_only = [&] {
        auto v = json::parse(line);
        benchmark::DoNotOptimize(v);
    };
    rows.push_back({"500-session list reply -> free value",
                    line.size(),
                    measure(parse_only, base, rounds),
                    {}});
}

// The notifications of one turn as the bus writes them, in the mix of kinds a real turn has:
// mostly text and thinking deltas, a tool call with its output streamed, usage at the end.
std::vector<std::string> turn_notifications() {
    using namespace wire::event;
    std::vector<wire::SessionEventKind> kinds;
    kinds.push_back(SessionStatusChanged{wire::SessionStatus::busy});
    kinds.push_back(MessageCommitted{
        {"msg-412", "user", prose(300), std::nullopt, 1717171717000, false, std::nullopt, {}, {}}});
    for (int i = 0; i < 24; ++i) kinds.push_back(ThinkingDelta{prose(40 + i % 5 * 8)});
    for (int i = 0; i < 40; ++i) kinds.push_back(TextDelta{prose(24 + i % 7 * 6)});
    kinds.push_back(tool_start_envelope().event);
    for (int i = 0; i < 8; ++i) {
        kinds.push_back(ToolUpdate{"toolu_01HXk9QwE3vV7yZ2mN8pL4rT",
                                   "test parser::case_" + std::to_string(i) + " ... ok\n"});
    }
    kinds.push_back(tool_end_envelope().event);
    for (int i = 0; i < 40; ++i) kinds.push_back(TextDelta{prose(24 + i % 7 * 6)});
    kinds.push_back(ContextUsageUpdated{{48213, 200000}});
    kinds.push_back(TurnUsage{{12000, 850, 12850, 9000, std::nullopt, 120}});
    wire::CommittedMessage answer{"msg-413", "assistant",  prose(1500), prose(600), 1717171729000,
                                  false,     std::nullopt, {},          {}};
    answer.tool_calls.push_back({"toolu_01HXk9QwE3vV7yZ2mN8pL4rT",
                                 "cargo test",
                                 "bash",
                                 std::get<ToolStart>(tool_start_envelope().event).raw_input,
                                 "completed",
                                 0,
                                 "ok",
                                 {},
                                 {},
                                 1717171720000,
                                 1717171721000});
    kinds.push_back(MessageCommitted{std::move(answer)});
    kinds.push_back(TurnFinished{"end_turn"});
    kinds.push_back(SessionStatusChanged{wire::SessionStatus::idle});
    wire::EventNotificationWriter writer(kSessionId, kEpoch);
    std::vector<std::string> lines;
    std::uint64_t seq = 1843;
    for (const auto& event : kinds) {
        std::string line;
        writer.append(line, seq, 1717171717000 + seq, event);
        ++seq;
        lines.push_back(std::move(line));
    }
    return lines;
}

// What the client's reader does with each event: the peer hands over the text of its params,
// read into the envelope straight from the text when it reads whole, else through a free value
// (the free value's way shown beside it, for the split). The baseline parses the same texts.
void turn_events_read(std::vector<Row>& rows, int rounds) {
    const std::vector<std::string> lines = turn_notifications();
    std::vector<std::string_view> params;
    std::size_t bytes = 0;
    for (const std::string& line : lines) {
        constexpr std::string_view kParams = "\"params\":";
        const std::size_t at = line.find(kParams);
        if (at == std::string::npos || line.back() != '}') die("event line: no params");
        const std::string_view text = std::string_view(line).substr(
            at + kParams.size(), line.size() - at - kParams.size() - 1);
        auto e = client::codec::envelope_from_params_text(text);
        if (!e) die("event params: " + e.error().text());
        boost_parse(text);
        params.push_back(text);
        bytes += text.size();
    }
    auto ours = [&] {
        for (std::string_view text : params) {
            auto e = client::codec::envelope_from_params_text(text);
            benchmark::DoNotOptimize(e);
        }
    };
    auto base = [&] {
        for (std::string_view text : params) {
            boost::system::error_code ec;
            auto v = boost::json::parse(text, ec);
            benchmark::DoNotOptimize(v);
        }
    };
    const std::string name = "turn of " + std::to_string(lines.size()) + " event params";
    rows.push_back({name + " -> envelopes", bytes, measure(ours, base, rounds), kReadTarget});
    auto through_value = [&] {
        for (std::string_view text : params) {
            auto v = json::parse(text);
            auto e = client::codec::envelope_from_params(std::move(*v));
            benchmark::DoNotOptimize(e);
        }
    };
    rows.push_back({name + " via free values", bytes, measure(through_value, base, rounds), {}});
}

// A configuration patch as the settings screen hands it to configUpdate.
Row config_patch_read(int rounds) {
    wire::AgentConfigUpdateRequest patch;
    patch.permission = "ask";
    patch.thinking_level = "medium";
    patch.auto_compact = std::optional<bool>(true);
    patch.daemon_idle_timeout_secs = std::optional<std::uint64_t>(600);
    std::vector<wire::ModelEntryConfig> models;
    for (int i = 0; i < 12; ++i) {
        wire::ModelEntryConfig m;
        m.id = "model-" + std::to_string(i);
        m.name = "Model " + std::to_string(i) + " (preview)";
        m.provider = i % 2 ? "openai" : "anthropic";
        m.base_url = "https://api.example.com/v1/models/" + std::to_string(i);
        m.api_key_env = i % 2 ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY";
        m.context_window = 200000;
        m.thinking_format = "anthropic";
        m.replay_reasoning = i % 3 == 0;
        m.supports_images = true;
        m.stream_chunk_timeout_seconds = 30.5;
        models.push_back(std::move(m));
    }
    patch.primary_model = models.front();
    patch.models = models;
    patch.skills = wire::SkillsConfigSummary{false, {"~/skills", "/opt/team/skills"}, {"pdf"}};
    const std::string text = json::to_text(patch);  // as JSON.stringify writes it
    {
        auto back = client::codec::agent_config_update_from_json_text(text);
        if (!back) die("config patch: " + back.error().text());
        if (!(*back == patch)) die("config patch did not read back equal");
        boost_parse(text);
    }
    auto ours = [&] {
        auto r = client::codec::agent_config_update_from_json_text(text);
        benchmark::DoNotOptimize(r);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    };
    return {"configUpdate patch from JavaScript's text", text.size(), measure(ours, base, rounds),
            kReadTarget};
}

}  // namespace
}  // namespace kavrel::bench

int main(int argc, char** argv) {
    using namespace kavrel::bench;
    const int rounds = rounds_from_args(argc, argv);
    std::printf("kavrel-client-codec-bench: best of %d rounds per figure, in thread CPU time\n",
                rounds);
    std::vector<Row> rows;
    const kavrel::wire::EventEnvelope envelope = tool_start_envelope();
    rows.push_back(js_text_row("JavaScript text: EventEnvelope", envelope, rounds));
    rows.push_back(js_text_row("JavaScript text: snapshot, 200 messages", snapshot_200(), rounds));
    session_list_read(rows, rounds);
    turn_events_read(rows, rounds);
    rows.push_back(config_patch_read(rounds));
    print_table(rows);
    return 0;
}
