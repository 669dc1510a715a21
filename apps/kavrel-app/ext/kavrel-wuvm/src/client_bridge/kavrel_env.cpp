/*
 * Exposes the environment functions to JavaScript as the KavrelEnv namespace. Each member function
 * reads its arguments by position, calls the function that does the work, and turns the outcome
 * into a host value or an error. The table kMembers ties each of them to its JavaScript name and
 * parameter list, and the descriptor at the end publishes that table. Apart from the image picker,
 * which hands the host a task to run, the members finish their work within the call.
 */
#include "client_bridge/kavrel_env.h"

#include <system_error>

#include "client_bridge/clipboard.h"
#include "client_bridge/config_summary.h"
#include "client_bridge/config_writers.h"
#include "client_bridge/e2e_sandbox.h"
#include "client_bridge/home_info.h"
#include "client_bridge/ide_handoff.h"
#include "client_bridge/images.h"
#include "client_bridge/program_discovery.h"
#include "host/args.h"
#include "host/ui_task.h"
#include "json/record.h"

namespace kavrel::wuvm::client_bridge {

namespace {

using host::Args;
using host::HostResult;
using host::Returned;
using host::Value;

// Absence is an ordinary answer for a lookup, so it becomes null and not an error.
Value path_or_null(const std::optional<std::filesystem::path>& p) {
    if (!p) return host::Null{};
    return path_text(*p);
}

HostResult<Returned> resolve_home_info_member(host::CallContext& call) {
    // Two layers are unwrapped: the outer result fails when the argument cannot be read, and the
    // inner optional is empty when it was left out. Argument errors are passed on as the host made
    // them, while failures of the work itself are wrapped as ErrorKind::error.
    auto home = Args(call).optional_text(0);
    if (!home) return fail(home.error());
    auto report = resolve_home_info(*home);
    if (!report) return fail(host::HostError{host::ErrorKind::error, report.error()});
    return Returned(Value(json::to_text(*report)));
}

// A body's failure text becomes the Error JavaScript sees.
HostResult<Returned> text_or_error(Result<std::string> r) {
    // Only text results fit through here; members that give null, a flag or a task build their own
    // return value.
    if (!r) return fail(host::HostError{host::ErrorKind::error, std::move(r).error()});
    return Returned(Value(std::move(r).value()));
}

HostResult<Returned> migrate_legacy_home(host::CallContext& call) {
    Args args(call);
    // Arguments are read in order and the first bad one ends the call, so when both are wrong the
    // error concerns the home.
    auto user_home = args.optional_text(0);
    if (!user_home) return fail(user_home.error());
    auto force = args.optional_boolean(1);
    if (!force) return fail(force.error());
    // Leaving out `force` means false, so forcing has to be asked for explicitly.
    return text_or_error(migrate_legacy_home_report(*user_home, force->value_or(false)));
}

HostResult<Returned> save_initial_config(host::CallContext& call) {
    // The JSON is only fetched as text here; its content is left to the function that saves it.
    // Both arguments are read before that call, so a bad home argument means nothing is saved.
    Args args(call);
    auto json = args.text(0);
    if (!json) return fail(json.error());
    auto home = args.optional_text(1);
    if (!home) return fail(home.error());
    return text_or_error(save_initial_config_report(*json, *home));
}

HostResult<Returned> save_computer_use_config(host::CallContext& call) {
    // Takes the same arguments in the same order as save_initial_config, which is why both share
    // kConfigWrite.
    Args args(call);
    auto json = args.text(0);
    if (!json) return fail(json.error());
    auto home = args.optional_text(1);
    if (!home) return fail(home.error());
    return text_or_error(save_computer_use_config_report(*json, *home));
}

HostResult<Returned> discover_daemon(host::CallContext&) {
    return Returned(path_or_null(discover_daemon_binary()));
}

// JavaScript reaches this one as discoverPythonAgent, a name that differs from the C++ one.
HostResult<Returned> discover_agent(host::CallContext&) {
    return Returned(path_or_null(discover_agent_binary()));
}

HostResult<Returned> current_dir(host::CallContext&) {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    // A working directory that cannot be read is reported as "." and not as an error, so this
    // member gives text either way.
    return Returned(Value(ec ? std::string(".") : path_text(here)));
}

HostResult<Returned> read_config_summary_member(host::CallContext& call) {
    auto home = Args(call).optional_text(0);
    if (!home) return fail(home.error());
    return text_or_error(read_config_summary(*home));
}

HostResult<Returned> open_in_ide_member(host::CallContext& call) {
    Args args(call);
    auto path = args.text(0);
    if (!path) return fail(path.error());
    // The IDE stays optional all the way down: open_in_ide itself picks the fallback when none is
    // given.
    auto ide = args.optional_text(1);
    if (!ide) return fail(ide.error());
    return text_or_error(open_in_ide(*path, *ide));
}

HostResult<Returned> create_e2e_sandbox_member(host::CallContext& call) {
    auto label = Args(call).optional_text(0);
    if (!label) return fail(label.error());
    return text_or_error(create_e2e_sandbox(*label));
}

HostResult<Returned> read_image_file_member(host::CallContext& call) {
    auto path = Args(call).text(0);
    if (!path) return fail(path.error());
    return text_or_error(read_image_file_base64(*path));
}

HostResult<Returned> pick_image_files(host::CallContext&) {
    // Returns a factory and not a value: the host calls it with itself as argument to obtain the
    // coroutine. This goes with the promise_function kind in the table, whereas the other members
    // are plain and return finished values.
    return Returned(host::TaskFactory([](host::Host& h) { return pick_image_files_task(h); }));
}

HostResult<Returned> copy_to_clipboard_member(host::CallContext& call) {
    auto text = Args(call).text(0);
    if (!text) return fail(text.error());
    // The result goes to JavaScript directly as the value, so this member raises an error only for
    // a bad argument.
    return Returned(Value(copy_to_clipboard(*text)));
}

HostResult<Returned> write_e2e_file_member(host::CallContext& call) {
    Args args(call);
    auto repo = args.text(0);
    if (!repo) return fail(repo.error());
    auto rel = args.text(1);
    if (!rel) return fail(rel.error());
    // All three arguments are read before anything is written, so a bad content argument leaves
    // the repository untouched.
    auto content = args.text(2);
    if (!content) return fail(content.error());
    // Success carries no text, so text_or_error does not fit; JavaScript gets true, or an error
    // with the failure text.
    if (auto r = write_e2e_file(*repo, *rel, *content); !r) {
        return fail(host::HostError{host::ErrorKind::error, std::move(r).error()});
    }
    return Returned(Value(true));
}

// The last field marks a parameter as optional. It has to agree with the member function, which
// reads such a parameter with an optional_ call, and the order here has to match the positions
// read there.
constexpr host::ParamSpec kHomeOverride[] = {{"homeOverride", "", true}};

using host::MemberForm;
using host::MemberKind;
using host::no_class_refs;

// Both entries are optional, matching the two optional reads in migrate_legacy_home, so a call
// without arguments is accepted.
constexpr host::ParamSpec kMigrate[] = {{"userHomeOverride", "", true}, {"force", "", true}};
constexpr host::ParamSpec kConfigWrite[] = {{"configJson", "", false}, {"homeOverride", "", true}};
constexpr host::ParamSpec kOpenInIde[] = {{"projectPath", "", false}, {"ide", "", true}};
constexpr host::ParamSpec kLabel[] = {{"label", "", true}};
constexpr host::ParamSpec kPath[] = {{"path", "", false}};
constexpr host::ParamSpec kText[] = {{"text", "", false}};
constexpr host::ParamSpec kWriteE2eFile[] = {
    {"repoPath", "", false}, {"relPath", "", false}, {"content", "", false}};

// Short names that keep the table rows below readable.
constexpr MemberKind plain = MemberKind::plain;
constexpr MemberForm ctor = MemberForm::constructor;

// The namespace's functions in their fixed order.
constexpr host::MemberEntry kMembers[] = {
    {plain, resolve_home_info_member, "resolveHomeInfo", "", kHomeOverride, no_class_refs, true,
     ctor},
    {plain, migrate_legacy_home, "migrateLegacyHome", "", kMigrate, no_class_refs, true, ctor},
    {plain, save_initial_config, "saveInitialConfig", "", kConfigWrite, no_class_refs, true, ctor},
    {plain, save_computer_use_config, "saveComputerUseConfig", "", kConfigWrite, no_class_refs,
     true, ctor},
    {plain, discover_daemon, "discoverDaemonBinary", "", {}, no_class_refs, true, ctor},
    {plain, discover_agent, "discoverPythonAgent", "", {}, no_class_refs, true, ctor},
    {plain, current_dir, "currentDir", "", {}, no_class_refs, true, ctor},
    {plain, read_config_summary_member, "readConfigSummary", "", kHomeOverride, no_class_refs, true,
     ctor},
    {plain, open_in_ide_member, "openInIde", "", kOpenInIde, no_class_refs, true, ctor},
    {plain, create_e2e_sandbox_member, "createE2eSandbox", "", kLabel, no_class_refs, true, ctor},
    {plain, read_image_file_member, "readImageFileBase64", "", kPath, no_class_refs, true, ctor},
    {MemberKind::promise_function,
     pick_image_files,
     "pickImageFiles",
     "",
     {},
     no_class_refs,
     true,
     ctor},
    {plain, copy_to_clipboard_member, "copyToClipboard", "", kText, no_class_refs, true, ctor},
    {plain, write_e2e_file_member, "writeE2eFile", "", kWriteE2eFile, no_class_refs, true, ctor},
};

}  // namespace

// The descriptor refers to kMembers, so a new function becomes visible to JavaScript only once it
// has a row there.
const host::NamespaceDescriptor kKavrelEnv{"KavrelEnv", "kavrel_wuvm::client_bridge::KavrelEnv",
                                           kMembers};

}  // namespace kavrel::wuvm::client_bridge
