#pragma once

// A native module (its classes and namespace objects, in the order JavaScript sees them) and
// the registry that holds the program's list of modules.
//
//   ModuleBuilder b("kavrel-wuvm");
//   if (auto added = b.add_namespace(kFixtures); !added) return fail(added.error());
//   ModuleDescriptor module = std::move(b).finish();

#include <string>
#include <variant>
#include <vector>

#include "host/descriptors.h"

namespace kavrel::wuvm::host {

using ExportEntry = std::variant<const NamespaceDescriptor*, const ClassDescriptor*>;

struct ModuleDescriptor {
    std::string name;
    std::vector<ExportEntry> exports;  // in the order they were added
};

std::string_view export_name(const ExportEntry& e);

class ModuleBuilder {
  public:
    explicit ModuleBuilder(std::string name) { module_.name = std::move(name); }

    // Fails when a class or namespace object of the module has the name already.
    HostResult<void> add_namespace(const NamespaceDescriptor& ns);
    // A class met again with the same type identity changes nothing; a name taken by another
    // type, or the module's own name, fails. The classes the members hand out are added too.
    HostResult<void> add_class(const ClassDescriptor& cls);

    ModuleDescriptor finish() && { return std::move(module_); }

  private:
    const ExportEntry* find(std::string_view name) const;

    ModuleDescriptor module_;
};

using SetupHook = void (*)();

// The program's native modules, set once before the app runner starts.
class ModuleRegistry {
  public:
    // Replaces any list set before. Fails when a class is named like a module of the list.
    HostResult<void> set_modules(std::vector<ModuleDescriptor> modules, SetupHook setup);

    const ModuleDescriptor* find(std::string_view name) const;
    SetupHook setup() const { return setup_; }

  private:
    std::vector<ModuleDescriptor> modules_;
    SetupHook setup_ = nullptr;
};

}  // namespace kavrel::wuvm::host
