#include "client_bridge/kavrel_native_client.h"

namespace kavrel::wuvm::client_bridge {

namespace {

constexpr host::TypeIdentity identity() {
    return {0x6b617672656c2d77, 0x4e6174436c69656e};
}
std::string_view type_name() {
    return "kavrel_wuvm::client_bridge::KavrelNativeClient";
}

}  // namespace

// The members join this table as they are built; until its constructor row is there, the
// class cannot be made from JavaScript.
const host::ClassDescriptor kKavrelNativeClient{"KavrelNativeClient", "", identity, type_name, {}};

}  // namespace kavrel::wuvm::client_bridge
