/*
 * Brings the settings a worker reports into the session's meta on the bus, and keeps in the offer
 * the option ids and mode names the worker uses for them. The update readers pull the relevant
 * part out of a JSON object and ignore one of the wrong shape; configuration options then pass
 * through a sync that updates the offer first, the lists next and the current values last. Lists
 * are compared before they are stored, so a repeated report publishes nothing. The offer's lock
 * and the bus lock are taken one after the other, never nested.
 */
#include "engine/acp/config_options.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/acp/acp_readers.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace {

// The view points into `option` and is valid only as long as that value is. A missing or non-text
// member reads as empty, which equals none of the names tested below.
std::string_view text_or_empty(const json::Value& option, std::string_view name) {
    const std::string* text = text_member(option, name);
    return text ? std::string_view(*text) : std::string_view();
}

// Either member is enough, so an agent may name the option freely: id "llm" with category "model"
// matches. The callers test for model before thinking level and mode, so an option matching two
// tests counts as the earlier one.
bool is_model_option(const json::Value& option) {
    return text_or_empty(option, "id") == "model" || text_or_empty(option, "category") == "model";
}

bool is_thinking_option(const json::Value& option) {
    return text_or_empty(option, "id") == "thinking_level" ||
           text_or_empty(option, "category") == "thought_level";
}

bool is_mode_option(const json::Value& option) {
    return text_or_empty(option, "id") == "mode" || text_or_empty(option, "category") == "mode";
}

// Stores `value` in the meta field and publishes, under one hold of the bus lock, when it
// differs from what is stored.
template <class T>
boost::asio::awaitable<void> store_meta_list(SessionBus& bus,
                                             std::vector<T> wire::SessionMeta::*field,
                                             std::vector<T> value) {
    // The lock is held from the comparison to the publication, so no other change can slip in
    // between and the published state is the one just stored.
    auto state = co_await bus.lock_state();
    std::vector<T>& stored = state->live.session_meta.*field;
    // Order counts in this comparison: "low", "high" against a stored "high", "low" is a change
    // and is published.
    if (stored == value) co_return;
    stored = std::move(value);
    bus.publish_meta_updated(*state);
}

// The ids of the options recognised and the choices of the mode option, as the agent names them.
boost::asio::awaitable<void> note_offer(std::span<const json::Value> options, GuardedOffer& offer) {
    // An unset optional means the report did not mention the option, and what the offer already
    // holds then stays. The values are gathered before the lock is taken, so it is held only for
    // the moves.
    std::optional<std::string> model_id;
    std::optional<std::string> thinking_id;
    std::optional<std::vector<std::string>> mode_choices;
    for (const json::Value& option : options) {
        const std::string_view id = text_or_empty(option, "id");
        if (is_model_option(option)) {
            // An option recognised by its category alone may lack an id; the id learned earlier is
            // then kept rather than overwritten with an empty one.
            if (!id.empty()) model_id = std::string(id);
        } else if (is_thinking_option(option)) {
            if (!id.empty()) thinking_id = std::string(id);
        } else if (is_mode_option(option)) {
            // Starts a fresh list, so the last of several mode options wins, and one without
            // choices empties the stored list.
            mode_choices.emplace();
            for (ConfigChoice& choice : config_option_choices(option)) {
                mode_choices->push_back(std::move(choice.value));
            }
        }
    }
    auto held = co_await offer.lock();
    if (model_id) held->model_option_id = std::move(*model_id);
    if (thinking_id) held->thinking_option_id = std::move(*thinking_id);
    if (mode_choices) held->mode_choices = std::move(*mode_choices);
}

}  // namespace

// The two lists come from different reports and are replaced independently, so an id found in
// either counts. The match is exact.
bool AgentOffer::lists_mode(std::string_view id) const {
    auto in = [id](const std::vector<std::string>& ids) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    return in(modes) || in(mode_choices);
}

// `options` is only a view: the caller keeps the array alive until this coroutine has finished.
// Two passes are made so that a list is in the meta before a value chosen from it. With a thinking
// option offering "low" and "high" at "high", the levels are stored first and only then is "high"
// set, wherever the option stands in the array.
boost::asio::awaitable<void> sync_config_options(std::span<const json::Value> options,
                                                 SessionBus& bus, GuardedOffer& offer) {
    co_await note_offer(options, offer);
    std::vector<std::string> thinking_levels;
    for (const json::Value& option : options) {
        if (is_model_option(option)) {
            std::vector<wire::ModelChoice> models;
            for (ConfigChoice& choice : config_option_choices(option)) {
                models.push_back({std::move(choice.value), std::move(choice.name)});
            }
            // Stored inside the loop, so a report without a model option leaves the known models
            // alone, unlike the thinking levels below.
            co_await store_meta_list(bus, &wire::SessionMeta::models, std::move(models));
        } else if (is_thinking_option(option)) {
            // Keeps the choices of two thinking options from running together; the last one
            // counts.
            thinking_levels.clear();
            for (ConfigChoice& choice : config_option_choices(option)) {
                thinking_levels.push_back(std::move(choice.value));
            }
        }
    }
    // No thinking-level option means the session offers none now.
    co_await store_meta_list(bus, &wire::SessionMeta::thinking_levels, std::move(thinking_levels));

    for (const json::Value& option : options) {
        // An option without a textual current value still contributed its list above, but leaves
        // the current setting as it is.
        const std::string* current = text_member(option, "currentValue");
        if (!current) continue;
        if (is_thinking_option(option)) {
            co_await bus.set_thinking_level(*current);
        } else if (is_model_option(option)) {
            co_await bus.set_model(std::optional<std::string>(*current));
        } else if (is_mode_option(option)) {
            co_await bus.set_permission_mode(*current);
        }
    }
}

boost::asio::awaitable<void> apply_current_mode_update(const json::Value& update, SessionBus& bus) {
    if (const std::string* mode = text_member(update, "currentModeId")) {
        co_await bus.set_permission_mode(*mode);
    }
}

boost::asio::awaitable<void> apply_config_option_update(const json::Value& update, SessionBus& bus,
                                                        GuardedOffer& offer) {
    // A missing or non-array member changes nothing, whereas an empty array is passed on and
    // clears the thinking levels.
    const json::Value* options = update.find("configOptions");
    if (!options || !options->is_array()) co_return;
    co_await sync_config_options(options->as_array(), bus, offer);
}

boost::asio::awaitable<void> note_available_modes(const json::Value& reply, GuardedOffer& offer) {
    const json::Value* listed = find_pointer(reply, "/modes/availableModes");
    if (!listed || !listed->is_array()) co_return;
    // Replaces the earlier modes as a whole: entries without a textual id are skipped, and an
    // array with no usable entry leaves the list empty.
    std::vector<std::string> ids;
    for (const json::Value& mode : listed->as_array()) {
        if (const std::string* id = text_member(mode, "id")) ids.push_back(*id);
    }
    auto held = co_await offer.lock();
    held->modes = std::move(ids);
}

boost::asio::awaitable<void> apply_available_commands_update(const json::Value& update,
                                                             SessionBus& bus) {
    co_await store_meta_list(bus, &wire::SessionMeta::commands, available_commands(update));
}

}  // namespace kavrel::daemon
