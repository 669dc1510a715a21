// The JSON codec against Boost.JSON on the same bytes: typed reads from text against its DOM
// parse, and our record writer against its serializer. Each figure is the best of several
// rounds, ours and the baseline taking turns, and is printed with the ratio (ours faster when
// above 1).
// The desktop side's rows are kavrel-client-codec-bench's (kavrel-client/bench).
//
//   kavrel-codec-bench [--quick]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec_bench_kit.h"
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
    // The built data cycles through "user", "assistant" and "tool", so turn 4 is an assistant
    // turn.
    std::string role;
    std::string text;
    std::uint64_t tokens = 0;
    bool cached = false;
    // Set only on turns whose role is "tool", one in three, so the history mixes set and unset
    // optionals.
    std::optional<std::string> tool_call_id;
    // Holds two numbers in the built data: for turn 5 they are 5 and 17.
    std::vector<std::uint32_t> line_range;
};
// One description serves both directions: large_params_read reads the text through these keys,
// writes the record back and requires the same bytes.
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
    // Gains one inner array of three numbers per turn, so it grows in step with the history.
    std::vector<std::vector<std::uint64_t>> hunks;
    // Held as a free value, so even the typed read has to build a generic tree for this part.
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

std::string prompt_line() {
    // The params are written by the codec's own writer and spliced into a literal request text,
    // whose outer object the brace appended below closes. The attachment's 512 characters are
    // already a multiple of four, so base64_blob adds no padding.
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

// Builds params of about the target size. Seeds and formulas are fixed, so two calls with the same
// target give equal records, and the rows made from them measure the same text. For 1 MiB the
// prose takes at least 262144 bytes before escaping and the image 262144 characters; 200 file
// entries follow, and turns fill the rest. If these parts alone reach the target, no turns are
// added.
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
        // A ten-line range per file: i = 3 gives [30,39].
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
    // The size is kept as a running sum, since writing the whole record again after each turn
    // would make the building quadratic.
    for (std::uint32_t i = 0; size < target_bytes; ++i) {
        HistoryTurn t;
        t.role = kRoles[i % 3];
        t.text =
            i % 5 == 0 ? "Done." : "Looked at parser.rs: the bound is `<=` where `<` was meant.";
        // The product and remainder are taken before the sum: i = 200 gives 1400 % 900 = 500, so
        // 510 tokens. The values stay between 10 and 909.
        t.tokens = 10 + i * 7 % 900;
        t.cached = i % 4 == 0;
        if (t.role == "tool") t.tool_call_id = "call_" + std::to_string(i);
        t.line_range = {i, i + 12};
        std::vector<std::uint64_t> hunk{i, i + 3, i * 31 % 1000};
        // The 2 counts the commas a further element brings, one in history and one in hunks. Both
        // texts must be measured before the moves below empty the sources.
        size += json::to_text(t).size() + json::to_text(hunk).size() + 2;
        p.history.push_back(std::move(t));
        p.hunks.push_back(std::move(hunk));
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Figures

Row prompt_request_read(int rounds) {
    const std::string line = prompt_line();
    {
        // Checked once outside the timing, because the timed lambdas below look at no errors: our
        // reader must accept the line and give back the session and its attachment, and
        // boost_parse exits if Boost.JSON refuses it.
        auto req = rpc::RpcRequest::parse_text(line);
        if (!req) die("prompt line: " + req.error().text());
        auto p = wire::PromptRequest::from_params(req->params);
        if (!p || p->attachments.size() != 1 || p->session_id != kSessionId)
            die("prompt params did not read back");
        boost_parse(line);
    }
    // Both results are destroyed at the end of each call, so the figure includes freeing them, as
    // the baseline's does. DoNotOptimize keeps the compiler from dropping work whose result is
    // otherwise unused.
    auto ours = [&] {
        auto req = rpc::RpcRequest::parse_text(line);
        // Dereferenced without a test because the block above has already read the same unchanging
        // line. Nothing needs req afterwards, so its params are passed as an rvalue.
        auto p = wire::PromptRequest::from_params(std::move(req->params));
        benchmark::DoNotOptimize(p);
    };
    auto base = [&] {
        // With an error_code argument Boost.JSON reports bad input there instead of throwing.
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
        // LargeParams has no operator== here, so the records are compared through their texts.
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
    // The same target as in large_params_read gives the same text, so this row and that one can be
    // set side by side.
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
    // The empty target makes print_table show the figures but leave this row out of its met /
    // MISSED lines.
    return {"1 MiB params text -> free value", text.size(), measure(ours, base, rounds), {}};
}

Row record_to_text(const wire::EventEnvelope& envelope, int rounds) {
    auto ours = [&] {
        std::string out = json::to_text(envelope);
        benchmark::DoNotOptimize(out);
    };
    // write_row parses this text with Boost.JSON and exits unless its serializer returns exactly
    // these bytes, so both writers are timed on equal output.
    return write_row("event-sized record -> to_text", json::to_text(envelope), ours, rounds);
}

// The session bus's writer, into an empty buffer as each published envelope gets.
Row envelope_write(const wire::EventEnvelope& envelope, int rounds) {
    std::string text;
    wire::serialize_text(text, envelope);
    auto ours = [&] {
        // Declared inside the lambda so that each call pays for growing the buffer from empty; a
        // string kept across calls would keep its capacity and hide that cost. The baseline also
        // makes a new string each time.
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
        // The input comes from serialize_text, so this check also ties the session bus's writer to
        // the typed reader: what one writes, the other must turn back into an equal envelope.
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

}  // namespace
}  // namespace kavrel::bench

int main(int argc, char** argv) {
    using namespace kavrel::bench;
    const int rounds = rounds_from_args(argc, argv);
    std::printf("kavrel-codec-bench: best of %d rounds per figure, in thread CPU time\n", rounds);
    // Rows are collected first and printed together at the end, so a failed check in one of them
    // exits through die before the table appears.
    std::vector<Row> rows;
    rows.push_back(prompt_request_read(rounds));
    rows.push_back(large_params_read(rounds));
    rows.push_back(large_params_parse(rounds));
    rows.push_back(record_to_text(tool_end_envelope(), rounds));
    // Shared by the next two rows, so the write and the read figures are for the same text.
    const kavrel::wire::EventEnvelope envelope = tool_start_envelope();
    rows.push_back(envelope_write(envelope, rounds));
    rows.push_back(envelope_read(envelope, rounds));
    print_table(rows);
    // A MISSED target only shows in the printed lines and leaves the exit status at 0; a failed
    // check exits with 1 and a wrong argument with 2.
    return 0;
}
