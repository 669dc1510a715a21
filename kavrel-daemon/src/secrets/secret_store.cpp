/*
 * Keeps provider secrets in two places, the system's credential store and the home's local.env,
 * and reports where one is found. Operations that take a name pass it through
 * validate_secret_name, and turn the home into a namespace; the two joined form the credential's
 * key. Writes try the credential store first and fall back to local.env. Reads give the credential
 * store precedence, so a local.env value counts only when no usable credential turns up.
 */
#include "secrets/secret_store.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <initializer_list>

#include "home/home.h"
#include "home/local_env.h"
#include "platform/canonical_path.h"
#include "secrets/credential_store.h"
#include "secrets/sha256.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::secrets {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 128;

// The profile variables whose default homes share the plain namespace. USERPROFILE means
// nothing here; HOME takes its place.
constexpr std::initializer_list<const char*> kProfileVariables = {"HOME"};
constexpr std::initializer_list<const char*> kDefaultHomeFolders = {".kavrel", ".tolv-python"};

// A path without a canonical form is used as given, so credential_namespace has something to
// compare and digest for any home.
fs::path canonical_or_given(const fs::path& path) {
    auto canonical = platform::plain_canonical_path(path);
    return canonical ? std::move(*canonical) : path;
}

// Component by component, so that a trailing separator makes no difference.
bool same_components(const fs::path& a, const fs::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    while (true) {
        while (ia != a.end() && ia->empty()) ++ia;
        while (ib != b.end() && ib->empty()) ++ib;
        // Equal only when both paths run out together. "/a/b/" ends in an empty component, skipped
        // above, so it matches "/a/b"; "/a" against "/a/b" runs out on one side only and differs.
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

std::string credential_target(std::string_view credential_namespace, std::string_view name) {
    return fmt::format("{}/{}", credential_namespace, name);
}

bool has_text(std::string_view value) {
    return !text::trim_white_space(value).empty();
}

}  // namespace

bool keychain_disabled() {
    const char* value = std::getenv("KAVREL_DISABLE_KEYCHAIN");
    if (!value) return false;
    const std::string_view text = value;
    return text == "1" || text == "true" || text == "TRUE" || text == "yes";
}

Result<std::string> validate_secret_name(std::string_view name) {
    const std::string_view trimmed = text::trim_white_space(name);
    // The limit counts bytes after trimming: a 128-letter name with a space on each side passes,
    // 129 letters fail.
    if (trimmed.empty() || trimmed.size() > kMaxNameBytes)
        return fail(std::string(kNameLengthError));
    if (!home::is_valid_env_name(trimmed)) {
        return fail(fmt::format("invalid environment variable name: {}", trimmed));
    }
    return std::string(trimmed);
}

std::string credential_namespace(const fs::path& home) {
    const fs::path resolved = canonical_or_given(home);
    for (const char* variable : kProfileVariables) {
        const char* value = std::getenv(variable);
        // With an empty HOME the default folders would become relative paths such as ".kavrel", so
        // it is treated like an unset one.
        if (!value || !*value) continue;
        const fs::path profile = canonical_or_given(value);
        for (const char* folder : kDefaultHomeFolders) {
            // Both sides are resolved the same way before the comparison: with HOME=/home/u, the
            // homes /home/u/.kavrel and /home/u/.kavrel/ both give "kavrel".
            if (same_components(resolved, canonical_or_given(profile / folder))) return "kavrel";
        }
    }
    // Gives "kavrel-" and 64 hexadecimal digits, 71 characters whatever the path's length. A
    // change to how the path is resolved or digested would look for existing credentials under new
    // names and no longer find them.
    return "kavrel-" + sha256_hex(text::utf8::replace_invalid(resolved.native()));
}

std::optional<std::string> read_keychain_secret(std::string_view credential_namespace,
                                                std::string_view name) {
    if (keychain_disabled()) return std::nullopt;
    auto secret = read_credential(credential_target(credential_namespace, name));
    if (!secret) return std::nullopt;
    std::string text = text::utf8::replace_invalid(*secret);
    // An empty credential counts as absent, so secret_status goes on to local.env and
    // collect_provider_secrets keeps the local.env value.
    if (text.empty()) return std::nullopt;
    return text;
}

Result<std::string> store_secret(const fs::path& home, std::string_view name,
                                 std::string_view value) {
    auto valid = validate_secret_name(name);
    if (!valid) return fail(std::move(valid).error());
    const std::string& env_name = *valid;
    const std::string_view secret = text::trim_white_space(value);
    if (secret.empty()) return fail(std::string(kEmptyValueError));
    const std::string credential_ns = credential_namespace(home);

    if (!keychain_disabled()) {
        auto written =
            write_credential(credential_target(credential_ns, env_name), env_name, secret);
        if (written) {
            // An older plain copy goes when it can; the stored credential wins either way.
            (void)home::remove_local_env_value(home, env_name);
            return std::string(kBackendKeychain);
        }
        // A refused write is no error for the caller, who learns of the fallback only from the
        // returned backend name.
        spdlog::warn("keeping {} in local.env: {}", env_name, written.error());
    }

    auto saved = home::set_local_env_value(home, env_name, secret);
    if (!saved) return fail(std::move(saved).error());
    return std::string(kBackendLocalEnv);
}

Result<void> delete_secret(const fs::path& home, std::string_view name) {
    auto valid = validate_secret_name(name);
    if (!valid) return fail(std::move(valid).error());
    const std::string& env_name = *valid;

    if (!keychain_disabled()) {
        // A store that cannot be reached holds nothing we could remove now.
        (void)delete_credential(credential_target(credential_namespace(home), env_name));
    }
    // Once the name is valid, this step alone decides the result; a name stored only as a
    // credential also comes through here.
    auto removed = home::remove_local_env_value(home, env_name);
    if (!removed) return fail(std::move(removed).error());
    return {};
}

// Looks in the credential store, local.env and the process environment, in that order, and stops
// at the first hit. The value itself is not returned. An invalid name comes back as given with
// "none" instead of an error.
SecretStatus secret_status(const fs::path& home, std::string_view name) {
    auto valid = validate_secret_name(name);
    if (!valid) return {std::string(name), false, std::string(kBackendNone)};
    std::string env_name = std::move(*valid);

    if (read_keychain_secret(credential_namespace(home), env_name)) {
        return {std::move(env_name), true, std::string(kBackendKeychain)};
    }
    const auto local_env = home::read_local_env(home);
    // A blank entry does not count as a secret, so the search moves on to the process environment.
    if (auto it = local_env.find(env_name); it != local_env.end() && has_text(it->second)) {
        return {std::move(env_name), true, std::string(kBackendLocalEnv)};
    }
    const char* from_env = std::getenv(env_name.c_str());
    // Bytes that are not valid UTF-8 make the variable count as absent, whereas
    // read_keychain_secret repairs such text.
    if (from_env && text::utf8::is_valid(from_env) && has_text(from_env)) {
        return {std::move(env_name), true, std::string(kBackendEnv)};
    }
    return {std::move(env_name), false, std::string(kBackendNone)};
}

std::unordered_map<std::string, std::string> collect_provider_secrets(
    const fs::path& home, const std::vector<std::string>& names) {
    const std::string credential_ns = credential_namespace(home);
    const auto local_env = home::read_local_env(home);
    // local.env forms the base, including entries outside `names`. With A=1 there and a credential
    // A=2, asking for A gives 2; without the credential, 1 stays.
    std::unordered_map<std::string, std::string> secrets(local_env.begin(), local_env.end());
    for (const std::string& name : names) {
        auto valid = validate_secret_name(name);
        if (!valid) continue;
        if (auto secret = read_keychain_secret(credential_ns, *valid)) {
            secrets.insert_or_assign(std::move(*valid), std::move(*secret));
        }
    }
    return secrets;
}

}  // namespace kavrel::secrets
