/*
 * Each plain struct here is paired with a constexpr `describe_json` overload that ties its members
 * to JSON keys. A benchmark fills a report and passes it to `js_text`, which gives the text the
 * script receives. Numbers start at zero, so a report needs to set just what was measured.
 */
#pragma once

// What the DaemonBridge benchmarks resolve with, as compact JSON texts. Times are in
// microseconds (milliseconds for the burst's whole), rounded to two decimals; resident memory
// is not measured and reads 0.

#include <cstdint>

#include "json/record.h"

namespace kavrel::wuvm {

struct StreamBurstReport {
    std::uint32_t chunks_sent = 0;
    std::uint64_t total_lines = 0;
    std::uint64_t total_bytes = 0;
    double elapsed_ms = 0;
    // Derived from the elapsed time before rounding, and 0 when that time is not above zero: 200
    // chunks in 2000 ms give 100.
    double chunks_per_sec = 0;
    // The three percentiles cover one sample per chunk, timed around the emit alone, so the waits
    // between chunks don't count.
    double emit_p50_us = 0;
    double emit_p95_us = 0;
    double emit_p99_us = 0;
    std::uint64_t rss_before_kib = 0;
    std::uint64_t rss_after_kib = 0;
    // Signed, unlike the two readings, because a difference can fall below zero.
    std::int64_t rss_delta_kib = 0;
};

// The unnamed parameter just selects the overload by type. A field added to the struct needs its
// own entry here to be described.
constexpr auto describe_json(json::Of<StreamBurstReport>) {
    using R = StreamBurstReport;
    return json::record<R>("StreamBurstReport",                                 //
                           json::member("chunks_sent", &R::chunks_sent),        //
                           json::member("total_lines", &R::total_lines),        //
                           json::member("total_bytes", &R::total_bytes),        //
                           json::member("elapsed_ms", &R::elapsed_ms),          //
                           json::member("chunks_per_sec", &R::chunks_per_sec),  //
                           json::member("emit_p50_us", &R::emit_p50_us),        //
                           json::member("emit_p95_us", &R::emit_p95_us),        //
                           json::member("emit_p99_us", &R::emit_p99_us),        //
                           json::member("rss_before_kib", &R::rss_before_kib),  //
                           json::member("rss_after_kib", &R::rss_after_kib),    //
                           json::member("rss_delta_kib", &R::rss_delta_kib));
}

struct SnapshotBenchReport {
    std::uint32_t iterations = 0;
    // Size of the last iteration's snapshot text, not a sum over the iterations.
    std::uint64_t payload_bytes = 0;
    // One sample spans building the snapshot, turning it into JSON and calling the listeners.
    double p50_us = 0;
    double p95_us = 0;
    double p99_us = 0;
    std::uint64_t rss_before_kib = 0;
    std::uint64_t rss_after_kib = 0;
    std::int64_t rss_delta_kib = 0;
};

constexpr auto describe_json(json::Of<SnapshotBenchReport>) {
    using R = SnapshotBenchReport;
    return json::record<R>("SnapshotBenchReport",                               //
                           json::member("iterations", &R::iterations),          //
                           json::member("payload_bytes", &R::payload_bytes),    //
                           json::member("p50_us", &R::p50_us),                  //
                           json::member("p95_us", &R::p95_us),                  //
                           json::member("p99_us", &R::p99_us),                  //
                           json::member("rss_before_kib", &R::rss_before_kib),  //
                           json::member("rss_after_kib", &R::rss_after_kib),    //
                           json::member("rss_delta_kib", &R::rss_delta_kib));
}

}  // namespace kavrel::wuvm
