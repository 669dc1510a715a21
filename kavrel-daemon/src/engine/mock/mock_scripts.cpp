/*
 * Plays the scripted turns that stream text, run pretend tools or wait for an approval or a steer.
 * Each script publishes its events straight to the session's bus and returns the full answer text,
 * which the caller then commits as the assistant's message. When a script sees a cancel, it ends
 * the turn through the engine's finish_cancelled() and returns nothing instead. A cancel reaches
 * the approval scripts as the decision "cancelled" and the stepped script through the engine's
 * cancel_requested flag. No command is run and no file is touched.
 */
#include "engine/mock/mock_scripts.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/clock.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon::mock {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// The list is taken by value so that the keys and values can be moved out of it, which lets large
// nested objects be passed in without another copy.
json::Value object_of(std::vector<json::Member> members) {
    json::Object o;
    o.reserve(members.size());
    for (json::Member& m : members) o.append_new(std::move(m.key), std::move(m.value));
    return o;
}

json::Value option_json(std::string_view option_id, std::string_view name, std::string_view kind) {
    return object_of({{"optionId", option_id}, {"name", name}, {"kind", kind}});
}

// Knows only the kinds, spelled with an underscore. An option id such as "allow-once" counts as a
// refusal until decision_as_kind() has turned it into "allow_once".
bool is_allow(std::string_view decision) {
    return decision == "allow" || decision == "allow_once" || decision == "allow_always";
}

// The option ids offered with a tool approval, read as the option kinds they stand for.
std::string decision_as_kind(std::string decision) {
    if (decision == "allow-once") return "allow_once";
    if (decision == "reject-once") return "reject_once";
    // Anything else passes unchanged, including "cancelled" and decisions that already are kinds,
    // such as "allow_always".
    return decision;
}

// The decision of an approval wait; a channel closed undecided counts as "cancelled".
asio::awaitable<std::string> await_decision(ApprovalWait wait) {
    auto decision = co_await wait.decision.recv();
    if (!decision) co_return "cancelled";
    co_return std::move(*decision);
}

// Ends the turn as cancelled on the script's behalf.
asio::awaitable<ScriptOutcome> cancelled(std::shared_ptr<MockEngine> engine) {
    // finish_cancelled() publishes the end of the turn, and the empty outcome tells prompt() not
    // to add a second one.
    co_await engine->finish_cancelled();
    co_return std::nullopt;
}

// Streams the answer and hands it to the frame.
asio::awaitable<ScriptOutcome> answered(std::shared_ptr<MockEngine> engine, std::string answer) {
    // The event gets a copy because the same text is returned for the commit, so the streamed and
    // the committed answer agree.
    co_await engine->bus()->publish(text_delta(answer));
    co_return answer;
}

wire::SessionEventKind thinking_delta(std::string delta) {
    return wire::event::ThinkingDelta{std::move(delta)};
}

wire::SessionEventKind tool_start(std::string id, std::string name, std::string tool_name,
                                  json::Value raw_input) {
    return wire::event::ToolStart{std::move(id), std::move(name), std::move(tool_name),
                                  std::move(raw_input)};
}

wire::SessionEventKind tool_update(std::string id, std::string chunk) {
    return wire::event::ToolUpdate{std::move(id), std::move(chunk)};
}

// The status is "completed" in all cases. A missing exit code or output stays absent, which
// differs from an exit code of 0.
wire::SessionEventKind tool_end(std::string id, std::vector<wire::FileDiff> diffs,
                                std::optional<std::int64_t> exit_code,
                                std::optional<std::string> output) {
    return wire::event::ToolEnd{std::move(id), "completed", std::move(diffs), exit_code,
                                std::move(output)};
}

wire::SessionEventKind steer_announced(std::string steer_id) {
    return wire::event::SteerAnnounced{std::move(steer_id)};
}

// Builds the user message that puts a delivered steer into the transcript. It gets a fresh message
// id, while steer_id ties it to the steer that was queued.
wire::CommittedMessage steer_message(const wire::PendingSteer& steer) {
    wire::CommittedMessage m;
    m.id = new_id("steer-u-");
    m.role = "user";
    m.text = steer.preview;
    m.timestamp_ms = now_epoch_ms();
    m.steered = true;
    m.steer_id = steer.steer_id;
    return m;
}

// The ids here are not the kinds: run_trust_approve() looks for "trust-project" itself, so
// renaming that id means changing the comparison there too.
std::vector<wire::ApprovalOption> trust_options() {
    return {{"trust-project", "Trust and remember", "allow_always"},
            {"dont-trust-project", "Don't trust", "reject_once"}};
}

// These ids must stay among those decision_as_kind() translates; a new id for allowing would
// otherwise be read as a rejection.
std::vector<wire::ApprovalOption> codemode_options() {
    return {{"allow-once", "Allow Once", "allow_once"}, {"reject-once", "Reject", "reject_once"}};
}

