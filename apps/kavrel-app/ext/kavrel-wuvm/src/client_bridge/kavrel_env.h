#pragma once

// The namespace object KavrelEnv: local services that need no daemon.

#include "host/descriptors.h"

namespace kavrel::wuvm::client_bridge {

extern const host::NamespaceDescriptor kKavrelEnv;

}  // namespace kavrel::wuvm::client_bridge
