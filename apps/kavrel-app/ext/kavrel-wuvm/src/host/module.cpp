/*
 * Collects the exports of one module under unique names, and checks a list of modules as a whole
 * before the registry takes it. Adding a class also adds the classes its members hand out, so one
 * call can bring in a chain of them. Exports are stored as pointers to the descriptors, which
 * therefore must outlive the module.
 */
#include "host/module.h"

#include <fmt/format.h>

namespace kavrel::wuvm::host {

std::string_view export_name(const ExportEntry& e) {
    return std::visit([](const auto* d) { return d->name; }, e);
}

const ExportEntry* ModuleBuilder::find(std::string_view name) const {
    for (const ExportEntry& e : module_.exports) {
        if (export_name(e) == name) return &e;
    }
    return nullptr;
}

HostResult<void> ModuleBuilder::add_namespace(const NamespaceDescriptor& ns) {
    if (find(ns.name) != nullptr) {
        return fail(HostError{ErrorKind::error,
                              fmt::format("module {}: the name {} is already taken in the module",
                                          module_.name, ns.name)});
    }
    module_.exports.emplace_back(&ns);
    return {};
}

HostResult<void> ModuleBuilder::add_class(const ClassDescriptor& cls) {
    if (cls.name == module_.name) {
        return fail(HostError{
            ErrorKind::error,
            fmt::format("module {}: a class may not be named like a module", module_.name)});
    }
    if (const ExportEntry* found = find(cls.name)) {
        const auto* same = std::get_if<const ClassDescriptor*>(found);
        // Identities are compared, not descriptor addresses, so a second descriptor of the same
        // type is accepted while the first stays listed.
        if (same != nullptr && (*same)->type_identity() == cls.type_identity()) return {};
        return fail(HostError{
            ErrorKind::error,
            fmt::format("module {}: the name {} is already taken by {}", module_.name, cls.name,
                        same != nullptr ? (*same)->type_name() : std::get<0>(*found)->type_name)});
    }
    // The class is entered before its references are followed: a constructor row names its own
    // class, and the recursive call ends only because it finds that class already here.
    module_.exports.emplace_back(&cls);
    std::vector<const ClassDescriptor*> handed_out;
    for (const MemberEntry& m : cls.members) m.class_refs(handed_out);
    for (const ClassDescriptor* other : handed_out) {
        if (auto added = add_class(*other); !added) return added;
    }
    return {};
}

HostResult<void> ModuleRegistry::set_modules(std::vector<ModuleDescriptor> modules,
                                             SetupHook setup) {
    // The checks run before anything is assigned, so a failure leaves the previous list and hook
    // in place.
    for (const ModuleDescriptor& m : modules) {
        for (const ExportEntry& e : m.exports) {
            if (!std::holds_alternative<const ClassDescriptor*>(e)) continue;
            for (const ModuleDescriptor& other : modules) {
                if (export_name(e) == other.name) {
                    return fail(
                        HostError{ErrorKind::error,
                                  fmt::format("module {}: the class {} is named like a module",
                                              m.name, other.name)});
                }
            }
        }
    }
    modules_ = std::move(modules);
    setup_ = setup;
    return {};
}

const ModuleDescriptor* ModuleRegistry::find(std::string_view name) const {
    for (const ModuleDescriptor& m : modules_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace kavrel::wuvm::host
