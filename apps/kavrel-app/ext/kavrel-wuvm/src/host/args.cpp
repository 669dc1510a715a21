/*
 * Turns JavaScript arguments into C++ values without coercion. Each reader checks the value's kind
 * before it fetches the value, and a mismatch becomes a TypeError built by refused. The optional
 * readers go through optional_of, which runs the plain reader only when the argument is present,
 * so both forms accept the same values.
 */
#include "host/args.h"

#include <fmt/format.h>

#include <cmath>

namespace kavrel::wuvm::host {

namespace {

// Whole, finite and within [0, limit); the limits are powers of two, exact as doubles.
bool whole_below(double d, double limit) {
    // NaN and infinities fail the first test, and 1.5 fails the last. The range has to hold before
    // the callers cast, since converting an out-of-range double to an integer is undefined.
    return std::isfinite(d) && d >= 0 && d < limit && std::trunc(d) == d;
}

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

HostError Args::refused(std::size_t i, std::string_view expected) {
    return type_error(fmt::format("{}: `{}`: expected {}, got {}", call_.context(),
                                  call_.param_name(i), expected, call_.describe(i)));
}

bool Args::absent(std::size_t i) {
    const ValueKind k = call_.kind(i);
    return k == ValueKind::undefined || k == ValueKind::null;
}

HostResult<std::string> Args::text(std::size_t i) {
    if (call_.kind(i) != ValueKind::string) return fail(refused(i, "a string"));
    return call_.text(i);
}

HostResult<bool> Args::boolean(std::size_t i) {
    if (call_.kind(i) != ValueKind::boolean) return fail(refused(i, "a boolean"));
    return call_.boolean(i);
}

HostResult<std::uint32_t> Args::u32(std::size_t i) {
    if (call_.kind(i) != ValueKind::number) return fail(refused(i, "a number"));
    const double d = call_.number(i);
    // The limit itself is excluded: 4294967295 passes and 4294967296 is refused.
    if (!whole_below(d, kTwoTo32)) return fail(refused(i, "an integer that fits u32"));
    return static_cast<std::uint32_t>(d);
}

HostResult<std::uint64_t> Args::u64(std::size_t i) {
    if (call_.kind(i) != ValueKind::number) return fail(refused(i, "a number"));
    const double d = call_.number(i);
    // Above 2^53 a double cannot hold every integer, so a larger number may have been rounded
    // before it arrives here.
    if (!whole_below(d, kTwoTo64)) return fail(refused(i, "an integer that fits u64"));
    return static_cast<std::uint64_t>(d);
}

HostResult<FunctionArg> Args::function(std::size_t i) {
    if (call_.kind(i) != ValueKind::function) return fail(refused(i, "a function"));
    // Carries the index only; no reference to the function is taken yet.
    return FunctionArg{i};
}

namespace {

template <class T, class Convert>
HostResult<std::optional<T>> optional_of(bool absent, Convert&& convert) {
    // Tested before converting, as the plain readers refuse undefined and null. A present value of
    // the wrong type is still an error, not an absent one.
    if (absent) return std::optional<T>();
    auto v = convert();
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(v).value());
}

}  // namespace

HostResult<std::optional<std::string>> Args::optional_text(std::size_t i) {
    return optional_of<std::string>(absent(i), [&] { return text(i); });
}

HostResult<std::optional<bool>> Args::optional_boolean(std::size_t i) {
    return optional_of<bool>(absent(i), [&] { return boolean(i); });
}

HostResult<std::optional<std::uint32_t>> Args::optional_u32(std::size_t i) {
    return optional_of<std::uint32_t>(absent(i), [&] { return u32(i); });
}

HostResult<std::optional<std::uint64_t>> Args::optional_u64(std::size_t i) {
    return optional_of<std::uint64_t>(absent(i), [&] { return u64(i); });
}

HostError illegal_invocation(std::string_view context, std::string_view class_name) {
    return type_error(fmt::format("{}: Illegal invocation: not a {}", context, class_name));
}

}  // namespace kavrel::wuvm::host
