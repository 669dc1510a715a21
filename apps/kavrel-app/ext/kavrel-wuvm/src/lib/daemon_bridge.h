#pragma once

// The JavaScript class DaemonBridge: a DaemonBridgeState in a state cell, its member table,
// and the two benchmarks that stream markdown chunks and snapshots to its listeners.

#include "host/descriptors.h"
#include "host/state_cell.h"
#include "lib/daemon_bridge_state.h"

namespace kavrel::wuvm {

using DaemonBridgeCell = host::StateCell<DaemonBridgeState>;

extern const host::ClassDescriptor kDaemonBridge;

}  // namespace kavrel::wuvm
