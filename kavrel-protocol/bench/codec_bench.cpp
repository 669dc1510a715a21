// The JSON codec against Boost.JSON on the same bytes: typed reads from text against its DOM
// parse, and our record writer against its serializer. Each figure is the best of several
// rounds, ours and the baseline taking turns, and is printed with the ratio (ours faster when
// above 1).
//
// The desktop side's rows: the texts it hands to JavaScript, a list reply read into records,
// the event notifications of one turn read into their envelopes, and a configuration patch
// read from JavaScript's text, through its codec (kavrel-client).
//
//   kavrel-codec-bench [--quick]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/events.h"
#include "codec/js_args.h"
#include "codec/js_text.h"
#include "codec/replies.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "rpc/rpc.h"
#include "wire/session_events.h"
#include "wire/session_requests.h"

namespace kavrel::bench {
namespace {

// ---------------------------------------------------------------------------------------------
// A large params record beside the wire records.

// One turn of a conversation carried in params: many small members.
struct HistoryTurn {
    std::string role;
    std::string text;
    std::uint64_t tokens = 0;
    bool cached = false;
    std::optional<std::string> tool_call_id;
    std::vector<std::uint32_t> line_range;
};
constexpr auto describe_json(json::Of<HistoryTurn>) {
    using R = HistoryTurn;
    return json::record<R>("HistoryTurn",                                        //
                           json::member("role", &R::role),                       //
                           json::member("text", &R::text),                       //
                           json::member("tokens", &R::tokens),                   //
                           json::member("cached", &R::cached, json::defaulted),  //
                           json::member("tool_call_id", &R::tool_call_id),       //
                           json::member("line_range", &R::line_range, json::defaulted));
}

// A large params object: a long text, a long history, nested arrays, a free tool input and an
// attachment holding an image in Base64.
struct LargeParams {
    std::string session_id;
    std::string text;
    std::vector<HistoryTurn> history;
    std::vector<std::vector<std::uint64_t>> hunks;
    json::Value tool_input;
    std::vector<wire::PromptAttachment> attachments;
};
constexpr auto describe_json(json::Of<LargeParams>) {
    using R = LargeParams;
    return json::record<R>("LargeParams",                               //
                           json::member("session_id", &R::session_id),  //
                           json::member("text", &R::text),              //
                           json::member("history", &R::history),        //
                           json::member("hunks", &R::hunks),            //
                           json::member("tool_input", &R::tool_input),  //
                           json::member("attachments", &R::attachments));
}

// ---------------------------------------------------------------------------------------------
// Inputs

constexpr std::string_view kSessionId = "4f6b8a1c-2d3e-4f50-8a9b-0c1d2e3f4a5b";

// Base64 of a pseudo-random image, wrapped nowhere (as clients send it).
std::string base64_blob(std::size_t bytes, std::uint32_t seed) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        out += kAlphabet[(x >> 24) & 63];
    }
    while (out.size() % 4) out += '=';
    return out;
}

// Prose with the characters that need escaping or are not ASCII, as users type them.
std::string prose(std::size_t bytes) {
    static constexpr std::string_view kSentences[] = {
        "The test in src/parser.rs fails with an off-by-one error. ",
        "It says \"expected 3, got 4\" on line 118.\n",
        "Could you check the loop bound in `scan_tokens`?\n\n",
        "Here is the log:\n\tat parse (parser.rs:118)\n\tat main (main.rs:12)\n",
        "Bitte prüfe auch die Übersetzung – danke! ",
        "路径 C:\\Users\\dev\\project 也有问题。",
    };
    std::string out;
    out.reserve(bytes + 128);
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += kSentences[(i * 7 + i / 3) % std::size(kSentences)];
    }
    return out;
}

std::string prompt_line() {
    wire::PromptAttachment a;
    a.mime_type = "image/png";
    a.data = base64_blob(512, 7);
    a.name = "screenshot.png";
    wire::PromptRequest p{std::string(kSessionId), prose(300), {a}};
    std::string line = R"({"jsonrpc":"2.0","id":42,"method":"kavrel/session/prompt","params":)";
    json::write_text(line, p);
    line += '}';
    return line;
}

