#pragma once

// The constant tables through which every class and namespace object of a native module is
// described to the script host, one row per member:
//
//   constexpr ParamSpec kAttachParams[] = {{"lastEpoch", "", true}, {"afterSeq", "", true}};
//   constexpr MemberEntry kMembers[] = {
//       {MemberKind::plain, &attach, "attach", "", kAttachParams, no_class_refs, true,
//        MemberForm::method},
//   };
//
// A row's parameter count is the function's declared arity; its names are the ones the
// argument errors quote.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace kavrel::wuvm::host {

enum class MemberKind : std::uint8_t {
    plain = 0,             // returns its value at once
    promise = 1,           // a class member returning a Promise
    promise_function = 2,  // a namespace function returning a Promise
};

enum class MemberForm : std::uint8_t {
    constructor = 0,  // called with new; also every namespace function
    method = 1,
    getter = 2,  // a read-only property
};

struct ParamSpec {
    std::string_view name;
    std::string_view type_text;  // empty for every parameter
    bool optional = false;
};

struct ClassDescriptor;
// Adds the classes a member hands out; only a constructor adds anything (its own class).
using ClassRefHook = void (*)(std::vector<const ClassDescriptor*>&);
inline void no_class_refs(std::vector<const ClassDescriptor*>&) {}

using Trampoline = HostResult<Returned> (*)(CallContext&);

struct MemberEntry {
    MemberKind kind = MemberKind::plain;
    Trampoline trampoline = nullptr;
    std::string_view name;
    std::string_view doc;  // empty in every row
    std::span<const ParamSpec> params;
    ClassRefHook class_refs = no_class_refs;
    bool returns_value = true;  // false for members that give undefined
    MemberForm form = MemberForm::method;
};

// 128 bits that belong to one class alone.
struct TypeIdentity {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;

    bool operator==(const TypeIdentity&) const = default;
};

struct ClassDescriptor {
    std::string_view name;
    std::string_view doc;  // empty for every class
    TypeIdentity (*type_identity)() = nullptr;
    std::string_view (*type_name)() = nullptr;
    std::span<const MemberEntry> members;
};

// A plain JavaScript object holding functions.
struct NamespaceDescriptor {
    std::string_view name;
    std::string_view type_name;
    std::span<const MemberEntry> members;
};

}  // namespace kavrel::wuvm::host
