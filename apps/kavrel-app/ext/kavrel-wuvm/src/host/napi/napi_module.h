#pragma once

// The script host on Node-API: puts a module's namespace objects and classes on an addon's
// exports, with a trampoline binding per member, type tags as class identities, the host's
// `dispose` method on every class, Promise members and the UI-side task queue and timer.
// Call from the addon's init; on failure a JavaScript error is pending.

#define NAPI_VERSION 8
#include <node_api.h>

#include "host/module.h"

namespace kavrel::wuvm::host::napi {

bool export_module(napi_env env, napi_value exports, const ModuleDescriptor& module);

}  // namespace kavrel::wuvm::host::napi
