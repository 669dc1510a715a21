/*
 * Applies two kinds of settings requests, the initial setup and the computer-use options, to
 * agent.toml. Each request is first turned into a trimmed and checked copy, and only that copy is
 * written, so a refused request leaves the file as it was. Both savers then go through one helper
 * that opens the document, runs a list of edits on it and writes the result. The API key takes a
 * separate path into local.env, and agent.toml records only the name of its variable.
 */
#include "home/setup_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "home/agent_config.h"
#include "home/agent_config_edit.h"
#include "home/config_checks.h"
#include "home/local_env.h"
#include "home/toml_edit.h"
#include "home/toml_tree.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using toml_edit::Document;
using toml_edit::Path;

// Starts a new agent.toml only. The lines are TOML comments and end in a blank line that sets them
// apart from the first key.
constexpr std::string_view kSetupHeader =
    "# Written by kavrel desktop setup.\n"
    "# The API key is NOT stored in this file: see local.env in this folder.\n"
    "\n";
constexpr std::string_view kSettingsHeader =
    "# Written by kavrel desktop settings.\n"
    "# The API key is NOT stored in this file: see local.env in this folder.\n"
    "\n";

// The setup request after trimming and checking. An empty optional means that nothing was chosen,
// and save_initial_config decides for each field what that does to the file.
struct InitialChoices {
    std::string provider;
    std::string model_id;
    std::optional<std::string> base_url;
    std::string api_key_env;
    std::optional<std::string> api_key;
    std::string permission;
    std::optional<std::string> thinking_level;
};

// Stops at the first failed check and writes nothing, so its error is the only effect of a bad
// request.
Result<InitialChoices> check_initial(const wire::InitialConfigRequest& r) {
    InitialChoices c;
    c.provider = trimmed(r.provider);
    if (!is_one_of(c.provider, {"openai", "deepseek", "anthropic", "gemini"})) {
        return fail(
            fmt::format("unsupported provider '{}' (expected one of: openai, deepseek, "
                        "anthropic)",
                        c.provider));
    }
    c.model_id = trimmed(r.model_id);
    if (c.model_id.empty() || text::has_control(c.model_id)) {
        return fail("model id must be a non-empty single-line string");
    }
    c.api_key_env = trimmed(r.api_key_env);
    // Checked before any write because this name later becomes a key in local.env, where
    // set_local_env_value would refuse a bad one only after agent.toml had been changed.
    if (!is_valid_env_name(c.api_key_env)) {
        return fail(fmt::format("invalid environment variable name '{}' (use e.g. OPENAI_API_KEY)",
                                c.api_key_env));
    }
    c.base_url = written_text(r.base_url);
    if (c.base_url && has_space_or_control(*c.base_url)) return fail(std::string(kBaseUrlRefused));
    // Without a chosen mode the setup falls back to "ask".
    c.permission = written_text(r.permission).value_or("ask");
    if (!is_one_of(c.permission, {"always-approve", "auto", "ask"})) {
        return fail(fmt::format("invalid permission mode '{}'", c.permission));
    }
    // Left absent rather than given a default here, because the saver must tell "not chosen" from
    // "off" to keep a level already in the file.
    c.thinking_level = written_text(r.thinking_level);
    if (c.thinking_level && !is_one_of(*c.thinking_level, {"off", "minimal", "low", "medium",
                                                           "high", "xhigh", "max"})) {
        return fail(fmt::format("invalid thinking_level '{}'", *c.thinking_level));
    }
    c.api_key = written_text(r.api_key);
    // set_local_env_value makes the same check, but it runs after agent.toml is written; checking
    // here stops the request before either file changes.
    if (c.api_key && text::has_control(*c.api_key)) {
        return fail("API key must not contain newlines or control characters");
    }
    return c;
}

// Returns the message for a bad value and nullopt for a good one, so a result that holds something
// means failure.
std::optional<std::string> single_line_error(const std::string& value, std::string_view name) {
    if (!text::has_control(value)) return std::nullopt;
    return fmt::format("{} must be a single-line string without control characters", name);
}

// "~", "~/...", "~\..." or an absolute path of this platform: the driver runs here and reads
// the path as this machine does.
bool is_absolute_or_home_path(std::string_view p) {
    // "~name/x" matches none of these forms and is refused. On Windows a path such as "/x" is not
    // absolute either, as it has no drive.
    if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) return true;
    return fs::path(p).is_absolute();
}

// Both bounds are included; NaN and the infinities are outside every range.
bool within(double v, double low, double high) {
    return std::isfinite(v) && v >= low && v <= high;
}

