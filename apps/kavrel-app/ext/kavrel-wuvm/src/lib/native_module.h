#pragma once

// The native module kavrel-wuvm and its registration after the framework's base module.
//
// In kavrel-app the script host is Node: the addon registers the modules when Node loads it
// and exports kavrel-wuvm from the registry (see main.cpp beside src/); the app runner is
// Node running the interface's entry script.

#include "host/module.h"

namespace kavrel::wuvm {

// SpikeFixtures, KavrelEnv, DaemonBridge and KavrelNativeClient, in this order. Fails on a
// clash of names.
host::HostResult<host::ModuleDescriptor> build_native_module();

// The framework's base module, registered first; it adds nothing JavaScript reaches here.
host::ModuleDescriptor build_base_module();

// Hands the base module and kavrel-wuvm to the registry, with a setup hook that does nothing.
host::HostResult<void> register_modules(host::ModuleRegistry& registry);

}  // namespace kavrel::wuvm
