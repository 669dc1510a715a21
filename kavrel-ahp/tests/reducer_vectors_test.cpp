// The protocol's own reducer vectors, read where they lie, run through our reducers: each
// vector's actions applied to its initial state must give its expected state, compared in
// canonical form (keys unordered, null members dropped, numbers by value).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "json/record.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "support/ahp_schema.h"
#include "support/ahp_vectors.h"
#include "support/files.h"
#include "support/golden.h"

namespace kavrel::ahp {
namespace {

using testing::ahp_canonical;
using testing::parse_json;

// The vectors' runners stamp this time where a reducer reads the clock.
constexpr std::string_view kNow = "1970-01-01T00:00:09.999Z";

// Why a vector is not run. The endpoint's action list is the protocol's subset it sends or
// accepts; an action outside it is refused there, so its vector cannot hold.
constexpr std::string_view kNotOffered = "an action type the endpoint never sends or accepts";
// These reasons are plain text: the main test prints one when a listed vector passes after all,
// and takes no decision from which reason an entry carries. A new reason therefore needs just a
// constant here and its use in the list.
constexpr std::string_view kSessionFlags =
    "the endpoint takes a read flag as chat/isReadChanged on the chat; the session's read and "
    "archived flags have no action it accepts";
// The reason is tied to the action in the vector, not to the file's prefix, so it stands beside
// names that begin with session-truncated, chat-truncated and session-input alike.
constexpr std::string_view kTruncated =
    "chat/truncated is no chat action the endpoint accepts: the daemon's history is not cut";
constexpr std::string_view kOlderSteering =
    "the older steering slot: the reference keeps steering in queuedMessages with kind";
constexpr std::string_view kOlderTerminal =
    "the older terminal form: the reference has the exit in lifecycle, no exitCode member";
constexpr std::string_view kOlderQueued =
    "the older queued form: the reference keeps a queued message's kind";
constexpr std::string_view kOlderError =
    "the older chat/error form: the reference has an error part, and Turn no error member";
// The endpoint refuses these vectors' actions, which leaves the state as they expect; they fail
// only because the session state record reads no customizations or inputNeeded (members the
// endpoint never fills), so the initial state loses them.
constexpr std::string_view kUnkeptMembers =
    "a no-op here, but the session state record drops customizations / inputNeeded when it "
    "reads the initial state";

// Every vector that is not run, each with its reason; a vector listed here that passes is a
// failure too, so the list stays the list of real differences.
const std::map<std::string, std::string_view, std::less<>>& skipped() {
    // Keys are whole file names because the numeric prefixes repeat: 071, 137 and 156 each stand
    // here twice and 225 three times. The map is built on the first call and kept. Its values are
    // views of the constants above, which live as long as the program, so a reason given as a
    // temporary string would dangle. A name entered twice would collapse into one entry.
    static const std::map<std::string, std::string_view, std::less<>> list = {
        {"004-session-creationfailed.json", kNotOffered},
        {"016-session-error-finalizes-turn-with-error.json", kOlderError},
        {"022-tool-call-result-confirmation-pending-approved.json", kNotOffered},
        {"023-tool-call-result-denied-cancelled-with-result-denied-reason.json", kNotOffered},
        {"034-session-servertoolschanged-sets-server-tools.json", kNotOffered},
        {"040-replace-existing-steering-message.json", kOlderSteering},
        {"041-update-steering-message-content-via-set-with-same-id.json", kOlderSteering},
        {"046-append-queued-message-when-id-is-new.json", kOlderQueued},
        {"047-update-queued-message-in-place-when-id-already-exists.json", kOlderQueued},
        {"058-session-customizationschanged-replaces-entire-list.json", kNotOffered},
        {"059-session-customizationschanged-replaces-existing-customizations.json", kNotOffered},
        {"060-session-customizationtoggled-toggles-by-id.json", kNotOffered},
        {"061-session-customizationtoggled-is-no-op-for-unknown-id.json", kUnkeptMembers},
        {"063-session-truncated-keeps-turns-up-to-turnid.json", kTruncated},
        {"064-session-truncated-keeps-all-when-turnid-is-last.json", kTruncated},
        {"065-session-truncated-keeps-only-first-when-turnid-is-first.json", kTruncated},
        {"066-session-truncated-clears-all-when-turnid-omitted.json", kTruncated},
        {"067-session-truncated-drops-active-turn.json", kTruncated},
        {"068-session-truncated-drops-active-turn-even-when-clearing-all.json", kTruncated},
        {"071-root-terminalschanged.json", kNotOffered},
        {"071-session-isreadchanged-marks-session-as-read.json", kSessionFlags},
        {"072-session-isreadchanged-marks-session-as-unread.json", kSessionFlags},
        {"073-session-isarchivedchanged-marks-session-as-archived.json", kSessionFlags},
        {"074-session-isarchivedchanged-unarchives-session.json", kSessionFlags},
        {"075-terminal-claimed-client.json", kNotOffered},
        {"076-terminal-claimed-session.json", kNotOffered},
        {"077-terminal-claimed-release.json", kNotOffered},
        {"078-terminal-titlechanged.json", kNotOffered},
        {"079-terminal-cwdchanged.json", kNotOffered},
        {"081-terminal-exited.json", kOlderTerminal},
        {"082-terminal-cleared.json", kNotOffered},
        {"083-terminal-full-lifecycle.json", kNotOffered},
        {"101-toolcalldelta-without-invocationmessage.json", kNotOffered},
        {"105-session-input-full-draft-and-complete-flow.json", kNotOffered},
        {"106-session-input-requested-with-drafts-status.json", kNotOffered},
        {"108-session-input-upsert-and-clear-answer.json", kNotOffered},
        {"110-session-input-completion-and-truncation-filtering.json", kTruncated},
        {"119-terminal-commandexecuted-appends-part.json", kNotOffered},
        {"123-terminal-command-full-lifecycle.json", kNotOffered},
        {"124-terminal-cleared-resets-content-parts.json", kNotOffered},
        {"125-terminal-commanddetectionavailable.json", kNotOffered},
        {"127-root-configchanged-merges-into-config-values.json", kNotOffered},
        {"130-root-configchanged-replace-replaces-all-values.json", kNotOffered},
        {"131-selectedoption-carries-through-result-confirmation.json", kNotOffered},
        {"132-selectedoption-carries-through-result-denied.json", kNotOffered},
        {"133-session-activitychanged-sets-activity.json", kNotOffered},
        {"134-session-activitychanged-clears-activity.json", kNotOffered},
        {"135-session-metachanged-sets-meta.json", kNotOffered},
        {"136-changeset-status-changed-to-ready.json", kNotOffered},
        {"137-changeset-status-changed-to-error.json", kNotOffered},
        {"137-session-customizationupdated-replaces-existing-container.json", kNotOffered},
        {"138-session-customizationupdated-appends-unknown-id.json", kNotOffered},
        {"139-session-customizationupdated-creates-list.json", kNotOffered},
        {"141-changeset-operationschanged-sets-and-clears.json", kNotOffered},
        {"142-changeset-cleared-empties-files.json", kNotOffered},
        {"145-session-changesetschanged-sets-catalogue.json", kNotOffered},
        {"146-session-changesetschanged-clears-catalogue.json", kNotOffered},
        {"152-session-customizationremoved-removes-container-and-children.json", kNotOffered},
        {"153-session-customizationremoved-removes-child.json", kNotOffered},
        {"154-session-customizationremoved-noop-unknown-id.json", kUnkeptMembers},
        {"155-changeset-operationstatuschanged-sets-running.json", kNotOffered},
        {"156-changeset-operationstatuschanged-error-then-recovers.json", kNotOffered},
        {"156-session-default-chat-changed.json", kNotOffered},
        {"158-changeset-contentchanged-replaces-content.json", kNotOffered},
        {"159-changeset-contentchanged-updates-error.json", kNotOffered},
        {"159-session-mcpserverstatechanged-upserts-top-level-server.json", kNotOffered},
        {"160-session-default-chat-changed-unsets.json", kNotOffered},
        {"160-session-mcpserverstatechanged-upserts-container-child.json", kNotOffered},
        {"161-session-mcpserverstatechanged-noop-unknown-id.json", kUnkeptMembers},
        {"162-session-mcpserverstatechanged-noop-non-mcp-id.json", kUnkeptMembers},
        {"170-session-chatadded-appends.json", kNotOffered},
        {"171-session-chatadded-upserts.json", kNotOffered},
        {"172-session-chatremoved.json", kNotOffered},
        {"220-toolcall-actions-update-meta.json", kNotOffered},
        {"223-chat-activitychanged-sets-activity.json", kNotOffered},
        {"223-session-inputneededset-adds-chat-input.json", kNotOffered},
        {"224-chat-activitychanged-clears-activity.json", kNotOffered},
        {"224-session-inputneededset-appends-tool-confirmation.json", kNotOffered},
        {"225-changeset-filesreviewchanged-marks-reviewed.json", kNotOffered},
        {"225-session-customizationtoggled-toggles-child-by-id.json", kNotOffered},
        {"225-session-inputneededset-replaces-existing.json", kNotOffered},
        {"226-changeset-filesreviewchanged-clears-reviewed.json", kNotOffered},
        {"226-session-customizationtoggled-is-no-op-for-unknown-child-id.json", kUnkeptMembers},
        {"226-session-inputneededremoved-removes-entry.json", kNotOffered},
        {"227-session-inputneededremoved-no-op-unknown-id.json", kUnkeptMembers},
        {"229-session-inputneededremoved-clears-status-when-empty.json", kNotOffered},
        {"230-session-inputneededremoved-preserves-orthogonal-flags.json", kNotOffered},
        {"231-session-inputneededset-preserves-orthogonal-flags.json", kNotOffered},
        {"232-chat-turnsloaded-prepends-older-turns.json", kNotOffered},
        {"233-chat-turnsloaded-dedupes-overlap-and-clears-cursor.json", kNotOffered},
        {"234-chat-truncated-clears-turns-next-cursor-when-clearing-all.json", kTruncated},
        {"235-session-input-completion-records-declined-request-in-turn.json", kNotOffered},
        {"235-session-mcpserverstartrequested-starts-top-level-server.json", kNotOffered},
        {"236-session-mcpserverstoprequested-stops-auth-required-server.json", kNotOffered},
        {"237-session-mcpserverstoprequested-stops-container-child.json", kNotOffered},
        {"239-session-mcpserverstartrequested-no-op-unknown-id.json", kUnkeptMembers},
        {"241-session-workingdirectoryset-adds-to-empty-set.json", kNotOffered},
        {"242-session-workingdirectoryset-appends-to-existing-set.json", kNotOffered},
        {"244-session-workingdirectoryremoved-removes-existing.json", kNotOffered},
        {"247-chat-workingdirectoryset-adds-to-empty-set.json", kNotOffered},
        {"248-chat-workingdirectoryset-appends-to-existing-set.json", kNotOffered},
        {"248-toolcallauthrequired-sets-input-needed-status-and-preserves-metadata.json",
         kNotOffered},
        {"249-toolcallauthresolved-preserves-fields-and-clears-input-needed.json", kNotOffered},
        {"250-chat-workingdirectoryremoved-removes-existing.json", kNotOffered},
        {"251-session-inputneededset-appends-tool-authentication.json", kNotOffered},
        {"252-session-inputneededremoved-removes-tool-authentication.json", kNotOffered},
        {"253-toolcallcomplete-cancels-auth-required-tool-call.json", kNotOffered},
        {"254-toolcallcomplete-ignores-successful-result-from-auth-required.json", kNotOffered},
        {"255-toolcallcomplete-ignores-requiresresultconfirmation-when-cancelling-auth-required."
         "json",
         kNotOffered},
        {"256-session-chatadded-preserves-sidechat-selection.json", kNotOffered},
        {"261-session-inputneededset-client-execution-keeps-inprogress.json", kNotOffered},
        {"262-session-inputneededremoved-client-execution-remains-inprogress.json", kNotOffered},
    };
    // Returned by reference, so that separate calls hand out the same map. The test compares an
    // iterator from one call with end() from another, which is valid only within one container.
    return list;
}

// Asks the action record's own tag list, so an action type added to that record counts as ours
// here with no second list to keep. The match is exact and case-sensitive. The helper matters only
// after an action failed to parse: it tells a type we do not take from one we take but could not
// read.
bool ours(std::string_view type) {
    const auto& tags = json::descriptor<StateAction>.tags;
    return std::find(tags.begin(), tags.end(), type) != tags.end();
}

// The state after the vector's actions, or why it could not be had.
template <class State, class Reduce>
Result<json::Value, std::string> run(const json::Value& vector, Reduce reduce) {
    // The vector must have "initial" and "actions", as both lookups are dereferenced unchecked.
    // Reading into the typed state is part of what is tested: a member the record does not carry
    // is lost at this step and will be absent from the result, whatever the reducer does.
    auto state = json::from_value<State>(*vector.find("initial"));
    if (!state) return fail("initial state unreadable: " + state.error().text());
    // Actions run in file order, each on the state left by the one before, so a vector may build
    // something up and then change it. What the reducer returns is dropped, since a vector is
    // judged by its end state alone.
    for (const auto& a : vector.find("actions")->as_array()) {
        // A borrowed pointer into the action, null when there is no type to be had. It is read
        // from the raw JSON because a failed parse leaves no typed action to ask.
        const std::string* type = a.find_string("type");
        auto action = action_from_value(a);
        // Two kinds of failure part here. A type missing from our tags is passed over and the next
        // action still runs. A type we do list whose members cannot be read, or an action with no
        // type at all, ends the vector with an error, so a broken record is not mistaken for a
        // refusal.
        if (!action) {
            // Outside our list the endpoint refuses it, which leaves the state as it is.
            if (type && !ours(*type)) continue;
            return fail("action unreadable: " + json::to_text(a) + ": " + action.error());
        }
        (void)reduce(*state, *action);
    }
    // Turned back into JSON because the expected state is never read into the typed record. If it
    // were, members the record drops would vanish from both sides and the difference would go
    // unseen.
    return json::to_value(*state);
}

// Chooses the state type and the reducer by the vector's "reducer" member and leaves the work to
// run(). An unknown name is an error and not a silent pass, so a vector for a new reducer shows up
// as a failure until a branch is added here.
Result<json::Value, std::string> run_vector(const json::Value& vector) {
    const std::string* reducer = vector.find_string("reducer");
    // With no "reducer" member the name is an empty view, which matches none of the branches and
    // ends in the error at the bottom. The view points into the vector, which the caller keeps
    // alive throughout.
    std::string_view name = reducer ? std::string_view(*reducer) : std::string_view();
    // The state type has to be spelled out: it appears in no parameter of run(), so the compiler
    // cannot deduce it. The reducer's type is deduced from the argument.
    if (name == "root") return run<RootState>(vector, reduce_root);
    if (name == "session") return run<SessionState>(vector, reduce_session);
    if (name == "terminal") return run<TerminalState>(vector, reduce_terminal);
    if (name == "changeset") return run<ChangesetState>(vector, reduce_changeset);
    // The chat reducer takes the time as a third argument, while run() calls its reducer with two,
    // so the lambda fills in the fixed time. With the real clock, a stamped member would differ on
    // each run and could not equal the one in the vector.
    if (name == "chat") {
        return run<ChatState>(vector, [](ChatState& chat, const StateAction& action) {
            return reduce_chat(chat, action, kNow);
        });
    }
    return fail("no reducer named " + std::string(name));
}

// Runs each vector found, the listed ones included, and then checks three things that hold the
// list and the directory together: a listed vector must not pass, a listed name must exist, and
// passes plus listed names must add up to the number of files.
TEST(AhpReducerVectors, EveryVectorButTheNamedSkipsGivesItsExpectedState) {
    const std::filesystem::path dir = testing::ahp_reference_dir() / "reducer-cases";
    // Checked first because directory_iterator throws on a path it cannot open; this way the
    // failure names the directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto& path = entry.path();
        // The directory is not searched recursively, so a vector in a subdirectory would not be
        // run. The index.json beside the vectors is left out by name, which also keeps it out of
        // the total compared at the end.
        if (path.extension() == ".json" && path.filename() != "index.json") files.push_back(path);
    }
    // directory_iterator gives entries in no specified order; sorting makes failures come out in
    // the same order on each machine.
    std::sort(files.begin(), files.end());
    // Stops at the one real cause. An empty directory would otherwise go on to report each name in
    // the skip list as missing.
    ASSERT_FALSE(files.empty());