LargeParams large_params(std::size_t target_bytes) {
    LargeParams p;
    p.session_id = std::string(kSessionId);
    p.text = prose(target_bytes / 4);
    wire::PromptAttachment a;
    a.kind = "image";
    a.mime_type = "image/jpeg";
    a.data = base64_blob(target_bytes / 4, 11);
    a.name = "whiteboard.jpg";
    p.attachments.push_back(std::move(a));
    json::Array files;
    for (int i = 0; i < 200; ++i) {
        json::Object f;
        f.append_new("path", json::Value("src/module_" + std::to_string(i) + "/lib.rs"));
        f.append_new("lines",
                     json::Value(json::Array{json::Value(i * 10), json::Value(i * 10 + 9)}));
        f.append_new("binary", json::Value(i % 17 == 0));
        files.push_back(json::Value(std::move(f)));
    }
    json::Object input;
    input.append_new("command", json::Value("git diff --stat HEAD~3"));
    input.append_new("files", json::Value(std::move(files)));
    p.tool_input = json::Value(std::move(input));
    static constexpr std::string_view kRoles[] = {"user", "assistant", "tool"};
    // Turns are added until the whole text reaches the target size.
    std::size_t size = json::to_text(p).size();
    for (std::uint32_t i = 0; size < target_bytes; ++i) {
        HistoryTurn t;
        t.role = kRoles[i % 3];
        t.text =
            i % 5 == 0 ? "Done." : "Looked at parser.rs: the bound is `<=` where `<` was meant.";
        t.tokens = 10 + i * 7 % 900;
        t.cached = i % 4 == 0;
        if (t.role == "tool") t.tool_call_id = "call_" + std::to_string(i);
        t.line_range = {i, i + 12};
        std::vector<std::uint64_t> hunk{i, i + 3, i * 31 % 1000};
        size += json::to_text(t).size() + json::to_text(hunk).size() + 2;
        p.history.push_back(std::move(t));
        p.hunks.push_back(std::move(hunk));
    }
    return p;
}

constexpr std::string_view kEpoch = "d7e1c0b2-5a4f-4e3d-9c8b-7a6f5e4d3c2b";

wire::EventEnvelope tool_start_envelope() {
    json::Object input;
    input.append_new("command", json::Value("cargo test --workspace -- --nocapture parser::"));
    input.append_new("description", json::Value("Run the parser tests after the fix"));
    input.append_new("timeout_ms", json::Value(120000));
    input.append_new("cwd", json::Value("/home/dev/projects/kavrel/crates/parser"));
    wire::event::ToolStart t{"toolu_01HXk9QwE3vV7yZ2mN8pL4rT", "Bash", "bash",
                             json::Value(std::move(input))};
    return {std::string(kSessionId), std::string(kEpoch), 1843, 1717171717123, std::move(t)};
}

wire::EventEnvelope tool_end_envelope() {
    wire::event::ToolEnd t{"toolu_01HXk9QwE3vV7yZ2mN8pL4rT",
                           "completed",
                           {},
                           0,
                           "running 14 tests\ntest parser::bounds ... ok\ntest parser::empty ... "
                           "ok\n\ntest result: ok. 14 passed; 0 failed; finished in 0.21s\n"};
    return {std::string(kSessionId), std::string(kEpoch), 1844, 1717171718456, std::move(t)};
}

// ---------------------------------------------------------------------------------------------
// Timing

// The thread's own CPU time: time spent descheduled on a busy machine is not counted.
double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Timing {
    double ours_ns;
    double base_ns;
};

double run_batch(const std::function<void()>& op, std::size_t iterations) {
    double start = now_ns();
    for (std::size_t i = 0; i < iterations; ++i) op();
    return (now_ns() - start) / static_cast<double>(iterations);
}

// Enough iterations for a batch of about 5 ms (at least one).
std::size_t calibrate(const std::function<void()>& op) {
    std::size_t n = 1;
    while (true) {
        double per_op = run_batch(op, n);
        if (per_op * static_cast<double>(n) >= 1e6 || n >= (std::size_t(1) << 24)) {
            return std::max<std::size_t>(1, static_cast<std::size_t>(5e6 / per_op));
        }
        n *= 4;
    }
}

