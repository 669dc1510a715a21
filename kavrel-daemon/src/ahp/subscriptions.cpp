#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "ahp/errors.h"
#include "ahp/server.h"
#include "ahp/start_folder.h"
#include "home/home.h"
#include "json/reader.h"
#include "projection/uris.h"

namespace kavrel::daemon {

namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

std::optional<std::uint64_t> version_part(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<Version> read_version(std::string_view text) {
    const std::size_t a = text.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find('.', a + 1);
    if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto major = version_part(text.substr(0, a));
    auto minor = version_part(text.substr(a + 1, b - a - 1));
    auto patch = version_part(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

constexpr Version kSupported[] = {{1, 0, 0}, {0, 9, 0}};

bool admits(const Version& supported, const Version& offered) {
    if (offered.major > 0) {
        return offered.major == supported.major && std::pair(offered.minor, offered.patch) >=
                                                       std::pair(supported.minor, supported.patch);
    }
    if (offered.minor > 0) {
        return supported.major == 0 && offered.minor == supported.minor &&
               offered.patch >= supported.patch;
    }
    return offered == supported;
}

}  // namespace

Result<std::string, rpc::RpcError> choose_protocol_version(const std::vector<std::string>& offers) {
    std::optional<std::pair<Version, std::string>> best;
    for (const std::string& offer : offers) {
        auto version = read_version(offer);
        if (!version) return fail(ahp_error::invalid_params("Invalid protocol version: " + offer));
        const bool acceptable = std::any_of(std::begin(kSupported), std::end(kSupported),
                                            [&](const Version& s) { return admits(s, *version); });
        if (acceptable && (!best || *version > best->first)) best.emplace(*version, offer);
    }
    if (!best) {
        json::Array supported;
        supported.push_back(std::string("1.0.0"));
        supported.push_back(std::string("0.9.0"));
        json::Object data;
        data.insert("supportedVersions", std::move(supported));
        return fail(rpc::RpcError{ahp_error::code::unsupported_version,
                                  "Unsupported protocol version", json::Value(std::move(data))});
    }
    return best->second;
}

std::optional<std::filesystem::path> read_start_folder(const std::filesystem::path& home) {
    const std::filesystem::path path = home::ahp_folder_path(home);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(65537, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > 65536) return std::nullopt;
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* folder = value->as_object().find("folder");
    if (folder == nullptr || !folder->is_string()) return std::nullopt;
    const std::filesystem::path named(folder->as_string());
    if (!named.is_absolute()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(named, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
}

Result<json::Value, rpc::RpcError> AhpServer::initialize(std::uint64_t connection,
                                                         const json::Value& params) {
    auto client_id = required_string_param(params, "clientId");
    if (!client_id) return fail(std::move(client_id).error());
    const json::Object* object = params.if_object();
    const json::Value* offered = object->find("protocolVersions");
    if (offered == nullptr || !offered->is_array()) {
        return fail(ahp_error::required("protocolVersions"));
    }
    auto version = choose_protocol_version(string_array(offered));
    if (!version) return fail(std::move(version).error());
    const std::vector<std::string> initial = string_array(object->find("initialSubscriptions"));

    json::Array snapshots;
    std::uint64_t server_seq = 0;
    std::optional<rpc::RpcError> refused =
        with_state([&](AhpServerState& s) -> std::optional<rpc::RpcError> {
            for (const std::string& channel : initial) {
                auto snapshot = s.snapshot_for_channel(channel);
                if (!snapshot) return ahp_error::unknown_channel(channel);
                snapshots.push_back(std::move(*snapshot));
            }
            server_seq = s.server_seq;
            if (auto found = s.connections.find(connection); found != s.connections.end()) {
                AhpConnection& c = found->second;
                c.client_id = *client_id;
                c.initialised = true;
                c.subscriptions.insert(initial.begin(), initial.end());
                if (!c.held_texts) c.held_texts.emplace();
            }
            return std::nullopt;
        });
    if (refused) return fail(std::move(*refused));

    std::optional<std::string> directory;
    if (auto start = read_start_folder(settings.home)) {
        directory = start->string();
    } else if (const char* profile = std::getenv("HOME")) {
        // Where the protocol names USERPROFILE, HOME stands here.
        directory = profile;
    }

    json::Object result;
    result.insert("protocolVersion", std::move(*version));
    result.insert("serverSeq", server_seq);
    json::Object info;
    info.insert("name", std::string("kavrel-daemon"));
    info.insert("version", daemon->daemon_version);
    result.insert("serverInfo", std::move(info));
    result.insert("snapshots", std::move(snapshots));
    json::Object environment;
    environment.insert("pathStyle", std::string("posix"));
    result.insert("environment", std::move(environment));
    json::Array triggers;
    triggers.push_back(std::string("/"));
    result.insert("completionTriggerCharacters", std::move(triggers));
    if (directory) result.insert("defaultDirectory", ahp::path_to_file_uri(*directory));
    return json::Value(std::move(result));
}

Result<json::Value, rpc::RpcError> AhpServer::reconnect(std::uint64_t connection,
                                                        const json::Value& params) {
    auto client_id = required_string_param(params, "clientId");
    if (!client_id) return fail(std::move(client_id).error());
    const json::Object* object = params.if_object();
    const json::Value* last = object->find("lastSeenServerSeq");
    if (last == nullptr || last->kind() != json::Kind::unsigned_int) {
        return fail(ahp_error::required("lastSeenServerSeq"));
    }
    const std::uint64_t last_seen = last->as_u64();
    const std::vector<std::string> wanted = string_array(object->find("subscriptions"));

    bool replay = false;
    json::Value result = with_state([&](AhpServerState& s) {
        std::vector<std::string> known;
        std::vector<std::string> missing;
        for (const std::string& channel : wanted) {
            (s.is_known_channel(channel) ? known : missing).push_back(channel);
        }
        const std::set<std::string, std::less<>> known_set(known.begin(), known.end());
        json::Object out;
        replay = s.replay_floor <= last_seen && last_seen <= s.server_seq;
        if (replay) {
            json::Array actions;
            for (const LoggedEvent& logged : s.replay_log.entries()) {
                if (logged.seq > last_seen && known_set.contains(logged.prefix())) {
                    actions.push_back(logged_action_value(logged));
                }
            }
            json::Array missing_list;
            for (std::string& channel : missing) missing_list.push_back(std::move(channel));
            out.insert("type", std::string("replay"));
            out.insert("actions", std::move(actions));
            out.insert("missing", std::move(missing_list));
        } else {
            json::Array snapshots;
            for (const std::string& channel : known) {
                if (auto snapshot = s.snapshot_for_channel(channel))
                    snapshots.push_back(std::move(*snapshot));
            }
            out.insert("type", std::string("snapshot"));
            out.insert("snapshots", std::move(snapshots));
        }
        if (auto found = s.connections.find(connection); found != s.connections.end()) {
            AhpConnection& c = found->second;
            c.client_id = *client_id;
            c.initialised = true;
            c.subscriptions = known_set;
            if (!c.held_texts) c.held_texts.emplace();
        }
        return json::Value(std::move(out));
    });
    spdlog::info("ahp: reconnect conn={} replay={}", connection, replay);
    return result;
}

Result<json::Value, rpc::RpcError> AhpServer::subscribe(std::uint64_t connection,
                                                        const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    auto snapshot = with_state([&](AhpServerState& s) {
        auto found = s.snapshot_for_channel(*channel);
        if (!found) return found;
        if (auto c = s.connections.find(connection); c != s.connections.end()) {
            c->second.subscriptions.insert(*channel);
            if (!c->second.held_texts) c->second.held_texts.emplace();
        }
        return found;
    });
    if (!snapshot) return fail(ahp_error::unknown_channel(*channel));
    json::Object result;
    result.insert("snapshot", std::move(*snapshot));
    return json::Value(std::move(result));
}

}  // namespace kavrel::daemon
