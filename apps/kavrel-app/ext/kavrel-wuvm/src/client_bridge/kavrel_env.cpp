#include "client_bridge/kavrel_env.h"

namespace kavrel::wuvm::client_bridge {

// The functions join this table as they are built.
const host::NamespaceDescriptor kKavrelEnv{
    "KavrelEnv", "kavrel_wuvm::client_bridge::KavrelEnv", {}};

}  // namespace kavrel::wuvm::client_bridge