// Starts from a full copy, so the plain flags pass through unchanged, and then overwrites the text
// fields with their trimmed or lowered form. The checks that involve several fields use these
// cleaned values: a socket of only spaces counts as no socket.
Result<wire::ComputerUseConfigSummary> check_computer_use(const wire::ComputerUseConfigSummary& r) {
    wire::ComputerUseConfigSummary c = r;
    c.command = trimmed(r.command);
    if (auto e = single_line_error(c.command, "command")) return fail(std::move(*e));
    c.socket = trimmed(r.socket);
    if (auto e = single_line_error(c.socket, "socket")) return fail(std::move(*e));
    if (!c.socket.empty() && c.direct) {
        return fail(
            "socket and direct cannot both be enabled (--socket and --direct are mutually "
            "exclusive)");
    }
    c.permission_mode = text::ascii_lower(text::trim_white_space(r.permission_mode));
    if (!is_one_of(c.permission_mode, {"standard", "bounded"})) {
        return fail(fmt::format("invalid permission_mode '{}' (expected 'standard' or 'bounded')",
                                c.permission_mode));
    }
    c.capability_manifest = trimmed(r.capability_manifest);
    if (auto e = single_line_error(c.capability_manifest, "capability_manifest")) {
        return fail(std::move(*e));
    }
    // An empty manifest is acceptable here. A given one must have a full path in either permission
    // mode.
    if (!c.capability_manifest.empty() && !is_absolute_or_home_path(c.capability_manifest)) {
        return fail("capability_manifest must be an absolute or ~/ path");
    }
    // Bounded mode needs three things at once: no socket, a manifest path and its approval flag. A
    // manifest with the flag off is refused just like a missing manifest.
    if (c.permission_mode == "bounded") {
        if (!c.socket.empty()) {
            return fail(
                "permission_mode = 'bounded' cannot be enforced with socket (--socket connects "
                "to an external cua-driver daemon that ignores child env vars)");
        }
        if (c.capability_manifest.empty() || !c.approve_capability_manifest) {
            return fail(
                "permission_mode = 'bounded' requires both an approved capability_manifest path "
                "and approve_capability_manifest = true");
        }
    }
    c.exposure = text::ascii_lower(text::trim_white_space(r.exposure));
    if (!is_one_of(c.exposure, {"curated", "deferred", "all"})) {
        return fail(fmt::format("invalid exposure '{}' (expected 'curated', 'deferred', or 'all')",
                                c.exposure));
    }
    // The bounds also protect the later conversion to an integer, which would be undefined for a
    // number too large for 64 bits.
    if (!within(c.startup_timeout_seconds, 1, 300)) {
        return fail(
            fmt::format("startup_timeout_seconds must be a number between {} and {}", 1, 300));
    }
    if (!within(c.call_timeout_seconds, 1, 600)) {
        return fail(fmt::format("call_timeout_seconds must be a number between {} and {}", 1, 600));
    }
    if (c.max_screenshots_in_context > 50) {
        return fail(fmt::format("max_screenshots_in_context must be an integer from 0 to {}", 50));
    }
    return c;
}

// A whole number of seconds is written as a TOML integer (30, not 30.0).
toml_edit::Value seconds(double x) {
    // 30.0 differs from its rounded value by 0 and becomes the integer 30; 2.5 rounds to 3,
    // differs by 0.5 and stays 2.5. From 1 upwards neighbouring doubles are at least epsilon
    // apart, so only exact whole numbers pass.
    const double whole = std::round(x);
    if (std::fabs(x - whole) < std::numeric_limits<double>::epsilon()) {
        return static_cast<std::int64_t>(whole);
    }
    return x;
}

// Runs `edit` on agent.toml (or on `header` for a new file) and writes the result, all under
// the home's agent.toml lock.
template <class Edit>
Result<void> edit_agent_config(const fs::path& home, std::string_view header, Edit&& edit) {
    auto opened = open_agent_config_edit(home, header);
    if (!opened) return fail(std::move(opened).error());
    // The edits change the document in memory. If one fails the function returns before the write,
    // so an edit may stop halfway without leaving a partly changed file.
    if (auto r = edit(opened->document); !r) {
        return fail(fmt::format("agent.toml round-trip failed: {}", r.error()));
    }
    return write_edited_agent_config(opened->path, opened->document.text());
}

Result<void> set_optional_text(Document& doc, const Path& table, std::string_view key,
                               const std::string& value) {
    // Empty text removes the key instead of storing "", so clearing a field also clears a value
    // saved earlier.
    if (value.empty()) return doc.remove(table, key);
    return doc.set(table, key, value);
}

