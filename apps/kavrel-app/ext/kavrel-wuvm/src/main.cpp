// The addon's entry: Node loads it from the kavrel-wuvm package folder. Registration happens
// here, once per JavaScript environment, and the module's objects go on the exports.

#include "host/napi/napi_module.h"
#include "lib/native_module.h"

namespace {

napi_value init(napi_env env, napi_value exports) {
    static kavrel::wuvm::host::ModuleRegistry registry;
    static const kavrel::wuvm::host::HostResult<void> registered =
        kavrel::wuvm::register_modules(registry);
    if (!registered) {
        napi_throw_error(env, nullptr, registered.error().text.c_str());
        return nullptr;
    }
    if (!kavrel::wuvm::host::napi::export_module(env, exports, *registry.find("kavrel-wuvm"))) {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (!pending) napi_throw_error(env, nullptr, "kavrel-wuvm: could not build the module");
        return nullptr;
    }
    return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
