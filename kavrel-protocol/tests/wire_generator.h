/*
 * Turns one seeded 64-bit engine into whole event envelopes. The leaf draws (texts, integers,
 * doubles, free values) are combined by `maybe` and `list` into nested records, `make_event` picks
 * one event kind by index, and `envelope` wraps it. All draws advance the same engine, so what a
 * call returns depends on the seed and on the calls made before it: one draw added or moved
 * changes the records that follow. Records are filled by position, in the order of their fields.
 */
#pragma once

// Random records of every kind for property tests, heavy in what is hard to write: texts that
// need escaping, integers at their limits, doubles of every layout, free values of every kind.
// Seeded, so a failure repeats.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "text/utf8.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::wire {

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    bool coin() { return (rng_() & 1) != 0; }
    // Gives 0 to n - 1, so n must not be zero; the slight bias of the remainder does not matter
    // here.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    // Valid UTF-8 (invalid bytes would be replaced on write and not read back equal), heavy in
    // what needs escaping: quotes, backslashes, control characters, multi-byte characters.
    std::string text() {
        std::string s;
        // Empty about three times in ten: one draw in four by choice, and `below(14)` can give 0
        // as well. The length counts code points, so 13 of them can take up to 52 bytes.
        std::size_t n = below(4) == 0 ? 0 : below(14);
        for (std::size_t i = 0; i < n; ++i) text::utf8::append_code_point(s, code_point());
        return s;
    }

    // Half the draws are raw 64-bit values, which are nearly always long numbers; the other cases
    // add single digits and the top two values, 18446744073709551614 and 18446744073709551615.
    std::uint64_t u64() {
        switch (below(4)) {
            case 0:
                return below(10);
            case 1:
                return std::numeric_limits<std::uint64_t>::max() - below(2);
            default:
                return rng_();
        }
    }

    std::int64_t i64() {
        switch (below(4)) {
            case 0:
                // The cast comes before the subtraction, so a draw of 0 gives -2 and does not wrap
                // round as unsigned.
                return static_cast<std::int64_t>(below(5)) - 2;
            case 1:
                return std::numeric_limits<std::int64_t>::min();
            default:
                return static_cast<std::int64_t>(rng_());
        }
    }

    double f64() {
        static constexpr double kSpecial[] = {
            0.0, -0.0, 0.1, 100.0, 1e16, 1e-6, 2.5e-7, 5e-324, 1.7976931348623157e308, -1.5};
        // Random bit patterns almost never hit zero, negative zero, the smallest subnormal or the
        // largest finite double, so half the draws take them from the table.
        if (coin()) return kSpecial[below(std::size(kSpecial))];
        std::uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;  // NaN and infinities become null in the value, like on the wire
    }

    json::Value value(int depth = 0) {
        // From depth 3 on only picks 0 to 5 remain, which are scalars, so the recursion ends:
        // containers appear at depths 0, 1 and 2 and hold at most four members each.
        std::uint64_t pick = below(depth >= 3 ? 6 : 8);
        switch (pick) {
            case 0:
                return json::Value();
            case 1:
                return json::Value(coin());
            case 2:
                return json::Value(u64());
            case 3:
                // Keeps this case negative: a draw of 2 becomes -1, while non-negative integers
                // come from the unsigned case above.
                return json::Value(std::min<std::int64_t>(i64(), -1));
            case 4:
                return json::Value(f64());
            case 5:
                return json::Value(text());
            case 6: {
                json::Array a;
                for (std::uint64_t i = below(5); i > 0; --i) a.push_back(value(depth + 1));
                return json::Value(std::move(a));
            }
            default: {
                json::Object o;
                // Keys are not made unique. As `text()` is often empty, one object can be given
                // the same key twice.
                for (std::uint64_t i = below(5); i > 0; --i) o.insert(text(), value(depth + 1));
                return json::Value(std::move(o));
            }
        }
    }

    // A free value that stays present once read back: a top-level null reads as absent.
    std::optional<json::Value> maybe_value() {
        if (coin()) return std::nullopt;
        json::Value v = value();
        // Tested on the finished value, so a double that became null is replaced by the empty
        // array too, not just pick 0.
        return v.is_null() ? json::Value(json::Array{}) : v;
    }

    // `make` runs only when the value is present, so an absent one uses up a single draw. T must
    // be named by the caller, as it cannot be deduced from `make`.
    template <class T, class F>
    std::optional<T> maybe(F make) {
        if (coin()) return std::nullopt;
        return make();
    }
    std::optional<std::string> maybe_text() {
        return maybe<std::string>([&] { return text(); });
    }
    std::optional<std::uint64_t> maybe_u64() {
        return maybe<std::uint64_t>([&] { return u64(); });
    }
    std::vector<std::string> texts() {
        std::vector<std::string> v(below(4));
        for (auto& s : v) s = text();
        return v;
    }
    // Zero to three elements, with the count drawn before the first of them; the element type is
    // whatever `make` returns.
    template <class F>
    auto list(F make) {
        std::vector<decltype(make())> v;
        for (std::uint64_t i = below(4); i > 0; --i) v.push_back(make());
        return v;
    }

    ContextUsage context_usage() { return {u64(), u64()}; }
    TokenUsage token_usage() {
        return {u64(), u64(), u64(), maybe_u64(), maybe_u64(), maybe_u64()};
    }
    FileDiff diff() { return {text(), maybe_text(), text()}; }

    // The braces evaluate their items from left to right, so the order of draws is fixed as well
    // as the order of fields.
    ToolCallRecord tool_call() {
        return {text(),       text(),
                maybe_text(), maybe_value(),
                text(),       maybe<std::int64_t>([&] { return i64(); }),
                text(),       list([&] { return diff(); }),
                texts(),      u64(),
                maybe_u64()};
    }

    // One message in three draws a list of tool calls, and that list is empty one time in four, so
    // about a quarter of messages carry any. This keeps most envelopes short.
    CommittedMessage message() {
        return {text(),
                coin() ? "user" : "assistant",
                text(),
                maybe_text(),
                u64(),
                coin(),
                maybe_text(),
                list([&] {
                    return MessageAttachment{text(), text(), maybe_text(), maybe_u64()};
                }),
                below(3) == 0 ? list([&] { return tool_call(); }) : std::vector<ToolCallRecord>{}};
    }

    PendingApproval approval() {
        return {text(),
                text(),
                text(),
                text(),
                value(),
                u64(),
                u64(),
                coin() ? ApprovalKind::tool_call : ApprovalKind::project_trust,
                list([&] {
                    return ApprovalOption{text(), text(), text()};
                })};
    }

    SessionMeta meta() {
        return {text(),
                text(),
                static_cast<SessionStatus>(below(3)),
                text(),
                maybe_text(),
                text(),
                text(),
                maybe_text(),
                maybe_text(),
                maybe<ContextUsage>([&] { return context_usage(); }),
                maybe<TokenUsage>([&] { return token_usage(); }),
                maybe_text(),
                maybe_text(),
                list([&] {
                    return ModelChoice{text(), text()};
                }),
                texts(),
                list([&] {
                    return SlashCommand{text(), text()};
                })};
    }

    // The case numbers follow the order of the alternatives in SessionEventKind, as callers pass
    // an index below its size. A new kind needs its own case, or `default` draws an Error in its
    // place.
    SessionEventKind make_event(std::size_t kind) {
        switch (kind) {
            case 0:
                return event::SessionStatusChanged{static_cast<SessionStatus>(below(3))};
            case 1:
                return event::SessionMetaUpdated{meta()};
            case 2:
                return event::TextDelta{text()};
            case 3:
                return event::ThinkingDelta{text()};
            case 4:
                return event::ToolStart{text(), text(), maybe_text(), maybe_value()};
            case 5:
                return event::ToolUpdate{text(), text()};
            case 6:
                return event::ToolEnd{text(), text(), list([&] { return diff(); }),
                                      maybe<std::int64_t>([&] { return i64(); }), maybe_text()};
            case 7:
                return event::MessageCommitted{message()};
            case 8:
                return event::ApprovalRequested{approval()};
            case 9:
                return event::ApprovalResolved{text(), text()};
            case 10:
                return event::SteerQueued{text(), text()};
            case 11:
                return event::SteerAnnounced{text()};
            case 12:
                return event::SteerCleared{text(), text()};
            case 13:
                return event::BtwDelta{text(), text()};
            case 14:
                return event::BtwDone{text(), text(), maybe_text()};
            case 15:
                return event::ContextUsageUpdated{context_usage()};
            case 16:
                return event::TurnUsage{token_usage()};
            case 17:
                return event::TurnFinished{text()};
            default:
                return event::Error{text()};
        }
    }

    EventEnvelope envelope(std::size_t kind) {
        return {text(), text(), u64(), u64(), make_event(kind)};
    }

  private:
    std::uint32_t code_point() {
        static constexpr std::uint32_t kSpecial[] = {
            '"',  '\\', '/',   '\b',  '\f',   '\n',   '\r',   '\t',   0x00,    0x1B,    0x1F,
            0x7F, 0xE9, 0x7FF, 0x800, 0x2028, 0xFEFF, 0xFFFD, 0xFFFF, 0x1F600, 0x10FFFF};
        switch (below(4)) {
            case 0:
                return kSpecial[below(std::size(kSpecial))];
            case 1: {
                // The sum runs from 0x80 to 0x10F87E. Values in the surrogate range move up by
                // 0x800, so 0xD800 becomes 0xE000 and 0xDFFF becomes 0xE7FF, which keeps the text
                // encodable. The very last code point, 0x10FFFF, comes only from the table.
                std::uint32_t c = static_cast<std::uint32_t>(below(0x10FFFF - 0x800)) + 0x80;
                return c >= 0xD800 && c <= 0xDFFF ? c + 0x800 : c;  // no surrogates
            }
            default:
                // Half of all code points are ASCII, control characters included, so even short
                // texts often need escaping.
                return static_cast<std::uint32_t>(below(0x80));
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace kavrel::wire
