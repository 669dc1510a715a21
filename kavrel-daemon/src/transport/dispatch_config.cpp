// The configuration arms: each runs its file and secret-store work as one job on the blocking
// pool; an arm that changed the configuration lets the engine apply it before it answers.

#include <filesystem>
#include <utility>

#include "config/builtin_skills.h"
#include "engine/acp/warm_spare.h"
#include "home/agent_config.h"
#include "home/home.h"
#include "home/mcp_config.h"
#include "home/skills.h"
#include "runtime/blocking_job.h"
#include "secrets/secret_store.h"
#include "text/characters.h"
#include "text/utf8.h"
#include "transport/dispatch_arms.h"
#include "transport/request_errors.h"
#include "wire/config_documents.h"
#include "workspace/service.h"

namespace kavrel::daemon::arms {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A job's refusal text is -32602; a job that did not complete is -32603.
template <class T>
Result<T, rpc::RpcError> refused_as_invalid_params(Result<Result<T>, std::string> outcome) {
    // Two layers are peeled off in turn. The outer one tells whether the job completed, the inner
    // one whether its work was accepted: a job that returns the refusal "bad name" completes, and
    // the client gets -32602 with that text. Swapping the layers would blame the client's params
    // for a failure of the pool.
    auto completed = internal_error_from_display(std::move(outcome));
    if (!completed) return fail(std::move(completed).error());
    Result<T> done = std::move(completed).value();
    if (!done) return fail(rpc::rpc_error(rpc::code::invalid_params, std::move(done).error()));
    return std::move(done).value();
}

// What one blocking job gathers for config_get, so that all the reads are done off the
// connection's strand and come back as one value.
struct ConfigReport {
    wire::AgentConfigDocument document;
    wire::AgentConfigOverview overview;
    std::vector<wire::SecretStatus> secret_statuses;
};

// Runs on the blocking pool, as it reads files and the secret store. It takes only the home path
// and shares nothing with the daemon state.
ConfigReport config_report(const fs::path& home) {
    ConfigReport report;
    report.document = home::read_agent_config(home);
    report.overview = home::read_agent_config_overview(home);
    for (const std::string& name : home::required_secret_names(home)) {
        report.secret_statuses.push_back(secrets::secret_status(home, name));
    }
    wire::AgentConfigOverview& overview = report.overview;
    // The overview may name an environment variable for the key without having found a key. A key
    // kept in the secret store counts too, so the flag is raised for it; a flag that is already
    // true is never lowered.
    if (!overview.has_api_key && overview.api_key_env) {
        bool stored = false;
        for (const wire::SecretStatus& status : report.secret_statuses) {
            if (status.env_name == *overview.api_key_env && status.configured) stored = true;
        }
        // The statuses gathered above are used first. Only when none of them shows the variable as
        // configured is the store asked for it by name, which covers a variable that is not among
        // the required secrets.
        overview.has_api_key =
            stored || secrets::secret_status(home, *overview.api_key_env).configured;
    }
    return report;
}

// Carries the skills and their settings out of one job, so config_skills_list makes a single trip
// to the pool.
struct SkillsListing {
    std::vector<wire::SkillInfo> skills;
    wire::SkillsConfigSummary config;
};

}  // namespace

asio::awaitable<DispatchResult> config_get(AppCall& call) {
    // The reference stays valid across the await, because the call holds the shared state until
    // the arm is done.
    const DaemonState& state = *call.state;
    // The job owns a copy of the home path and so does not depend on this frame while it runs on
    // another thread.
    auto report_job = [home = state.home] { return config_report(home); };
    auto report = internal_error_from_display(
        co_await runtime::run_blocking_job(state.blocking_executor, std::move(report_job)));
    if (!report) co_return fail(std::move(report).error());
    json::Object object;
    // A path's native bytes need not be valid UTF-8, while JSON text must be, so invalid ones are
    // replaced. The member is therefore for display and may differ from the real path.
    object.append_new("home", json::Value(text::utf8::replace_invalid(state.home.native())));
    object.append_new("daemon_epoch", json::Value(state.daemon_epoch));
    object.append_new("engine_default", json::Value(std::string(state.engine_default())));
    object.append_new("document", json::to_value(report->document));
    object.append_new("overview", json::to_value(report->overview));
    object.append_new("secret_statuses", json::to_value(report->secret_statuses));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> config_update(AppCall& call) {
    // Params that do not parse are refused here, before a job is queued or a file touched.
    auto request = wire::AgentConfigUpdateRequest::from_params(call.params);
    if (!request) co_return fail(std::move(request).error());
    auto update = [home = call.state->home, request = std::move(request).value()] {
        return home::update_agent_config(home, request);
    };
    auto document = refused_as_invalid_params(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(update)));
    if (!document) co_return fail(std::move(document).error());
    // Reached only after the update succeeded; a refused one has returned above and leaves the
    // engine alone. The reply waits for this step.
    co_await apply_config(*call.state);
    co_return json::to_value(*document);
}