    // Holds the names of all files run, listed or not, for the check of the skip list after the
    // loop.
    std::set<std::string> seen;
    std::size_t passed = 0;
    for (const auto& path : files) {
        const std::string file = path.filename().string();
        seen.insert(file);
        SCOPED_TRACE(file);
        json::Value vector = parse_json(testing::read_text(path));
        auto got = run_vector(vector);
        // The && guards the dereference: when run_vector gave an error there is no state to
        // compare, and the vector simply does not hold. Both sides go through the same canonical
        // form, so key order and null members make no difference.
        bool holds = got && ahp_canonical(*got) == ahp_canonical(*vector.find("expected"));
        // Looked up after the run, not before it, so that a listed vector is still tried. An error
        // and a wrong state both count as not holding. If the session record began to keep
        // customizations, for example, the entries that fail for that alone would be reported here
        // and have to leave the list.
        auto skip = skipped().find(file);
        if (skip != skipped().end()) {
            EXPECT_FALSE(holds) << "listed as skipped (" << skip->second << ") but passes";
            // Leaves before the count below, since a listed vector is already counted by
            // skipped().size() in the final sum.
            continue;
        }
        // ADD_FAILURE does not end the test, so one run reports all vectors that differ, each
        // under its file name from the trace.
        if (!got) {
            ADD_FAILURE() << got.error();
        } else if (!holds) {
            ADD_FAILURE() << "expected " << json::to_text(ahp_canonical(*vector.find("expected")))
                          << "\n     got " << json::to_text(ahp_canonical(*got));
        } else {
            ++passed;
        }
    }
    // Catches an entry whose vector was renamed or removed. Such an entry would otherwise stay in
    // the list unnoticed, while the vector under its new name ran unlisted.
    for (const auto& [file, reason] : skipped()) {
        EXPECT_TRUE(seen.count(file)) << "the skip list names no vector " << file;
    }
    // With 5 files and 2 listed, 3 must pass. If one of those fails, the sum is 4 and this check
    // fails too; a stale name in the list makes it 3 + 3 = 6. A listed vector that passes does not
    // move the sum, so the check inside the loop is needed for that case.
    EXPECT_EQ(passed + skipped().size(), files.size());
}

// The terminal reducer that tests fold an IDE's terminal with gives the expected states of the
// vectors of the actions it knows (the exit's vectors show the older form).
TEST(AhpReducerVectors, TheClientSideTerminalRulesGiveTheirVectorsStates) {
    const std::filesystem::path dir = testing::ahp_reference_dir() / "reducer-cases";
    // 119 and 123 are on the skip list above, because the endpoint does not take all their
    // actions, so it is here that their expected states are checked. The other four run in both
    // tests, against two separate implementations of the terminal rules.
    const std::string_view files[] = {
        "072-terminal-data-appends.json",
        "119-terminal-commandexecuted-appends-part.json",
        "120-terminal-data-appends-to-command-output.json",
        "121-terminal-commandfinished-completes-part.json",
        "122-terminal-data-after-complete-creates-unclassified.json",
        "123-terminal-command-full-lifecycle.json",
    };
    for (std::string_view file : files) {
        SCOPED_TRACE(file);
        json::Value vector = parse_json(testing::read_text(dir / file));
        // A copy, because the rules change the state in place. No typed record is involved: the
        // fold works on raw JSON, so no member is lost by reading it.
        json::Value state = *vector.find("initial");
        for (const auto& a : vector.find("actions")->as_array()) {
            // The result must be true for each action, so one the rules do not take is named by
            // its text and not just seen as a wrong end state. The fold carries on after such a
            // failure.
            EXPECT_TRUE(testing::apply_terminal_vector_rules(state, a)) << json::to_text(a);
        }
        // Compared as text so that a failure prints both states in readable form. This relies on
        // the canonical form writing equal states with their keys in the same order.
        EXPECT_EQ(json::to_text(ahp_canonical(state)),
                  json::to_text(ahp_canonical(*vector.find("expected"))));
    }
}

}  // namespace
}  // namespace kavrel::ahp