Result<void> set_optional_bool(Document& doc, const Path& table, std::string_view key,
                               std::optional<bool> value) {
    // Keeps three states apart: absent removes the key, while true and false are both written out.
    if (!value) return doc.remove(table, key);
    return doc.set(table, key, *value);
}

}  // namespace

// The result tells whether an API key was stored in local.env; false is still a successful save.
Result<bool> save_initial_config(const fs::path& home, const wire::InitialConfigRequest& request) {
    auto checked = check_initial(request);
    if (!checked) return fail(std::move(checked).error());
    const InitialChoices& c = *checked;

    auto written = edit_agent_config(home, kSetupHeader, [&](Document& doc) -> Result<void> {
        // The empty path addresses the top level of the document.
        const Path root;
        if (auto r = doc.set(root, "permission", c.permission); !r) return r;
        if (c.thinking_level) {
            if (auto r = doc.set(root, "thinking_level", *c.thinking_level); !r) return r;
        } else {
            // A thinking level already there stays, whatever its value.
            auto tree = parse_toml(doc.text());
            if (!tree) return fail(std::move(tree).error());
            if (!tree->contains("thinking_level")) {
                if (auto r = doc.set(root, "thinking_level", std::string("off")); !r) return r;
            }
        }
        // The table is ensured first, as the following calls set keys inside it.
        if (auto r = doc.ensure_table("model"); !r) return r;
        const Path model{std::string("model")};
        if (auto r = doc.set(model, "provider", c.provider); !r) return r;
        if (auto r = doc.set(model, "id", c.model_id); !r) return r;
        // Without a base URL in the request the old one is removed, so an address saved for an
        // earlier provider is not carried over to the new one.
        if (auto r = set_optional_text(doc, model, "base_url", c.base_url.value_or("")); !r) {
            return r;
        }
        return doc.set(model, "api_key_env", c.api_key_env);
    });
    if (!written) return fail(std::move(written).error());

    // With no key given, local.env is not touched and a key stored there earlier stays.
    if (!c.api_key) return false;
    // Runs second, so a failure here is reported with agent.toml already updated. Repeating the
    // request sets the same values again.
    if (auto r = set_local_env_value(home, c.api_key_env, *c.api_key); !r) {
        return fail(std::move(r).error());
    }
    return true;
}

Result<void> save_computer_use_config(const fs::path& home,
                                      const wire::ComputerUseConfigSummary& request) {
    // Checked before the file is opened. The edits below use the normalised copy, not the request.
    auto checked = check_computer_use(request);
    if (!checked) return fail(std::move(checked).error());
    const wire::ComputerUseConfigSummary& c = *checked;

    return edit_agent_config(home, kSettingsHeader, [&](Document& doc) -> Result<void> {
        if (auto r = doc.ensure_table("computer_use"); !r) return r;
        const Path t{std::string("computer_use")};
        // `r` carries the first error through the chain: once a step fails the later ones are
        // skipped, and the helper then drops the whole edit. A new setting has to join the chain
        // with the same `if (r)` guard, or it would overwrite an earlier error.
        Result<void> r = doc.set(t, "enabled", c.enabled);
        if (r) r = set_optional_text(doc, t, "command", c.command);
        if (r) r = set_optional_text(doc, t, "socket", c.socket);
        if (r) r = doc.set(t, "direct", c.direct);
        if (r) r = doc.set(t, "permission_mode", c.permission_mode);
        if (r) r = set_optional_text(doc, t, "capability_manifest", c.capability_manifest);
        if (r) r = doc.set(t, "approve_capability_manifest", c.approve_capability_manifest);
        if (r) r = set_optional_bool(doc, t, "text_only", c.text_only);
        if (r) r = set_optional_bool(doc, t, "overlay", c.overlay);
        if (r) r = doc.set(t, "native_wayland", c.native_wayland);
        if (r) r = doc.set(t, "telemetry", c.telemetry);
        if (r) r = doc.set(t, "exposure", c.exposure);
        // The conversion depends on the range check already made on both timeouts.
        if (r) r = doc.set(t, "startup_timeout_seconds", seconds(c.startup_timeout_seconds));
        if (r) r = doc.set(t, "call_timeout_seconds", seconds(c.call_timeout_seconds));
        if (r) {
            // Cast to the signed 64-bit type that TOML integers use; the check has already capped
            // the count at 50.
            r = doc.set(t, "max_screenshots_in_context",
                        static_cast<std::int64_t>(c.max_screenshots_in_context));
        }
        if (r) r = doc.set(t, "save_screenshots", c.save_screenshots);
        return r;
    });
}

}  // namespace kavrel::home