asio::awaitable<DispatchResult> config_mcp_list(AppCall& call) {
    auto load = [home = call.state->home] { return home::load_mcp_config(home); };
    auto servers = internal_error_from_display(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(load)));
    // Listing takes nothing from the client, so any failure of the job is reported as internal and
    // not as invalid params.
    if (!servers) co_return fail(std::move(servers).error());
    co_return single_member("servers", json::to_value(*servers));
}

asio::awaitable<DispatchResult> config_mcp_save(AppCall& call) {
    // The whole list is parsed first; one that does not parse never reaches the job.
    auto servers = wire::McpServerConfig::list_from_params(call.params);
    if (!servers) co_return fail(std::move(servers).error());
    auto save = [home = call.state->home, servers = std::move(servers).value()] {
        return home::validate_mcp_config(home, servers);
    };
    auto saved = refused_as_invalid_params(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(save)));
    if (!saved) co_return fail(std::move(saved).error());
    co_await apply_config(*call.state);
    co_return single_member("servers", json::to_value(*saved));
}

asio::awaitable<DispatchResult> config_secret_set(AppCall& call) {
    auto env_name = require_string_param(call.params, "env_name");
    if (!env_name) co_return fail(std::move(env_name).error());
    auto value = require_string_param(call.params, "value");
    if (!value) co_return fail(std::move(value).error());
    // The name is copied, because the reply repeats it after the job; the value is moved, as
    // nothing here needs it again.
    auto store = [home = call.state->home, name = *env_name, value = std::move(value).value()] {
        return secrets::store_secret(home, name, value);
    };
    auto backend = refused_as_invalid_params(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(store)));
    if (!backend) co_return fail(std::move(backend).error());
    co_await apply_config(*call.state);
    json::Object object;
    object.append_new("saved", json::Value(true));
    object.append_new("env_name", json::Value(std::move(env_name).value()));
    // The reply names the backend that store_secret returned and repeats the variable's name, but
    // never the secret's value.
    object.append_new("backend", json::Value(std::move(backend).value()));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> config_secret_delete(AppCall& call) {
    auto env_name = require_string_param(call.params, "env_name");
    if (!env_name) co_return fail(std::move(env_name).error());
    // Yields the refusal text, if any, so that the job has a value either way.
    auto remove = [home = call.state->home, name = *env_name]() -> Result<bool> {
        Result<void> removed = secrets::delete_secret(home, name);
        if (!removed) return fail(std::move(removed).error());
        // Only marks success. The reply's "deleted" is written separately below, once the refusal
        // check has passed.
        return true;
    };
    auto deleted = refused_as_invalid_params(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(remove)));
    if (!deleted) co_return fail(std::move(deleted).error());
    co_await apply_config(*call.state);
    json::Object object;
    object.append_new("deleted", json::Value(true));
    object.append_new("env_name", json::Value(std::move(env_name).value()));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> config_skills_list(AppCall& call) {
    std::optional<std::string> cwd;
    // A cwd that is not a string counts as not given. White space around it is cut, so "
    // /work/app " becomes "/work/app", and one of blanks alone leaves cwd unset.
    if (std::optional<std::string> given = optional_text_member(call.params, "cwd")) {
        std::string_view trimmed = text::trim_white_space(*given);
        if (!trimmed.empty()) cwd = std::string(trimmed);
    }
    // Project skills come only from a trusted project.
    std::optional<fs::path> project;
    // The service is read from the state because this method's row asks for none, which leaves
    // call.workspaces null. Without a workspace service the listing still works, only with no
    // project.
    if (cwd && call.state->workspaces) {
        // Awaited here, before the job is built: the job is a plain function on a pool thread and
        // cannot await.
        bool trusted = co_await call.state->workspaces->trust_status(*cwd);
        if (trusted) project = fs::path(*cwd);
    }
    auto list = [home = call.state->home, project = std::move(project)] {
        SkillsListing listing;
        // The settings are read in the same job as the skills, so both parts of the reply come
        // from one pass over the home.
        listing.config = home::read_agent_config(home).skills;
        listing.skills = home::list_skills(home, project, config::builtin_skills_dir());
        return listing;
    };
    auto listing = internal_error_from_display(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(list)));
    if (!listing) co_return fail(std::move(listing).error());
    json::Object object;
    object.append_new("skills", json::to_value(listing->skills));
    object.append_new("config", json::to_value(listing->config));
    co_return json::Value(std::move(object));
}

asio::awaitable<DispatchResult> config_skills_update(AppCall& call) {
    auto skills = wire::SkillsConfigSummary::from_params(call.params);
    if (!skills) co_return fail(std::move(skills).error());
    wire::AgentConfigUpdateRequest request;
    // Only the skills part of the general update request is set; the update then takes the same
    // path as config_update.
    request.skills = std::move(skills).value();
    auto update = [home = call.state->home, request = std::move(request)] {
        return home::update_agent_config(home, request);
    };
    auto document = refused_as_invalid_params(
        co_await runtime::run_blocking_job(call.state->blocking_executor, std::move(update)));
    if (!document) co_return fail(std::move(document).error());
    co_await apply_config(*call.state);
    // Answers with the skills of the document the update returned, not with the request's own
    // copy, so the client sees the outcome of the update.
    co_return json::to_value(document->skills);
}

}  // namespace kavrel::daemon::arms