// The tool call id is the one the script later gives to tool_start, so the request and the run
// that follows can be matched. The command stands both at the top level and in the call's
// rawInput.
json::Value approve_payload(const std::string& command, const std::string& tool_call_id) {
    json::Value tool_call = object_of({
        {"toolCallId", tool_call_id},
        {"title", fmt::format("Run {}", command)},
        {"rawInput", object_of({{"command", command}})},
        {"_meta", object_of({{"tolv/toolName", "bash"}})},
    });
    json::Array options{option_json("allow-once", "Allow once", "allow_once"),
                        option_json("reject-once", "Reject", "reject_once")};
    return object_of({{"command", command},
                      {"tool", "bash"},
                      {"toolCall", std::move(tool_call)},
                      {"options", std::move(options)}});
}

json::Value trust_payload(const std::string& path) {
    // A fixed list; the project's directory is not looked at.
    json::Array files{".tolv-python/extensions/custom.py", ".tolv/skills/demo/SKILL.md"};
    return object_of({{"project", path}, {"tool", "project_trust"}, {"files", std::move(files)}});
}

json::Value codemode_payload(const std::string& label) {
    return object_of({{"tool", "codemode"}, {"code", fmt::format("return run('{}')", label)}});
}

std::vector<wire::FileDiff> no_diffs() {
    return {};
}

// U+25B8 and U+2713 lead the progress lines the live state picks out of tool output.
constexpr std::string_view kWorkflowChunk = "\u25B8 step 1: inspect\n\u2713 step 1 done\n";

std::vector<wire::FileDiff> edit_diff(const std::string& path) {
    return {wire::FileDiff{path, "one\na\nthree\n", "one\nb\nthree\nfour\n"}};
}

// The steer wait of "/await-steer ": until a steer is pending or a cancel arrives, 10 s at most.
asio::awaitable<void> wait_for_pending_steer(std::shared_ptr<MockEngine> engine) {
    for (int i = 0; i < 1000; ++i) {
        // Only reads the flag. Clearing it here would lose the cancel, since run_stepped() tests
        // the flag again before its next step and ends the turn there.
        if (engine->cancel_requested.load()) co_return;
        bool pending = false;
        {
            // The inner block destroys the state handle before the pause, so it is not held for
            // the 10 ms between two looks.
            auto state = co_await engine->bus()->lock_state();
            pending = !state->live.pending_steers.empty();
        }
        if (pending) co_return;
        co_await pause(10ms);
    }
}

}  // namespace

// Asks for approval of a command, then shows a pretend run or a rejection. The possible ends are
// an allowing decision, "cancelled", and anything else, which counts as a rejection and is quoted
// in the answer.
asio::awaitable<ScriptOutcome> run_approve(std::shared_ptr<MockEngine> engine,
                                           std::string command) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    const std::string request_id = new_id("req-");
    // Made before the request because the payload and, after approval, all three tool events carry
    // the same id.
    const std::string tool_call_id = new_id("tc-");
    co_await bus->publish(thinking_delta("Checking permission for command: " + command));

    // The option list is empty because the choices travel inside the payload, under "options".
    ApprovalWait wait = co_await bus->request_approval(
        request_id, "bash", command, approve_payload(command, tool_call_id),
        wire::ApprovalKind::tool_call, std::vector<wire::ApprovalOption>());
    const std::string decision = decision_as_kind(co_await await_decision(std::move(wait)));

    if (is_allow(decision)) {
        // Built as a named value so that no braced initializer stands inside the co_await
        // expression.
        json::Value raw_input = object_of({{"command", command}});
        co_await bus->publish(
            tool_start(tool_call_id, fmt::format("Run {}", command), "bash", std::move(raw_input)));
        co_await bus->publish(
            tool_update(tool_call_id, fmt::format("$ {}\nexecuted ({})\n", command, decision)));
        // The output was already sent as an update, so the end carries only exit code 0.
        co_await bus->publish(tool_end(tool_call_id, no_diffs(), 0, std::nullopt));
        co_return co_await answered(engine,
                                    fmt::format("Approved ({}) and ran `{}`.", decision, command));
    }
    // Like every other cancelled turn, steers queued for it are dropped rather than left
    // pending for some later turn to deliver.
    if (decision == "cancelled") co_return co_await cancelled(engine);
    co_return co_await answered(engine,
                                fmt::format("Rejected ({}) command `{}`.", decision, command));
}

// Reports an edit without asking for approval: a start, an end that carries the diff, then the
// answer. The end has neither exit code nor output.
asio::awaitable<ScriptOutcome> run_edit(std::shared_ptr<MockEngine> engine, std::string path) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    const std::string tool_call_id = new_id("tc-");
    json::Value raw_input = object_of({{"path", path}});
    co_await bus->publish(
        tool_start(tool_call_id, fmt::format("edit {}", path), "edit", std::move(raw_input)));
    co_await bus->publish(tool_end(tool_call_id, edit_diff(path), std::nullopt, std::nullopt));
    co_return co_await answered(engine, fmt::format("Edited {}.", path));
}

