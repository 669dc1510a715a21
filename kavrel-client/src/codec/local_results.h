/*
 * Plain result records, each paired with a describe_json overload that lists its members for the
 * JSON layer. Code that finishes an operation fills a record, and the descriptor then decides the
 * keys and their order in the text. A new field needs a line in both places, or it stays out of
 * the JSON while still counting in comparisons.
 */
#pragma once

// Results the desktop program produces itself and hands to JavaScript as text; they never
// cross the pipe. Every member is always written.

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace kavrel::client::codec {

// stopDaemonForUpdate: what the stop found and did.
struct StopDaemonForUpdateResult {
    // The initial values describe a stop that found nothing:
    // {"was_running":false,"drained":false,"exited":false,"active_turns":0,"pending_approvals":0}.
    bool was_running = false;
    bool drained = false;
    bool exited = false;
    // JavaScript numbers are exact only up to 2^53, so an ordinary JSON.parse would round a larger
    // count.
    std::uint64_t active_turns = 0;
    std::uint64_t pending_approvals = 0;

    bool operator==(const StopDaemonForUpdateResult&) const = default;
};

// Argument-dependent lookup can find this overload through json::Of because it shares the record's
// namespace; keep the two together.
constexpr auto describe_json(json::Of<StopDaemonForUpdateResult>) {
    using R = StopDaemonForUpdateResult;
    return json::record<R>("StopDaemonForUpdateResult",                     //
                           json::member("was_running", &R::was_running),    //
                           json::member("drained", &R::drained),            //
                           json::member("exited", &R::exited),              //
                           json::member("active_turns", &R::active_turns),  //
                           json::member("pending_approvals", &R::pending_approvals));
}

// migrateLegacyHome: the files copied from the legacy home into the home, by outcome.
struct LegacyHomeMigrationReport {
    std::string source;
    std::string target;
    // An outcome with no files is written as [], so a reader can take the length of all three
    // lists without checking that they exist.
    std::vector<std::string> copied;
    std::vector<std::string> overwritten;
    std::vector<std::string> skipped_existing;

    // Lists compare element by element, so two reports with the same files in a different order
    // are unequal.
    bool operator==(const LegacyHomeMigrationReport&) const = default;
};

constexpr auto describe_json(json::Of<LegacyHomeMigrationReport>) {
    using R = LegacyHomeMigrationReport;
    return json::record<R>("LegacyHomeMigrationReport",                   //
                           json::member("source", &R::source),            //
                           json::member("target", &R::target),            //
                           json::member("copied", &R::copied),            //
                           json::member("overwritten", &R::overwritten),  //
                           json::member("skipped_existing", &R::skipped_existing));
}

// saveInitialConfig: where the first configuration went.
struct InitialConfigSaveResult {
    std::string home;
    std::string config_path;
    std::string local_env_path;  // written also when no key was
    // Tells whether a key was stored, which the path above cannot show. The key itself has no
    // member here and so does not enter the text.
    bool wrote_api_key = false;

    bool operator==(const InitialConfigSaveResult&) const = default;
};

constexpr auto describe_json(json::Of<InitialConfigSaveResult>) {
    using R = InitialConfigSaveResult;
    return json::record<R>("InitialConfigSaveResult",                     //
                           json::member("home", &R::home),                //
                           json::member("config_path", &R::config_path),  //
                           json::member("local_env_path", &R::local_env_path),
                           json::member("wrote_api_key", &R::wrote_api_key));
}

// saveComputerUseConfig.
struct ComputerUseConfigSaveResult {
    // These are plain strings, not optionals: a path left unset reaches JavaScript as "", not as
    // null or a missing member.
    std::string home;
    std::string config_path;

    bool operator==(const ComputerUseConfigSaveResult&) const = default;
};

constexpr auto describe_json(json::Of<ComputerUseConfigSaveResult>) {
    using R = ComputerUseConfigSaveResult;
    return json::record<R>("ComputerUseConfigSaveResult",   //
                           json::member("home", &R::home),  //
                           json::member("config_path", &R::config_path));
}

}  // namespace kavrel::client::codec
