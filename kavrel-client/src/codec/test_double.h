/*
 * Pairs plain value structs with constexpr describe_json overloads, which give the json layer the
 * key and the member pointer of each field to write. A call that passes json::Of<T> finds the
 * overload through T's namespace, so the overloads stay in this namespace beside their structs.
 * The data nests upward: SpikeAttachResponse can carry a list of BufferedEvent or a SpikeSnapshot,
 * and the snapshot gathers the smaller Spike records. A field added to a struct reaches the text
 * only once its describe_json lists it too.
 */
#pragma once

// The records of the in-process test double DaemonBridge, as the codec writes them for
// JavaScript:
//
//   std::string text = codec::js_text(attach);   // SpikeAttachResponse
//
// Written only, never read back. Every member of a snapshot and its elements is always written
// (an absent in-flight message as null); an event leaves out its absent texts, and the attach
// result leaves out whichever of events and snapshot it does not carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kavrel::client::codec {

// One event of the double's ring.
struct BufferedEvent {
    std::uint64_t seq = 0;
    std::string type;
    // Leave a text that does not apply as nullopt: a present but empty string is written as ""
    // rather than left out.
    std::optional<std::string> delta;
    std::optional<std::string> request_id;
    std::optional<std::string> command;
    std::optional<std::string> decision;
    std::optional<std::string> steer_id;
    std::optional<std::string> preview;

    // Compares member by member, so an absent delta and an empty one make two events unequal.
    bool operator==(const BufferedEvent&) const = default;
};

// No member is marked null_when_absent, so unset texts lose their keys: seq 4, type "x" and delta
// "hi" alone give {"seq":4,"type":"x","delta":"hi"}.
constexpr auto describe_json(json::Of<BufferedEvent>) {
    using R = BufferedEvent;
    // The strings are the keys JavaScript reads. Renaming a C++ field does not change them;
    // editing a string does change the output.
    return json::record<R>("BufferedEvent",                             //
                           json::member("seq", &R::seq),                //
                           json::member("type", &R::type),              //
                           json::member("delta", &R::delta),            //
                           json::member("request_id", &R::request_id),  //
                           json::member("command", &R::command),        //
                           json::member("decision", &R::decision),      //
                           json::member("steer_id", &R::steer_id),      //
                           json::member("preview", &R::preview));
}

// An element of committed_messages. It has no optional member, so an empty text still appears as
// "".
struct SpikeMessage {
    std::string id;
    std::string role;
    std::string text;

    bool operator==(const SpikeMessage&) const = default;
};

constexpr auto describe_json(json::Of<SpikeMessage>) {
    using R = SpikeMessage;
    return json::record<R>("SpikeMessage",                  //
                           json::member("id", &R::id),      //
                           json::member("role", &R::role),  //
                           json::member("text", &R::text));
}

// Wrapping the single text lets the snapshot tell a message that has no text yet, {"text":""},
// from no message at all, null.
struct SpikeInFlight {
    std::string text;

    bool operator==(const SpikeInFlight&) const = default;
};

constexpr auto describe_json(json::Of<SpikeInFlight>) {
    using R = SpikeInFlight;
    return json::record<R>("SpikeInFlight", json::member("text", &R::text));
}

struct SpikeTool {
    std::string tool_call_id;
    std::string name;
    // Free text: no enum or check here limits what is written.
    std::string status;

    bool operator==(const SpikeTool&) const = default;
};

constexpr auto describe_json(json::Of<SpikeTool>) {
    using R = SpikeTool;
    return json::record<R>("SpikeTool",                                     //
                           json::member("tool_call_id", &R::tool_call_id),  //
                           json::member("name", &R::name),                  //
                           json::member("status", &R::status));
}

// Its three keys are spelled as in BufferedEvent, but request_id and command are plain strings
// here and so cannot be left out.
struct SpikeApproval {
    std::string request_id;
    std::string command;
    std::uint64_t seq = 0;

    bool operator==(const SpikeApproval&) const = default;
};

