#pragma once

// The JSON texts that JavaScript passes to native members, read strictly into what the member
// sends or writes:
//
//   auto paths = codec::string_list_from_json_text(paths_json);        // workspaceStage
//   auto patch = codec::agent_config_update_from_json_text(patch_json); // configUpdate
//   if (!patch) reject(patch.error().text());   // "... at line 1 column 30"
//
// Each text is one value and nothing but whitespace around it; every error is placed, so its
// text ends in " at line L column C". The records are read straight from the text: a member
// given twice fails with "duplicate field", a record's array form with an element too many
// with "trailing characters". What is read counts against the nesting limit (127 levels); the
// value of a member a record does not know is only checked to be well-formed JSON, however
// deep it nests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "codec/decode_errors.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "wire/config_documents.h"
#include "wire/session_requests.h"

namespace kavrel::client::codec {

// How texts from JavaScript are read where the daemon reads otherwise.
inline constexpr json::Reader::Policy kJsTextPolicy{.count_skipped_nesting = false,
                                                    .kind_error_before_bracket = true,
                                                    .escape_error_after_hex_digits = true};

// One whole text as T, by the rules above.
template <class T>
Result<T, json::ReadError> from_json_text(std::string_view text) {
    json::Reader r(text);
    r.set_policy(kJsTextPolicy);
    T out{};
    if (!json::Codec<T>::read(r, out, nullptr) || !r.finish()) {
        return fail(in_desktop_wording(r.error()));
    }
    return out;
}

// The first-run configuration of KavrelEnv.saveInitialConfig, the record its writer takes.
// The array form holds all seven members, null for an absent one.
struct InitialConfigRequest : wire::InitialConfigRequest {
    static Result<InitialConfigRequest, json::ReadError> from_json_text(std::string_view text) {
        return codec::from_json_text<InitialConfigRequest>(text);
    }
};

constexpr auto describe_json(json::Of<InitialConfigRequest>) {
    using R = InitialConfigRequest;
    using Text = std::string;
    using Optional = std::optional<std::string>;
    constexpr json::Options in_array = json::required_in_array;
    return json::record<R>(
        "InitialConfigRequest",                           //
        json::member<R, Text>("provider", &R::provider),  //
        json::member<R, Text>("model_id", &R::model_id),  //
        json::member<R, Optional>("base_url", &R::base_url, in_array),
        json::member<R, Text>("api_key_env", &R::api_key_env),  //
        json::member<R, Optional>("api_key", &R::api_key, in_array),
        json::member<R, Optional>("permission", &R::permission, in_array),
        json::member<R, Optional>("thinking_level", &R::thinking_level, in_array));
}

// The computer-use settings of KavrelEnv.saveComputerUseConfig, the record its writer takes:
// the settings' own members, each one the text leaves out at its default (the settings'
// initial values).
struct ComputerUseConfigRequest : wire::ComputerUseConfigSummary {
    static Result<ComputerUseConfigRequest, json::ReadError> from_json_text(std::string_view text) {
        return codec::from_json_text<ComputerUseConfigRequest>(text);
    }
};

namespace detail {
// The descriptor of Base under another record's name, every member defaulted, also in a
// short array: the same names in the same order, so both records always know the same members.
constexpr json::Options as_defaulted(json::Options o) {
    o.flags = (o.flags | json::defaulted.flags) & ~std::uint32_t(json::flag::required_in_array);
    return o;
}
template <class D, class Base, class... Fs>
constexpr auto every_member_defaulted(std::string_view name,
                                      const json::RecordDesc<Base, Fs...>& base) {
    static_assert(std::is_base_of_v<Base, D>);
    return std::apply(
        [&](const auto&... f) {
            return json::RecordDesc<D, Fs...>{name, {Fs{f.key, f.ptr, as_defaulted(f.opts)}...}};
        },
        base.fields);
}
}  // namespace detail

constexpr auto describe_json(json::Of<ComputerUseConfigRequest>) {
    return detail::every_member_defaulted<ComputerUseConfigRequest>(
        "ComputerUseConfigRequest", json::descriptor<wire::ComputerUseConfigSummary>);
}

// Any value; all of its nesting counts.
Result<json::Value, json::ReadError> json_value_from_json_text(std::string_view text);

// askBtw's history.
Result<std::vector<json::Value>, json::ReadError> json_values_from_json_text(std::string_view text);
// workspaceStage, workspaceUnstage, workspaceRevert.
Result<std::vector<std::string>, json::ReadError> string_list_from_json_text(std::string_view text);
// configMcpSave.
Result<std::vector<wire::McpServerConfig>, json::ReadError> mcp_servers_from_json_text(
    std::string_view text);
// promptWithAttachments, steerWithAttachments.
Result<std::vector<wire::PromptAttachment>, json::ReadError> prompt_attachments_from_json_text(
    std::string_view text);
// configSkillsUpdate.
Result<wire::SkillsConfigSummary, json::ReadError> skills_config_from_json_text(
    std::string_view text);
// configUpdate. Null reads as absent for every member, so a patch from JavaScript never
// clears a setting: a member given as null is simply not sent.
Result<wire::AgentConfigUpdateRequest, json::ReadError> agent_config_update_from_json_text(
    std::string_view text);

// Empty or only Unicode White_Space: an optional text argument that is not given
// (attachmentsJson, historyJson). The text itself is read unchanged, never a trimmed copy.
bool is_blank(std::string_view text);

}  // namespace kavrel::client::codec
