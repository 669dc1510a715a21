#pragma once

// The argument rules every member shares: no coercion, one exact JavaScript type per kind,
// undefined and null as an absent optional. The first refused argument ends the call with
// "<context>: `<parameter>`: expected <kind>, got <description>", thrown as TypeError.
//
//   Args args(call);
//   auto delta = args.text(0);
//   if (!delta) return fail(delta.error());

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"

namespace kavrel::wuvm::host {

// Argument i, checked to be a function; `CallContext::hold_function` takes it once the
// receiver is known.
struct FunctionArg {
    std::size_t index = 0;
};

class Args {
  public:
    explicit Args(CallContext& call) : call_(call) {}

    HostResult<std::string> text(std::size_t i);
    HostResult<std::optional<std::string>> optional_text(std::size_t i);
    HostResult<bool> boolean(std::size_t i);
    HostResult<std::optional<bool>> optional_boolean(std::size_t i);
    HostResult<std::uint32_t> u32(std::size_t i);
    HostResult<std::optional<std::uint32_t>> optional_u32(std::size_t i);
    HostResult<std::uint64_t> u64(std::size_t i);
    HostResult<std::optional<std::uint64_t>> optional_u64(std::size_t i);
    HostResult<FunctionArg> function(std::size_t i);

  private:
    bool absent(std::size_t i);
    HostError refused(std::size_t i, std::string_view expected);

    CallContext& call_;
};

// "<context>: Illegal invocation: not a <class>".
HostError illegal_invocation(std::string_view context, std::string_view class_name);

}  // namespace kavrel::wuvm::host
