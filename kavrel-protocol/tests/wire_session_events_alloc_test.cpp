// The session bus writes every published envelope straight to text on its hot path: that
// write must allocate nothing but the growth of the output buffer. Counted by replacing the
// global operator new for this test program; counting is off except inside the measured calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "support/golden.h"
#include "wire/session_events.h"

namespace {

thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer): otherwise memory from the standard one
// reaches the free() below, which the sanitizer reports as a mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_counting) ++g_allocations;
    return std::malloc(n == 0 ? 1 : n);
}
// Kept out of line: inlined, g++ would pair the free() with the new-expression it sees and
// warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kavrel::wire {
namespace {

using kavrel::testing::parse_json;

template <class F>
std::size_t allocations_in(F&& f) {
    g_allocations = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocations;
}

// Every kind, with its nested records and free values as full as they get.
std::vector<EventEnvelope> full_envelopes() {
    json::Value free = parse_json(R"({"k":[1,-2,0.5,"t\u0001\u00e9",null,true,{"deep":[[{}]]}]})");
    SessionMeta meta{"s",
                     "/w",
                     SessionStatus::busy,
                     "python",
                     "m",
                     "high",
                     "auto",
                     "/wt",
                     "/w",
                     ContextUsage{1, 2},
                     TokenUsage{1, 2, 3, 4, 5, 6},
                     "e",
                     "end_turn",
                     {{"m", "M"}},
                     {"off", "high"},
                     {{"c", "d"}}};
    ToolCallRecord call{"t",        "T", "bash", free, "done", -1, "out", {{"p", "a", "b"}},
                        {"1", "2"}, 3,   4};
    CommittedMessage message{"m",   "assistant", "text \"q\"", "th",
                             5,     true,        "st",         {{"image", "image/png", "a", 3}},
                             {call}};
    PendingApproval approval{
        "r", "s", "bash", "sum", free, 1, 2, ApprovalKind::project_trust, {{"o", "n", "k"}}};
    std::vector<SessionEventKind> events = {
        event::SessionStatusChanged{SessionStatus::aborting},
        event::SessionMetaUpdated{meta},
        event::TextDelta{std::string(300, '\n')},
        event::ThinkingDelta{"\xF0\x9F\x98\x80"},
        event::ToolStart{"t", "n", "bash", free},
        event::ToolUpdate{"t", "chunk"},
        event::ToolEnd{"t", "s", {{"p", "a", "b"}}, -7, "o"},
        event::MessageCommitted{message},
        event::ApprovalRequested{approval},
        event::ApprovalResolved{"r", "allow"},
        event::SteerQueued{"st", "p"},
        event::SteerAnnounced{"st"},
        event::SteerCleared{"st", "r"},
        event::BtwDelta{"b", "d"},
        event::BtwDone{"b", "s", "e"},
        event::ContextUsageUpdated{{1, 2}},
        event::TurnUsage{{1, 2, 3, 4, 5, 6}},
        event::TurnFinished{"end_turn"},
        event::Error{"x"},
    };
    std::vector<EventEnvelope> out;
    std::uint64_t seq = 1;
    for (auto& e : events) out.push_back({"session", "epoch", seq++, 1700000000000, std::move(e)});
    return out;
}

TEST(WireSessionEventsAllocation, WritingAnEnvelopeAllocatesOnlyTheBuffer) {
    const std::vector<EventEnvelope> envelopes = full_envelopes();
    ASSERT_EQ(envelopes.size(), std::variant_size_v<SessionEventKind>);

    // The counter sees allocations at all: building a value tree allocates.
    EXPECT_GT(allocations_in([&] { json::Value v = serialize_value(envelopes[8]); }), 0u);

    std::string out;
    out.reserve(1 << 16);
    for (const EventEnvelope& e : envelopes) {
        out.clear();
        EXPECT_EQ(allocations_in([&] { serialize_text(out, e); }), 0u) << out;
        out.clear();
        EXPECT_EQ(allocations_in([&] { append_event_notification(out, e); }), 0u) << out;
        std::string shared = out;
        out.clear();
        EXPECT_EQ(allocations_in([&] { append_event_notification(out, std::string_view(shared)); }),
                  0u);
    }

    // From an empty buffer, only its growth allocates: a handful of doublings.
    for (const EventEnvelope& e : envelopes) {
        std::string fresh;
        std::size_t n = allocations_in([&] { serialize_text(fresh, e); });
        std::size_t doublings = 1;
        for (std::size_t cap = 64; cap < fresh.size(); cap *= 2) ++doublings;
        EXPECT_LE(n, doublings) << fresh.size() << " bytes";
    }

    // Room reserved for the text (or the notification), plus the most one write step asks for
    // ahead (a number's 20 digits), is enough: the writer's growth steps stay within the
    // capacity instead of doubling past it.
    constexpr std::size_t kStepRoom = 32;
    for (const EventEnvelope& e : envelopes) {
        std::string text;
        serialize_text(text, e);
        std::string exact;
        exact.reserve(text.size() + kStepRoom);
        EXPECT_EQ(allocations_in([&] { serialize_text(exact, e); }), 0u) << text;
        EXPECT_EQ(exact, text);

        std::string line;
        append_event_notification(line, e);
        const EventNotificationWriter writer(e.session_id, e.daemon_epoch);
        std::string written;
        written.reserve(line.size() + kStepRoom);
        EXPECT_EQ(allocations_in([&] { writer.append(written, e.seq, e.timestamp_ms, e.event); }),
                  0u)
            << line;
        EXPECT_EQ(written, line);
    }
}

}  // namespace
}  // namespace kavrel::wire
