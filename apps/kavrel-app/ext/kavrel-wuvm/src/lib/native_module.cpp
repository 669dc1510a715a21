/*
 * Assembles the module descriptors from tables defined elsewhere and gives them to the registry in
 * one call, so a failed build leaves the registry untouched. Errors travel up unchanged as host
 * results.
 */
#include "lib/native_module.h"

#include "client_bridge/kavrel_env.h"
#include "client_bridge/kavrel_native_client.h"
#include "lib/daemon_bridge.h"
#include "lib/spike_fixtures.h"

namespace kavrel::wuvm {

host::HostResult<host::ModuleDescriptor> build_native_module() {
    host::ModuleBuilder b("kavrel-wuvm");
    // The builder receives the tables in this order, and the first one it refuses ends the build
    // with its error.
    for (const host::NamespaceDescriptor* ns : {&kSpikeFixtures, &client_bridge::kKavrelEnv}) {
        if (auto added = b.add_namespace(*ns); !added) return fail(std::move(added).error());
    }
    for (const host::ClassDescriptor* cls : {&kDaemonBridge, &client_bridge::kKavrelNativeClient}) {
        if (auto added = b.add_class(*cls); !added) return fail(std::move(added).error());
    }
    return std::move(b).finish();
}

host::ModuleDescriptor build_base_module() {
    return host::ModuleBuilder("wuvm").finish();
}

namespace {

void no_setup() {}

}  // namespace

host::HostResult<void> register_modules(host::ModuleRegistry& registry) {
    host::ModuleDescriptor base = build_base_module();
    auto native = build_native_module();
    if (!native) return fail(std::move(native).error());
    std::vector<host::ModuleDescriptor> modules;
    // The base module must be pushed before the native one, since the vector's order is the
    // registration order.
    modules.push_back(std::move(base));
    modules.push_back(std::move(*native));
    return registry.set_modules(std::move(modules), no_setup);
}

}  // namespace kavrel::wuvm
