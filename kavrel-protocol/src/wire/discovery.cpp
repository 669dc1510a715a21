/*
 * Converts the discovery record to and from JSON text, and reads the workspaces registry, by
 * handing each call to the json templates; a failed read comes back as a ReadError in the Result.
 */
#include "wire/discovery.h"

namespace kavrel::wire {

void DaemonDiscovery::serialize_text(json::IndentedWriter& out) const {
    json::Codec<DaemonDiscovery>::write(out, *this);
}

void DaemonDiscovery::serialize_text(json::CompactWriter& out) const {
    json::Codec<DaemonDiscovery>::write(out, *this);
}

std::string DaemonDiscovery::to_file_text() const {
    return json::to_indented_text(*this);
}

Result<DaemonDiscovery, json::ReadError> DaemonDiscovery::parse_text(std::string_view text) {
    return json::from_text<DaemonDiscovery>(text);
}

Result<WorkspacesFile, json::ReadError> WorkspacesFile::parse_text(std::string_view text) {
    return json::from_text<WorkspacesFile>(text);
}

// Starts from a value already parsed, so no text is read here.
Result<WorkspacesMap, json::ReadError> WorkspacesFile::read_workspaces_map(
    const json::Value& value) {
    return json::from_value<WorkspacesMap>(value);
}

}  // namespace kavrel::wire
