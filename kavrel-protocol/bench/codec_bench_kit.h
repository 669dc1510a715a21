#pragma once

// What the codec benchmarks share (kavrel-codec-bench here, kavrel-client-codec-bench on the
// desktop side): the inputs, the timing in the thread's CPU time, best of rounds taken in turn
// with the baseline, and the table with its met / MISSED lines.

#include <benchmark/benchmark.h>
#include <errno.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "wire/session_events.h"

namespace kavrel::bench {

inline constexpr std::string_view kSessionId = "4f6b8a1c-2d3e-4f50-8a9b-0c1d2e3f4a5b";

// Base64 of a pseudo-random image, wrapped nowhere (as clients send it).
inline std::string base64_blob(std::size_t bytes, std::uint32_t seed) {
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
inline std::string prose(std::size_t bytes) {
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

inline constexpr std::string_view kEpoch = "d7e1c0b2-5a4f-4e3d-9c8b-7a6f5e4d3c2b";

inline wire::EventEnvelope tool_start_envelope() {
    json::Object input;
    input.append_new("command", json::Value("cargo test --workspace -- --nocapture parser::"));
    input.append_new("description", json::Value("Run the parser tests after the fix"));
    input.append_new("timeout_ms", json::Value(120000));
    input.append_new("cwd", json::Value("/home/dev/projects/kavrel/crates/parser"));
    wire::event::ToolStart t{"toolu_01HXk9QwE3vV7yZ2mN8pL4rT", "Bash", "bash",
                             json::Value(std::move(input))};
    return {std::string(kSessionId), std::string(kEpoch), 1843, 1717171717123, std::move(t)};
}

inline wire::EventEnvelope tool_end_envelope() {
    wire::event::ToolEnd t{"toolu_01HXk9QwE3vV7yZ2mN8pL4rT",
                           "completed",
                           {},
                           0,
                           "running 14 tests\ntest parser::bounds ... ok\ntest parser::empty ... "
                           "ok\n\ntest result: ok. 14 passed; 0 failed; finished in 0.21s\n"};
    return {std::string(kSessionId), std::string(kEpoch), 1844, 1717171718456, std::move(t)};
}

// Timing

// The thread's own CPU time: time spent descheduled on a busy machine is not counted.
inline double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Timing {
    double ours_ns;
    double base_ns;
};

inline double run_batch(const std::function<void()>& op, std::size_t iterations) {
    double start = now_ns();
    for (std::size_t i = 0; i < iterations; ++i) op();
    return (now_ns() - start) / static_cast<double>(iterations);
}

// Enough iterations for a batch of about 5 ms (at least one).
inline std::size_t calibrate(const std::function<void()>& op) {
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
inline Timing measure(const std::function<void()>& ours, const std::function<void()>& base,
                      int rounds) {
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
    double least = 1.0;       // the ratio the target asks for
};

inline double mb_per_s(std::size_t bytes, double ns) {
    return static_cast<double>(bytes) / ns * 1e3;
}

inline void print_table(const std::vector<Row>& rows) {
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
        std::printf("%-6s %-44s ratio %.2f (%.*s)\n", ratio >= r.least ? "met" : "MISSED",
                    r.name.c_str(), ratio, static_cast<int>(r.target.size()), r.target.data());
    }
}

inline constexpr std::string_view kReadTarget = "typed read from text >= Boost.JSON DOM parse";
inline constexpr std::string_view kWriteTarget = "record writer >= Boost.JSON serialize";

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The rounds each figure is the best of: 41, or 5 with --quick; any other argument is a usage
// error.
inline int rounds_from_args(int argc, char** argv) {
    int rounds = 41;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--quick") {
            std::fprintf(stderr, "usage: %s [--quick]\n", program_invocation_short_name);
            std::exit(2);
        }
        rounds = 5;
    }
    return rounds;
}

inline boost::json::value boost_parse(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec) die("Boost.JSON refused the input: " + ec.message());
    return v;
}

// Our writer against Boost.JSON's serializer of the same value (built once, outside the
// timing), both into a new string.
inline Row write_row(std::string name, const std::string& text, const std::function<void()>& ours,
                     int rounds) {
    const boost::json::value jv = boost_parse(text);
    if (boost::json::serialize(jv) != text) die(name + ": Boost.JSON writes other bytes");
    auto base = [&] {
        std::string out = boost::json::serialize(jv);
        benchmark::DoNotOptimize(out);
    };
    return {std::move(name), text.size(), measure(ours, base, rounds), kWriteTarget};
}

}  // namespace kavrel::bench