constexpr auto describe_json(json::Of<SpikeApproval>) {
    using R = SpikeApproval;
    return json::record<R>("SpikeApproval",                             //
                           json::member("request_id", &R::request_id),  //
                           json::member("command", &R::command),        //
                           json::member("seq", &R::seq));
}

// Also shares its keys with BufferedEvent, where steer_id and preview are optional; here both are
// written even when empty.
struct SpikeSteer {
    std::string steer_id;
    std::string preview;
    std::uint64_t seq = 0;

    bool operator==(const SpikeSteer&) const = default;
};

constexpr auto describe_json(json::Of<SpikeSteer>) {
    using R = SpikeSteer;
    return json::record<R>("SpikeSteer",                            //
                           json::member("steer_id", &R::steer_id),  //
                           json::member("preview", &R::preview),    //
                           json::member("seq", &R::seq));
}

// The snapshot holds this by value, so session_meta is an object even when nothing was filled in,
// with "" for each member.
struct SpikeMeta {
    std::string status;
    std::string model;
    std::string thinking_level;
    std::string permission_mode;

    bool operator==(const SpikeMeta&) const = default;
};

constexpr auto describe_json(json::Of<SpikeMeta>) {
    using R = SpikeMeta;
    return json::record<R>("SpikeMeta",                                         //
                           json::member("status", &R::status),                  //
                           json::member("model", &R::model),                    //
                           json::member("thinking_level", &R::thinking_level),  //
                           json::member("permission_mode", &R::permission_mode));
}

// The double's snapshot of its one session.
struct SpikeSnapshot {
    std::uint64_t snapshot_seq = 0;
    std::string daemon_epoch;
    // The lists are plain vectors, so an empty one is written as [] and its key stays.
    std::vector<SpikeMessage> committed_messages;
    std::optional<SpikeInFlight> in_flight_assistant;
    std::vector<SpikeTool> running_tools;
    std::vector<SpikeApproval> pending_approvals;
    std::vector<SpikeSteer> pending_steers;
    SpikeMeta session_meta;

    bool operator==(const SpikeSnapshot&) const = default;
};

// in_flight_assistant is the one optional member and needs null_when_absent; without the mark its
// key would vanish when no message is in flight.
constexpr auto describe_json(json::Of<SpikeSnapshot>) {
    using R = SpikeSnapshot;
    return json::record<R>(
        "SpikeSnapshot",                                 //
        json::member("snapshot_seq", &R::snapshot_seq),  //
        json::member("daemon_epoch", &R::daemon_epoch),  //
        json::member("committed_messages", &R::committed_messages),
        json::member("in_flight_assistant", &R::in_flight_assistant, json::null_when_absent),
        json::member("running_tools", &R::running_tools),
        json::member("pending_approvals", &R::pending_approvals),
        json::member("pending_steers", &R::pending_steers),
        json::member("session_meta", &R::session_meta));
}

// What DaemonBridge.attach resolves with: the buffered events after the caller's sequence
// number when it can resume, else a gap and the snapshot.
struct SpikeAttachResponse {
    // The type does not tie gap to the optionals below. Whoever fills the record keeps them in
    // step: false with events, true with snapshot.
    bool gap = false;
    std::string current_epoch;
    // An empty list differs from an absent one: a caller with nothing to catch up on gets
    // "events":[], while nullopt drops the key.
    std::optional<std::vector<BufferedEvent>> events;
    std::optional<SpikeSnapshot> snapshot;

    bool operator==(const SpikeAttachResponse&) const = default;
};

// Resuming in epoch "e1" with no newer events gives
// {"gap":false,"current_epoch":"e1","events":[]}, with no snapshot key.
constexpr auto describe_json(json::Of<SpikeAttachResponse>) {
    using R = SpikeAttachResponse;
    return json::record<R>("SpikeAttachResponse",                             //
                           json::member("gap", &R::gap),                      //
                           json::member("current_epoch", &R::current_epoch),  //
                           json::member("events", &R::events),                //
                           json::member("snapshot", &R::snapshot));
}

}  // namespace kavrel::client::codec
