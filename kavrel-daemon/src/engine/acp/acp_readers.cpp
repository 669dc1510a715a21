/*
 * Pulls texts and lists out of JSON whose shape is not guaranteed, testing each member before
 * using it. The pointer walk and the text lookups serve as the base; the list readers go through
 * an array, skip elements that lack what they need and keep the order of the rest. The lookups
 * return pointers into the caller's value, usable only while it lives unchanged, whereas the list
 * readers return copies.
 */
#include "engine/acp/acp_readers.h"

#include "home/home.h"

namespace kavrel::daemon {

namespace {

std::optional<ConfigChoice> read_choice(const json::Value& element) {
    const std::string* value = text_member(element, "value");
    if (!value) return std::nullopt;
    const std::string* name = text_member(element, "name");
    // The value doubles as the label when there is no name: {"value": "fast"} gives ("fast",
    // "fast").
    return ConfigChoice{*value, name ? *name : *value};
}

bool has_type(const json::Value& value, std::string_view type) {
    const std::string* t = text_member(value, "type");
    return t && *t == type;
}

// Nothing when the name is not a text or is only slashes.
std::optional<wire::SlashCommand> parse_available_command(const json::Value& entry) {
    const std::string* name = text_member(entry, "name");
    if (!name) return std::nullopt;
    // Only leading slashes are cut: "//a/b" becomes "a/b". An empty name also gives npos and is
    // dropped.
    const std::size_t start = name->find_first_not_of('/');
    if (start == std::string::npos) return std::nullopt;
    const std::string* description = text_member(entry, "description");
    return wire::SlashCommand{name->substr(start), description ? *description : std::string()};
}

}  // namespace

const std::string* text_member(const json::Value& value, std::string_view name) {
    const json::Value* member = value.find(name);
    return member ? member->if_string() : nullptr;
}

// Takes one member name per pass. With "/content/text" the first pass looks up "content" and
// leaves "/text"; the second finds no further slash, so the rest becomes empty and the loop ends.
// An empty pointer returns the value itself, and one without a leading slash returns null.
const json::Value* find_pointer(const json::Value& value, std::string_view pointer) {
    const json::Value* at = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const std::size_t end = pointer.find('/');
        at = at->find(pointer.substr(0, end));
        if (!at) return nullptr;
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    }
    return at;
}

// Null covers both a path that leads nowhere and a value there that is not text.
const std::string* text_at(const json::Value& value, std::string_view pointer) {
    const json::Value* at = find_pointer(value, pointer);
    return at ? at->if_string() : nullptr;
}

std::vector<ConfigChoice> config_option_choices(const json::Value& option) {
    std::vector<ConfigChoice> out;
    const json::Value* options = option.find("options");
    if (!options || !options->is_array()) return out;
    for (const json::Value& element : options->as_array()) {
        const json::Value* group = element.find("options");
        // An element with an "options" array is a group: its own value and name are ignored, and
        // an empty group adds nothing. A choice "a" followed by a group of "b" and "c" gives a, b,
        // c.
        if (group && group->is_array()) {
            for (const json::Value& inner : group->as_array()) {
                if (auto choice = read_choice(inner)) out.push_back(std::move(*choice));
            }
        } else if (auto choice = read_choice(element)) {
            out.push_back(std::move(*choice));
        }
    }
    return out;
}

std::vector<wire::SlashCommand> available_commands(const json::Value& update) {
    std::vector<wire::SlashCommand> out;
    const json::Value* commands = update.find("availableCommands");
    if (!commands || !commands->is_array()) return out;
    for (const json::Value& entry : commands->as_array()) {
        if (auto command = parse_available_command(entry)) out.push_back(std::move(*command));
    }
    return out;
}

std::string join_text_lines(const json::Value& content) {
    std::string out;
    const json::Array* items = content.if_array();
    if (!items) return out;
    bool first = true;
    for (const json::Value& item : *items) {
        // A usable item is nested twice: {"type": "content", "content": {"type": "text", "text":
        // "hi"}} yields "hi".
        if (!has_type(item, "content")) continue;
        const json::Value* inner = item.find("content");
        if (!inner || !has_type(*inner, "text")) continue;
        const std::string* text = text_member(*inner, "text");
        if (!text) continue;
        // A flag decides this, not whether out is empty, so an empty first text keeps its line: ""
        // then "a" gives "\na".
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

bool has_terminal_content(const json::Value& update) {
    const json::Value* content = update.find("content");
    // A single object in place of the array counts as no terminal.
    if (!content || !content->is_array()) return false;
    for (const json::Value& item : content->as_array()) {
        if (has_type(item, "terminal")) return true;
    }
    return false;
}

}  // namespace kavrel::daemon
