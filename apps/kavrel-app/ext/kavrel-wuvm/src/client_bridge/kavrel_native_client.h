#pragma once

// The class KavrelNativeClient: the interface's client of kavrel-daemon.

#include "host/descriptors.h"

namespace kavrel::wuvm::client_bridge {

extern const host::ClassDescriptor kKavrelNativeClient;

}  // namespace kavrel::wuvm::client_bridge
