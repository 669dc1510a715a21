#include "client_bridge/kavrel_env.h"

#include <system_error>

#include "client_bridge/home_info.h"
#include "client_bridge/program_discovery.h"
#include "host/args.h"
#include "json/record.h"

namespace kavrel::wuvm::client_bridge {

namespace {

using host::Args;
using host::HostResult;
using host::Returned;
using host::Value;

Value path_or_null(const std::optional<std::filesystem::path>& p) {
    if (!p) return host::Null{};
    return path_text(*p);
}

HostResult<Returned> resolve_home_info_member(host::CallContext& call) {
    auto home = Args(call).optional_text(0);
    if (!home) return fail(home.error());
    auto report = resolve_home_info(*home);
    if (!report) return fail(host::HostError{host::ErrorKind::error, report.error()});
    return Returned(Value(json::to_text(*report)));
}

HostResult<Returned> discover_daemon(host::CallContext&) {
    return Returned(path_or_null(discover_daemon_binary()));
}

HostResult<Returned> discover_agent(host::CallContext&) {
    return Returned(path_or_null(discover_agent_binary()));
}

HostResult<Returned> current_dir(host::CallContext&) {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    return Returned(Value(ec ? std::string(".") : path_text(here)));
}

constexpr host::ParamSpec kHomeOverride[] = {{"homeOverride", "", true}};

using host::MemberForm;
using host::MemberKind;
using host::no_class_refs;

// The rows of the functions built so far, in the namespace's order; migrateLegacyHome,
// saveInitialConfig, saveComputerUseConfig, readConfigSummary, openInIde, createE2eSandbox,
// readImageFileBase64, pickImageFiles, copyToClipboard and writeE2eFile join in their places.
constexpr host::MemberEntry kMembers[] = {
    {MemberKind::plain, resolve_home_info_member, "resolveHomeInfo", "", kHomeOverride,
     no_class_refs, true, MemberForm::constructor},
    {MemberKind::plain,
     discover_daemon,
     "discoverDaemonBinary",
     "",
     {},
     no_class_refs,
     true,
     MemberForm::constructor},
    {MemberKind::plain,
     discover_agent,
     "discoverPythonAgent",
     "",
     {},
     no_class_refs,
     true,
     MemberForm::constructor},
    {MemberKind::plain,
     current_dir,
     "currentDir",
     "",
     {},
     no_class_refs,
     true,
     MemberForm::constructor},
};

}  // namespace

const host::NamespaceDescriptor kKavrelEnv{"KavrelEnv", "kavrel_wuvm::client_bridge::KavrelEnv",
                                           kMembers};

}  // namespace kavrel::wuvm::client_bridge
