/*
 * Gives the session records and their two enumerations their JSON output by forwarding to
 * json::to_value for a value and json::write_text for text. What gets written comes from the
 * describe_json overload of the type, so a change of member name, order or omission rule belongs
 * there and leaves these bodies as they are. The functions share no state and need no order of
 * calls.
 */
#include "wire/session_records.h"

namespace kavrel::wire {

// unit_enum receives only strings, so they pair with the enumerators by position:
// SessionStatus::aborting, the third, becomes "aborting". Reordering one list without the other
// would change the wire text.
json::Value serialize_value(SessionStatus status) {
    return json::to_value(status);
}
json::Value serialize_value(ApprovalKind kind) {
    return json::to_value(kind);
}
void serialize_text(std::string& out, SessionStatus status) {
    json::write_text(out, status);
}
void serialize_text(std::string& out, ApprovalKind kind) {
    json::write_text(out, kind);
}

json::Value ContextUsage::serialize_value() const {
    return json::to_value(*this);
}
void ContextUsage::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value TokenUsage::serialize_value() const {
    return json::to_value(*this);
}
void TokenUsage::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value ModelChoice::serialize_value() const {
    return json::to_value(*this);
}
void ModelChoice::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

// An empty description is left out, so a command named "help" without one becomes {"name":"help"}.
json::Value SlashCommand::serialize_value() const {
    return json::to_value(*this);
}
void SlashCommand::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value FileDiff::serialize_value() const {
    return json::to_value(*this);
}
void FileDiff::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value MessageAttachment::serialize_value() const {
    return json::to_value(*this);
}
void MessageAttachment::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

// Empty output, diffs and progress_lines are dropped, but status lacks skip_empty and is written
// even when empty.
json::Value ToolCallRecord::serialize_value() const {
    return json::to_value(*this);
}
void ToolCallRecord::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value CommittedMessage::serialize_value() const {
    return json::to_value(*this);
}
void CommittedMessage::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value ApprovalOption::serialize_value() const {
    return json::to_value(*this);
}
void ApprovalOption::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value PendingApproval::serialize_value() const {
    return json::to_value(*this);
}
void PendingApproval::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value SessionMeta::serialize_value() const {
    return json::to_value(*this);
}
void SessionMeta::serialize_text(std::string& out) const {
    json::write_text(out, *this);
}

json::Value InFlightAssistant::serialize_value() const {
    return json::to_value(*this);
}

json::Value RunningTool::serialize_value() const {
    return json::to_value(*this);
}

json::Value PendingSteer::serialize_value() const {
    return json::to_value(*this);
}

// in_flight_assistant carries null_when_absent, so its key stays in the object when no message is
// streaming.
json::Value SessionStateSnapshot::serialize_value() const {
    return json::to_value(*this);
}

}  // namespace kavrel::wire
