/*
 * Connects script calls to the bridge's native state: a callback reads its arguments, finds the
 * cell behind `this`, borrows the state and wraps the result as a script value. Arguments are
 * checked before the state is borrowed, so a bad one leaves the state untouched. Readers take a
 * shared borrow and mutators an exclusive one. The burst runs as a coroutine that borrows afresh
 * for each chunk, while the snapshot benchmark keeps one exclusive borrow through its whole loop.
 * The tables at the end bind callbacks to script names, and the class descriptor gathers them.
 */
#include "lib/daemon_bridge.h"

#include <chrono>
#include <new>

#include "codec/js_text.h"
#include "host/args.h"
#include "host/ui_task.h"
#include "lib/bench_reports.h"
#include "lib/spike_fixtures.h"

namespace kavrel::wuvm {

namespace {

using host::Args;
using host::HostError;
using host::HostResult;
using host::Returned;
using host::Value;

// Cells store this as a view, not a copy, for messages such as "DaemonBridge is disposed", so the
// text has to outlive every cell; a literal does.
constexpr std::string_view kName = "DaemonBridge";

// Fails when `this` is not an instance of this class. A disposed object still passes here and is
// refused later, when its state is borrowed.
HostResult<std::shared_ptr<DaemonBridgeCell>> self(host::CallContext& call) {
    return host::receiver<DaemonBridgeState>(call, kDaemonBridge);
}

// Script numbers are doubles, so counts are exact up to 2^53; 9007199254740993 would arrive as
// 9007199254740992.
Returned number(std::uint64_t n) {
    return Value(static_cast<double>(n));
}

// Runs `body` on the state of `this` under a shared or an exclusive borrow.
template <bool Exclusive, class Body>
HostResult<Returned> with_state(host::CallContext& call, Body&& body) {
    auto cell = self(call);
    if (!cell) return fail(cell.error());
    if constexpr (Exclusive) {
        // The guard stays in scope until the result is built, then its destructor gives the borrow
        // back. While `body` runs, any other borrow of the same cell fails with the re-entrant
        // error.
        auto state = (*cell)->borrow_mut();
        if (!state) return fail(state.error());
        return Returned(body(**state));
    } else {
        auto state = (*cell)->borrow();
        if (!state) return fail(state.error());
        return Returned(body(**state));
    }
}

HostResult<Returned> construct(host::CallContext& call) {
    Args args(call);
    // Each argument has two layers: the outer result tells whether reading it failed, the inner
    // optional whether it was given. An omitted one goes on to `make` as an empty optional.
    auto epoch = args.optional_text(0);
    if (!epoch) return fail(epoch.error());
    auto max_events = args.optional_u32(1);
    if (!max_events) return fail(max_events.error());
    auto cell = std::make_shared<DaemonBridgeCell>(
        kName, DaemonBridgeState::make(std::move(*epoch), *max_events));
    // The descriptor's address travels with the cell so that the instance is made for the class
    // that `self` later checks against.
    return Returned(Value(host::Instance{std::move(cell), &kDaemonBridge}));
}

HostResult<Returned> epoch(host::CallContext& call) {
    return with_state<false>(call, [](const DaemonBridgeState& s) { return Value(s.epoch); });
}

HostResult<Returned> latest_seq(host::CallContext& call) {
    return with_state<false>(call, [](const DaemonBridgeState& s) { return number(s.seq); });
}

HostResult<Returned> oldest_seq(host::CallContext& call) {
    return with_state<false>(call,
                             [](const DaemonBridgeState& s) { return number(s.oldest_seq()); });
}

HostResult<Returned> ring_len(host::CallContext& call) {
    return with_state<false>(call,
                             [](const DaemonBridgeState& s) { return number(s.ring.size()); });
}

HostResult<Returned> pending_approval_count(host::CallContext& call) {
    return with_state<false>(
        call, [](const DaemonBridgeState& s) { return number(s.pending_approvals.size()); });
}

HostResult<Returned> pending_steer_count(host::CallContext& call) {
    return with_state<false>(
        call, [](const DaemonBridgeState& s) { return number(s.pending_steers.size()); });
}

HostResult<Returned> on_event(host::CallContext& call) {
    auto listener = Args(call).function(0);
    if (!listener) return fail(listener.error());
    return with_state<true>(call, [&](DaemonBridgeState& s) {
        // Keeps what `hold_function` returns for the argument's position, since the listener is
        // needed after this call ends. Nothing looks for duplicates: a function registered twice
        // is called twice per snapshot.
        s.listeners.push_back(call.hold_function(listener->index));
        return Value(host::Undefined{});
    });
}

HostResult<Returned> reset(host::CallContext& call) {
    return with_state<true>(call, [](DaemonBridgeState& s) {
        s.reset();
        return Value(host::Undefined{});
    });
}

HostResult<Returned> emit_text_delta(host::CallContext& call) {
    auto delta = Args(call).text(0);
    if (!delta) return fail(delta.error());
    return with_state<true>(
        call, [&](DaemonBridgeState& s) { return number(s.emit_text_delta(*delta)); });
}

// The members that take two texts and emit one event.
template <std::uint64_t (DaemonBridgeState::*Emit)(std::string, std::string)>
HostResult<Returned> emit_pair(host::CallContext& call) {
    Args args(call);
    auto first = args.text(0);
    if (!first) return fail(first.error());
    auto second = args.text(1);
    if (!second) return fail(second.error());
    return with_state<true>(call, [&](DaemonBridgeState& s) {
        // `Emit` is a template argument, so each instantiation is an ordinary function whose
        // address fits in the member table. The texts are moved only here, once both have been
        // read and the borrow has succeeded.
        return number((s.*Emit)(std::move(*first), std::move(*second)));
    });
}

HostResult<Returned> simulate_offline_overflow(host::CallContext& call) {
    Args args(call);
    auto count = args.u32(0);
    if (!count) return fail(count.error());
    auto approval = args.text(1);
    if (!approval) return fail(approval.error());
    auto steer = args.text(2);
    if (!steer) return fail(steer.error());
    return with_state<true>(call, [&](DaemonBridgeState& s) {
        return number(s.simulate_offline_overflow(*count, std::move(*approval), std::move(*steer)));
    });
}

HostResult<Returned> attach(host::CallContext& call) {
    Args args(call);
    auto last_epoch = args.optional_text(0);
    if (!last_epoch) return fail(last_epoch.error());
    auto after_seq = args.optional_u64(1);
    if (!after_seq) return fail(after_seq.error());
    // A shared borrow is enough because `attach` runs on a const state; the JSON text is finished
    // before the borrow ends.
    return with_state<false>(call, [&](const DaemonBridgeState& s) {
        return Value(client::codec::js_text(s.attach(*last_epoch, *after_seq)));
    });
}

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

HostError no_room(std::string_view context) {
    return HostError{host::ErrorKind::range_error,
                     std::string(context) + ": no memory for the benchmark's samples"};
}

// The parameters taken by value live in the coroutine frame, so `cell` keeps the native state's
// holder alive across waits even if the script drops its object. `host` is a reference and must
// outlive the task. The caller passes `n` of at least 1, so there is a sample to take percentiles
// from.
host::UiTask burst(host::Host& host, std::shared_ptr<DaemonBridgeCell> cell, std::uint32_t n,
                   std::uint32_t interval_ms) {
    std::vector<double> samples;
    try {
        // Reserving up front keeps reallocation out of the loop and turns a huge count into a
        // range error before any event is emitted.
        samples.reserve(n);
    } catch (const std::bad_alloc&) {
        co_return fail(no_room("DaemonBridge.streamMarkdownBurst"));
    }
    StreamBurstReport report;
    report.rss_before_kib = 0;
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string chunk = markdown_chunk(i);
        report.total_lines += line_count(chunk);
        report.total_bytes += chunk.size();
        // The clock starts after the chunk is built and counted, so a sample holds the borrow, the
        // emit and the release of the borrow.
        const auto t = Clock::now();
        {
            // A burst whose object was disposed while it waited stops with the disposed error.
            auto state = cell->borrow_mut();
            if (!state) co_return fail(state.error());
            (*state)->emit_text_delta(chunk);
        }
        samples.push_back(micros_since(t));
        ++report.chunks_sent;
        // The borrow above has already ended, so other script calls can use the object during the
        // wait. None follows the last chunk: 200 chunks at 10 ms make 199 waits. With an interval
        // of 0 the loop never suspends and holds the UI thread until it is done.
        if (interval_ms != 0 && i + 1 < n) co_await host::ui_sleep(host, interval_ms);
    }
    const double elapsed_ms = micros_since(start) / 1000;
    // Uses the unrounded time and guards against dividing by zero; 50 chunks in 400 ms give 125
    // per second.
    report.chunks_per_sec = elapsed_ms > 0 ? round2(n / (elapsed_ms / 1000)) : 0;
    report.elapsed_ms = round2(elapsed_ms);
    std::sort(samples.begin(), samples.end());
    report.emit_p50_us = percentile(samples, 0.5);
    report.emit_p95_us = percentile(samples, 0.95);
    report.emit_p99_us = percentile(samples, 0.99);
    report.rss_after_kib = 0;
    report.rss_delta_kib = 0;
    co_return Value(client::codec::js_text(report));
}

HostResult<Returned> stream_markdown_burst(host::CallContext& call) {
    auto cell = self(call);
    if (!cell) return fail(cell.error());
    Args args(call);
    auto count = args.optional_u32(0);
    if (!count) return fail(count.error());
    auto interval = args.optional_u32(1);
    if (!interval) return fail(interval.error());
    // An omitted count becomes 200 and an explicit 0 becomes 1. An interval of 0 is kept as it is,
    // meaning no waits.
    const std::uint32_t n = std::max<std::uint32_t>(count->value_or(200), 1);
    const std::uint32_t interval_ms = interval->value_or(10);
    // Nothing is emitted yet: the host gets a factory and calls it to obtain the task. The factory
    // holds its own reference to the cell, and `burst` receives a copy of it, so neither depends
    // on the other's lifetime.
    host::TaskFactory body = [cell = std::move(*cell), n, interval_ms](host::Host& h) {
        return burst(h, cell, n, interval_ms);
    };
    return Returned(std::move(body));
}

HostResult<Returned> benchmark_snapshot_roundtrip(host::CallContext& call) {
    auto iterations = Args(call).optional_u32(0);
    if (!iterations) return fail(iterations.error());
    const std::uint32_t n = std::max<std::uint32_t>(iterations->value_or(100), 1);
    auto cell = self(call);
    if (!cell) return fail(cell.error());
    // Held until the function returns. The loop walks `listeners` while calling into script, and
    // the exclusive borrow stops a listener from adding another or disposing the object midway;
    // such a call gets the re-entrant error, as does reading a getter.
    auto state = (*cell)->borrow_mut();
    if (!state) return fail(state.error());
    std::vector<double> samples;
    try {
        samples.reserve(n);
    } catch (const std::bad_alloc&) {
        return fail(no_room(call.context()));
    }
    SnapshotBenchReport report;
    report.iterations = n;
    for (std::uint32_t k = 0; k < n; ++k) {
        const auto t = Clock::now();
        // With neither an epoch nor a sequence number, each pass asks for what a client with no
        // earlier position would get.
        const std::string text =
            client::codec::js_text((*state)->attach(std::nullopt, std::nullopt));
        report.payload_bytes = text.size();
        // Listeners run synchronously inside the timed span, so a slow one raises the sample.
        for (const host::Function& listener : (*state)->listeners) listener->call(text);
        samples.push_back(micros_since(t));
    }
    // Sorted in place before the percentiles are taken; the order of the passes is lost, and
    // nothing after this needs it.
    std::sort(samples.begin(), samples.end());
    report.p50_us = percentile(samples, 0.5);
    report.p95_us = percentile(samples, 0.95);
    report.p99_us = percentile(samples, 0.99);
    return Returned(Value(client::codec::js_text(report)));
}

// Tells the host which class the constructor's result belongs to; the other members return no
// instances and use `no_class_refs`.
void hands_out_itself(std::vector<const host::ClassDescriptor*>& out) {
    out.push_back(&kDaemonBridge);
}

using host::MemberForm;
using host::MemberKind;
using host::no_class_refs;
using host::ParamSpec;

// In these tables the flag marks a parameter that may be omitted. Position and flag have to agree
// with the callback's reads: `optional_text(0)` and `optional_u32(1)` in `construct` match two
// entries marked true.
constexpr ParamSpec kNew[] = {{"epoch", "", true}, {"maxEvents", "", true}};
constexpr ParamSpec kListener[] = {{"listener", "", false}};
constexpr ParamSpec kDelta[] = {{"delta", "", false}};
constexpr ParamSpec kRequest[] = {{"requestId", "", false}, {"command", "", false}};
constexpr ParamSpec kResolve[] = {{"requestId", "", false}, {"decision", "", false}};
constexpr ParamSpec kSteer[] = {{"steerId", "", false}, {"preview", "", false}};
constexpr ParamSpec kOverflow[] = {
    {"eventCount", "", false}, {"approvalId", "", false}, {"steerId", "", false}};
constexpr ParamSpec kAttach[] = {{"lastEpoch", "", true}, {"afterSeq", "", true}};
constexpr ParamSpec kBurst[] = {{"chunkCount", "", true}, {"intervalMs", "", true}};
constexpr ParamSpec kIterations[] = {{"iterations", "", true}};

constexpr auto P = MemberKind::plain;
constexpr auto G = MemberForm::getter;
constexpr auto M = MemberForm::method;

// The flag after the class references is false for `onEvent` and `reset`, which return undefined,
// and true for the rest. `streamMarkdownBurst` alone has the promise kind because its callback
// returns a task factory instead of a finished value. A new callback can't be reached from script
// until it has a row here.
constexpr host::MemberEntry kMembers[] = {
    {P, construct, "new", "", kNew, hands_out_itself, true, MemberForm::constructor},
    {P, epoch, "epoch", "", {}, no_class_refs, true, G},
    {P, latest_seq, "latestSeq", "", {}, no_class_refs, true, G},
    {P, oldest_seq, "oldestSeq", "", {}, no_class_refs, true, G},
    {P, ring_len, "ringLen", "", {}, no_class_refs, true, G},
    {P, pending_approval_count, "pendingApprovalCount", "", {}, no_class_refs, true, G},
    {P, pending_steer_count, "pendingSteerCount", "", {}, no_class_refs, true, G},
    {P, on_event, "onEvent", "", kListener, no_class_refs, false, M},
    {P, reset, "reset", "", {}, no_class_refs, false, M},
    {P, emit_text_delta, "emitTextDelta", "", kDelta, no_class_refs, true, M},
    {P, emit_pair<&DaemonBridgeState::request_approval>, "requestApproval", "", kRequest,
     no_class_refs, true, M},
    {P, emit_pair<&DaemonBridgeState::resolve_approval>, "resolveApproval", "", kResolve,
     no_class_refs, true, M},
    {P, emit_pair<&DaemonBridgeState::queue_steer>, "queueSteer", "", kSteer, no_class_refs, true,
     M},
    {P, simulate_offline_overflow, "simulateOfflineOverflow", "", kOverflow, no_class_refs, true,
     M},
    {P, attach, "attach", "", kAttach, no_class_refs, true, M},
    {MemberKind::promise, stream_markdown_burst, "streamMarkdownBurst", "", kBurst, no_class_refs,
     true, M},
    {P, benchmark_snapshot_roundtrip, "benchmarkSnapshotRoundtrip", "", kIterations, no_class_refs,
     true, M},
};

constexpr host::TypeIdentity daemon_bridge_identity() {
    return {0x6b617672656c2d77, 0x44616d6f6e427267};
}

std::string_view daemon_bridge_type_name() {
    return "kavrel_wuvm::DaemonBridge";
}

}  // namespace

// The callbacks above refer to this object before its definition, which works because they use
// just its address or a reference, and only when called.
const host::ClassDescriptor kDaemonBridge{kName, "", daemon_bridge_identity,
                                          daemon_bridge_type_name, kMembers};

}  // namespace kavrel::wuvm