// Best of `rounds` batches each, ours and the baseline alternating so that drift in clock
// speed hits both alike.
Timing measure(const std::function<void()>& ours, const std::function<void()>& base, int rounds) {
    std::size_t n_ours = calibrate(ours);
    std::size_t n_base = calibrate(base);
    Timing t{1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        t.ours_ns = std::min(t.ours_ns, run_batch(ours, n_ours));
        t.base_ns = std::min(t.base_ns, run_batch(base, n_base));
    }
    return t;
}

struct Row {
    std::string name;
    std::size_t bytes;
    Timing t;
    std::string_view target;  // empty: no target, shown for information
};

double mb_per_s(std::size_t bytes, double ns) {
    return static_cast<double>(bytes) / ns * 1e3;
}

void print_table(const std::vector<Row>& rows) {
    std::printf("\n%-44s %9s %11s %9s %11s %9s %7s\n", "figure (same bytes both sides)", "bytes",
                "ours ns/op", "ours MB/s", "Boost ns/op", "Boost MB/s", "ratio");
    for (const Row& r : rows) {
        std::printf("%-44s %9zu %11.0f %9.0f %11.0f %9.0f %7.2f\n", r.name.c_str(), r.bytes,
                    r.t.ours_ns, mb_per_s(r.bytes, r.t.ours_ns), r.t.base_ns,
                    mb_per_s(r.bytes, r.t.base_ns), r.t.base_ns / r.t.ours_ns);
    }
    std::printf("\nratio = Boost.JSON time / our time: above 1 means ours is faster.\n\n");
    for (const Row& r : rows) {
        if (r.target.empty()) continue;
        double ratio = r.t.base_ns / r.t.ours_ns;
        std::printf("%-6s %-44s ratio %.2f (%.*s)\n", ratio >= 1.0 ? "met" : "MISSED",
                    r.name.c_str(), ratio, static_cast<int>(r.target.size()), r.target.data());
    }
}

constexpr std::string_view kReadTarget = "typed read from text >= Boost.JSON DOM parse";
constexpr std::string_view kWriteTarget = "record writer >= Boost.JSON serialize";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kavrel-codec-bench: %s\n", what.c_str());
    std::exit(1);
}

boost::json::value boost_parse(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) die("Boost.JSON refused the input: " + ec.message());
    return v;
}

// ---------------------------------------------------------------------------------------------
// Figures

Row prompt_request_read(int rounds) {
    const std::string line = prompt_line();
    {
        auto req = rpc::RpcRequest::parse_text(line);
        if (!req) die("prompt line: " + req.error().text());
        auto p = wire::PromptRequest::from_params(req->params);
        if (!p || p->attachments.size() != 1 || p->session_id != kSessionId)
            die("prompt params did not read back");
        boost_parse(line);
    }
    auto ours = [&] {
        auto req = rpc::RpcRequest::parse_text(line);
        auto p = wire::PromptRequest::from_params(std::move(req->params));
        benchmark::DoNotOptimize(p);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        benchmark::DoNotOptimize(v);
    };
    return {"prompt line -> RpcRequest + PromptRequest", line.size(), measure(ours, base, rounds),
            kReadTarget};
}

Row large_params_read(int rounds) {
    const std::string text = json::to_text(large_params(std::size_t(1) << 20));
    {
        auto p = json::from_text<LargeParams>(text);
        if (!p) die("large params: " + p.error().text());
        if (json::to_text(*p) != text) die("large params did not write back identically");
        boost_parse(text);
    }
    auto ours = [&] {
        auto p = json::from_text<LargeParams>(text);
        benchmark::DoNotOptimize(p);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    };
    return {"1 MiB params text -> record", text.size(), measure(ours, base, rounds), kReadTarget};
}

// The free-value path of the same text, for comparison with the DOM parse (no target).
Row large_params_parse(int rounds) {
    const std::string text = json::to_text(large_params(std::size_t(1) << 20));
    auto ours = [&] {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    };
    return {"1 MiB params text -> free value", text.size(), measure(ours, base, rounds), {}};
}

// Our writer against Boost.JSON's serializer of the same value (built once, outside the
// timing), both into a new string.
Row write_row(std::string name, const std::string& text, const std::function<void()>& ours,
              int rounds) {
    const boost::json::value jv = boost_parse(text);
    if (boost::json::serialize(jv) != text) die(name + ": Boost.JSON writes other bytes");
    auto base = [&] {
        std::string out = boost::json::serialize(jv);
        benchmark::DoNotOptimize(out);
    };
    return {std::move(name), text.size(), measure(ours, base, rounds), kWriteTarget};
}

