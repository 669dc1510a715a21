/*
 * Brings JSON states to a form in which they can be compared, and applies terminal actions to such
 * a state in place. ahp_canonical rebuilds a value recursively, while apply_terminal_vector_rules
 * checks the state's shape, picks a branch by the action's type and edits the content array or the
 * state's own members. The checks that can refuse an action come before its first edit, which is
 * why a false result means an untouched state. Whether a command part is still running steers both
 * where data lands and which part a finish can complete.
 */
#include "support/ahp_vectors.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

json::Value ahp_canonical(const json::Value& v) {
    if (const json::Object* o = v.if_object()) {
        std::vector<const json::Member*> members;
        for (const auto& m : *o) {
            // Nulls are dropped from objects only; in an array they stay, since removing one would
            // shift the elements after it.
            if (!m.value.is_null()) members.push_back(&m);
        }
        std::sort(members.begin(), members.end(),
                  [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        json::Object out;
        for (const json::Member* m : members) out.insert(m->key, ahp_canonical(m->value));
        return out;
    }
    if (const json::Array* a = v.if_array()) {
        json::Array out;
        for (const auto& e : *a) out.push_back(ahp_canonical(e));
        return out;
    }
    if (v.kind() == json::Kind::floating) {
        double d = v.as_f64();
        // Below 9e15, which is under 2^53, a double holds whole numbers exactly, so the cast loses
        // nothing: 3.0 becomes 3 and 2.5 stays floating. NaN fails the first test and infinity the
        // second.
        if (d == std::floor(d) && std::fabs(d) < 9e15) {
            // Zero and above become unsigned, so 0.0 and -0.0 both give 0, while -2.0 gives a
            // signed -2.
            return d < 0 ? json::Value(static_cast<std::int64_t>(d))
                         : json::Value(static_cast<std::uint64_t>(d));
        }
    }
    return v;
}

namespace {

// A command whose isComplete is missing or not a boolean still counts as running.
bool is_running_command(const json::Value& part) {
    const std::string* kind = part.find_string("type");
    const json::Value* complete = part.find("isComplete");
    return kind && *kind == "command" && !(complete && complete->is_bool() && complete->as_bool());
}

// The member of an object, or null when it has none.
json::Value member_of(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v ? *v : json::Value();
}

void append_text(json::Value& text, const std::string& more) {
    // A value that is not a string is replaced by empty text before the append.
    if (!text.is_string()) text = std::string();
    text.as_string() += more;
}

}  // namespace

bool apply_terminal_vector_rules(json::Value& terminal, const json::Value& action) {
    const std::string* type = action.find_string("type");
    json::Object* state = terminal.if_object();
    json::Value* content = state ? state->find("content") : nullptr;
    // This holds for every action: even an exit, which touches no part, is refused when the state
    // has no content array.
    if (!type || !content || !content->is_array()) return false;
    json::Array& parts = content->as_array();

    if (*type == "terminal/data") {
        const std::string* data = action.find_string("data");
        if (!data) return false;
        json::Value* last = parts.empty() ? nullptr : &parts.back();
        const std::string* kind = last ? last->find_string("type") : nullptr;
        // Only the last part can take data. After a command starts, "a" goes to its output; once
        // it has finished, "b" opens an unclassified part and a following "c" makes that "bc".
        if (last && is_running_command(*last)) {
            append_text(last->as_object()["output"], *data);
        } else if (kind && *kind == "unclassified") {
            append_text(last->as_object()["value"], *data);
        } else {
            json::Object part;
            part.insert("type", "unclassified");
            part.insert("value", *data);
            parts.push_back(std::move(part));
        }
        return true;
    }
    if (*type == "terminal/commandExecuted") {
        json::Object part;
        part.insert("type", "command");
        part.insert("commandId", member_of(action, "commandId"));
        part.insert("commandLine", member_of(action, "commandLine"));
        part.insert("output", "");
        part.insert("timestamp", member_of(action, "timestamp"));
        part.insert("isComplete", false);
        parts.push_back(std::move(part));
        state->insert("supportsCommandDetection", true);
        return true;
    }
    if (*type == "terminal/commandFinished") {
        const json::Value id = member_of(action, "commandId");
        for (json::Value& part : parts) {
            // Finished parts are passed over even when their id matches, so a repeated finish for
            // the same command returns false.
            if (!is_running_command(part) || member_of(part, "commandId") != id) continue;
            json::Object& command = part.as_object();
            command.insert("isComplete", true);
            // An exit code or duration the action lacks is stored as null, which ahp_canonical
            // treats as absent.
            command.insert("exitCode", member_of(action, "exitCode"));
            command.insert("durationMs", member_of(action, "durationMs"));
            return true;
        }
        return false;
    }
    if (*type == "terminal/exited") {
        json::Object lifecycle;
        lifecycle.insert("status", "exited");
        lifecycle.insert("exitCode", member_of(action, "exitCode"));
        state->insert("lifecycle", std::move(lifecycle));
        return true;
    }
    return false;
}

}  // namespace kavrel::testing
