/*
 * Builds the root state as plain JSON from the inside out, model entries within an agent within
 * the root, then converts the whole into a typed RootState in one step.
 */
#include "projection/root.h"

#include <stdexcept>

#include "json/record.h"

namespace kavrel::ahp {

namespace {

json::Value model_entry(std::string id, std::string name) {
    json::Object entry;
    entry.insert("id", std::move(id));
    entry.insert("provider", "kavrel");
    entry.insert("name", std::move(name));
    return entry;
}

}  // namespace

// An empty `models` still yields one entry, "default"; repeated ids other than that are kept.
json::Value agent_info(const std::vector<wire::ModelChoice>& models) {
    json::Array list;
    list.push_back(model_entry("default", "Default (from the agent's configuration)"));
    for (const auto& choice : models) {
        // Without this skip the id "default" would appear twice; "Default" differs in case and
        // stays.
        if (choice.id == "default") continue;
        list.push_back(model_entry(choice.id, choice.name));
    }
    json::Object agent;
    agent.insert("provider", "kavrel");
    agent.insert("displayName", "kavrel");
    agent.insert("description", "The kavrel coding agent");
    agent.insert("models", std::move(list));
    return json::Array{json::Value(std::move(agent))};
}

RootState root_state(std::uint64_t active_sessions, const std::vector<wire::ModelChoice>& models) {
    json::Object root;
    root.insert("agents", agent_info(models));
    root.insert("activeSessions", active_sessions);
    auto state = json::from_value<RootState>(json::Value(std::move(root)));
    // A failure here means the members built above no longer fit RootState.
    if (!state) throw std::logic_error("root state JSON matches ahp-types");
    return std::move(state).value();
}

}  // namespace kavrel::ahp