asio::awaitable<ScriptOutcome> run_trust_approve(std::shared_ptr<MockEngine> engine,
                                                 std::string path) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    ApprovalWait wait = co_await bus->request_approval(
        new_id("req-trust-"), "project_trust",
        fmt::format("Trust project extensions & skills in {}?", path), trust_payload(path),
        wire::ApprovalKind::project_trust, trust_options());
    // Not passed through decision_as_kind(), because the ids offered here are compared directly
    // below. Of the other decisions, only "allow_always" also grants trust; "allow_once" is
    // answered as a denial.
    const std::string decision = co_await await_decision(std::move(wait));

    if (decision == "cancelled") co_return co_await cancelled(engine);
    // Named first: g++ 12 mishandles a conditional's temporaries inside a co_await.
    std::string answer = decision == "trust-project" || decision == "allow_always"
                             ? fmt::format("Trusted project {} ({}).", path, decision)
                             : fmt::format("Denied project trust for {} ({}).", path, decision);
    co_return co_await answered(engine, std::move(answer));
}

// Completes one tool, then asks approval for a second, so the wait falls in the middle of a turn
// that already has tool events.
asio::awaitable<ScriptOutcome> run_tools_mid(std::shared_ptr<MockEngine> engine,
                                             std::string label) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    const std::string workflow_id = new_id("tc-wf-");
    json::Value workflow_input = object_of({{"workflow", label}});
    co_await bus->publish(tool_start(workflow_id, fmt::format("workflow {}", label), "workflow",
                                     std::move(workflow_input)));
    co_await bus->publish(tool_update(workflow_id, std::string(kWorkflowChunk)));
    co_await bus->publish(tool_end(workflow_id, no_diffs(), 0, "workflow step finished mid-turn"));

    const std::string request_id = new_id("req-cm-");
    // The id is made early but used only after approval; a rejected or cancelled request leaves no
    // codemode tool events behind.
    const std::string codemode_id = new_id("tc-cm-");
    ApprovalWait wait = co_await bus->request_approval(
        request_id, "codemode", fmt::format("Execute codemode script for {}", label),
        codemode_payload(label), wire::ApprovalKind::tool_call, codemode_options());
    const std::string decision = co_await await_decision(std::move(wait));

    // Tested before the allow check, which would otherwise answer a cancelled turn as a rejection
    // and let it end normally.
    if (decision == "cancelled") co_return co_await cancelled(engine);
    // The option id offered as "Allow Once" approves as its kind does; the answer quotes the
    // decision as it was given.
    if (!is_allow(decision_as_kind(decision))) {
        co_return co_await answered(engine,
                                    fmt::format("Rejected codemode for {} ({}).", label, decision));
    }
    json::Value codemode_input = object_of({{"label", label}});
    co_await bus->publish(tool_start(codemode_id, fmt::format("codemode {}", label), "codemode",
                                     std::move(codemode_input)));
    co_await bus->publish(tool_end(codemode_id, no_diffs(), 0, "codemode done"));
    co_return co_await answered(engine,
                                fmt::format("Completed workflow + codemode for {}.", label));
}

// Streams four chunks about 80 ms apart, then delivers the steers pending at that point. For the
// text "go" the first chunk is "step 1: go" and a newline. The answer gathers all chunks, so the
// committed message equals the streamed text.
asio::awaitable<ScriptOutcome> run_stepped(std::shared_ptr<MockEngine> engine,
                                           std::string step_text, bool wait_for_steer) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    std::string answer;
    for (int step = 1; step <= 4; ++step) {
        // Taking the flag with exchange also clears it. Chunks already streamed stay with the
        // clients, but the partial answer is not returned and so never committed.
        if (engine->cancel_requested.exchange(false)) co_return co_await cancelled(engine);
        std::string chunk = fmt::format("step {}: {}\n", step, step_text);
        answer += chunk;
        co_await bus->publish(text_delta(std::move(chunk)));
        // Waits after the first chunk, so clients see output before the steer is due. If the wait
        // runs out, the remaining steps still play.
        if (wait_for_steer && step == 1) co_await wait_for_pending_steer(engine);
        co_await pause(80ms);
    }

    // Read once after the last step, so "/slow" also picks up steers that were queued while it
    // ran.
    const std::vector<wire::PendingSteer> pending = co_await bus->pending_steers();
    for (const wire::PendingSteer& steer : pending) {
        // The announcement comes before the committed message, and both carry the same steer id.
        co_await bus->publish(steer_announced(steer.steer_id));
        co_await bus->publish(message_committed(steer_message(steer)));
        std::string chunk = fmt::format("\n[steered: {}]", steer.preview);
        answer += chunk;
        co_await bus->publish(text_delta(std::move(chunk)));
    }
    // Returned directly rather than through answered(), which would stream the whole text a second
    // time.
    co_return answer;
}

}  // namespace kavrel::daemon::mock