Row record_to_text(const wire::EventEnvelope& envelope, int rounds) {
    auto ours = [&] {
        std::string out = json::to_text(envelope);
        benchmark::DoNotOptimize(out);
    };
    return write_row("event-sized record -> to_text", json::to_text(envelope), ours, rounds);
}

// The session bus's writer, into an empty buffer as each published envelope gets.
Row envelope_write(const wire::EventEnvelope& envelope, int rounds) {
    std::string text;
    wire::serialize_text(text, envelope);
    auto ours = [&] {
        std::string out;
        wire::serialize_text(out, envelope);
        benchmark::DoNotOptimize(out);
    };
    return write_row("EventEnvelope serialize_text", text, ours, rounds);
}

// The desktop side's read of an event's params text.
Row envelope_read(const wire::EventEnvelope& envelope, int rounds) {
    std::string text;
    wire::serialize_text(text, envelope);
    {
        auto back = json::from_text<wire::EventEnvelope>(text);
        if (!back) die("envelope: " + back.error().text());
        if (!(*back == envelope)) die("envelope did not read back equal");
        boost_parse(text);
    }
    auto ours = [&] {
        auto r = json::from_text<wire::EventEnvelope>(text);
        benchmark::DoNotOptimize(r);
    };
    auto base = [&] {
        boost::system::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    };
    return {"EventEnvelope from_text", text.size(), measure(ours, base, rounds), kReadTarget};
}

// ---------------------------------------------------------------------------------------------
// The desktop side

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
    rows.push_back({"500-session list reply -> SessionMeta list", line.size(),
                    measure(ours, base, rounds), kReadTarget});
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

// What the client's reader does with each event line: the envelope straight from the text
// when it reads whole, else through a free value (shown beside it, for the split).
void turn_events_read(std::vector<Row>& rows, int rounds) {
    const std::vector<std::string> lines = turn_notifications();
    std::size_t bytes = 0;
    for (const std::string& line : lines) {
        auto e = client::codec::envelope_from_notification_line(line);
        if (!e) die("event line: " + e.error().text());
        boost_parse(line);
        bytes += line.size();
    }
    auto ours = [&] {
        for (const std::string& line : lines) {
            auto e = client::codec::envelope_from_notification_line(line);
            benchmark::DoNotOptimize(e);
        }
    };
    auto base = [&] {
        for (const std::string& line : lines) {
            boost::system::error_code ec;
            auto v = boost::json::parse(line, ec);
            benchmark::DoNotOptimize(v);
        }
    };
    const std::string name = "turn of " + std::to_string(lines.size()) + " event lines";
    rows.push_back({name + " -> envelopes", bytes, measure(ours, base, rounds), kReadTarget});
    auto through_value = [&] {
        for (const std::string& line : lines) {
            auto v = json::parse(line);
            auto e = client::codec::envelope_from_params(std::move(*v->as_object().find("params")));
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
    int rounds = 41;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            rounds = 5;
        } else {
            std::fprintf(stderr, "usage: kavrel-codec-bench [--quick]\n");
            return 2;
        }
    }
    std::printf("kavrel-codec-bench: best of %d rounds per figure, in thread CPU time\n", rounds);
    std::vector<Row> rows;
    rows.push_back(prompt_request_read(rounds));
    rows.push_back(large_params_read(rounds));
    rows.push_back(large_params_parse(rounds));
    rows.push_back(record_to_text(tool_end_envelope(), rounds));
    const kavrel::wire::EventEnvelope envelope = tool_start_envelope();
    rows.push_back(envelope_write(envelope, rounds));
    rows.push_back(envelope_read(envelope, rounds));
    rows.push_back(js_text_row("JavaScript text: EventEnvelope", envelope, rounds));
    rows.push_back(js_text_row("JavaScript text: snapshot, 200 messages", snapshot_200(), rounds));
    session_list_read(rows, rounds);
    turn_events_read(rows, rounds);
    rows.push_back(config_patch_read(rounds));
    print_table(rows);
    return 0;
}
