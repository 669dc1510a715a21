// A chat's draft from the IDE: every watcher of the chat gets the client's message back as it was
// sent, members the host has no use for included, and the chat keeps it for the next subscriber,
// for a reconnect's replay and across a rebuild of the session's state.

#include <gtest/gtest.h>

#include "ahp_fixture.h"

namespace kavrel::testing {
namespace {

struct DraftCase {
    std::string action;
    std::string kept;  // the chat state's "draft" afterwards; "null" when it has none
    const char* why;
};

TEST(AhpEndpoint, AMessageDraftIsEchoedToEveryWatcherAndKept) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/dr", "dr");
    const std::string chat = "ahp-chat:/dr";
    std::vector<Value> ignored;
    const std::uint64_t before = u64(at(resubscribed(c, chat, ignored), {"fromSeq"}));
    ASSERT_NE(before, 0u);
    auto [watcher, watched] = watching(d, "ide-w", chat);

    const std::string full_draft =
        R"({"text":"half a thought","origin":{"kind":"user"},)"
        R"("attachments":[{"type":"simple","label":"pasted","modelRepresentation":"a b c"},)"
        R"({"type":"resource","label":"notes.txt","uri":"file:///work/notes.txt","_meta":{"n":1}}],)"
        R"("model":{"id":"mock-large","config":{"effort":"high","verbose":true}},)"
        R"("agent":{"uri":"agent:/reviewer"},"_meta":{"cursor":7,"ide.example/tags":["a",null,2.5]}})";
    const std::vector<DraftCase> cases = {
        {R"({"type":"chat/draftChanged","draft":)" + full_draft + "}", full_draft,
         "every member of a Message, those the host does not read included, kept as sent"},
        {R"({"type":"chat/draftChanged","draft":{"text":"","origin":{"kind":"user"}}})",
         R"({"text":"","origin":{"kind":"user"}})",
         "an empty text is a draft too: only a turn needs words"},
        {R"({"type":"chat/draftChanged","draft":{"text":"try gpt","origin":{"kind":"user"},"model":{"id":"gpt-x"}}})",
         R"({"text":"try gpt","origin":{"kind":"user"},"model":{"id":"gpt-x"}})",
         "a model the agent does not offer: a draft starts no turn, so nothing refuses it"},
        {R"({"type":"chat/draftChanged"})", "null", "no draft: the draft is cleared"},
        {R"({"type":"chat/draftChanged","draft":)" + full_draft + "}", full_draft,
         "a draft again after the clearing"},
    };

    std::vector<Value> echoes;  // what the watcher received, in order
    std::uint64_t last = std::max(before, u64(at(watched, {"fromSeq"})));
    std::int64_t client_seq = 0;
    for (const DraftCase& k : cases) {
        SCOPED_TRACE(k.why);
        auto reply = c.call("dispatchAction", R"({"channel":")" + chat + R"(","clientSeq":)" +
                                                  std::to_string(++client_seq) + R"(,"action":)" +
                                                  k.action + "}");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(at(*reply, {"result"}).is_null()) << text_of(*reply);

        // Both watchers get one numbered echo, the action exactly as the client wrote it.
        auto seen = watcher.next_notification("action");
        auto own = c.next_notification("action");
        ASSERT_TRUE(seen && own);
        const Value& params = at(*seen, {"params"});
        EXPECT_EQ(text_of(at(params, {"action"})), k.action);
        EXPECT_EQ(at(params, {"channel"}).as_string(), chat);
        EXPECT_TRUE(at(params, {"rejectionReason"}).is_null()) << text_of(params);
        EXPECT_EQ(text_of(at(params, {"origin"})),
                  R"({"clientId":"ide-1","clientSeq":)" + std::to_string(client_seq) + "}");
        EXPECT_GT(u64(at(params, {"serverSeq"})), last);
        last = u64(at(params, {"serverSeq"}));
        EXPECT_EQ(text_of(at(*own, {"params"})), text_of(params));
        echoes.push_back(params);

        // A client that subscribes now finds the draft in the chat's state.
        auto [fresh, snapshot] = watching(d, "ide-f", chat);
        EXPECT_EQ(text_of(at(snapshot, {"state", "draft"})), k.kept);
        EXPECT_EQ(u64(at(snapshot, {"fromSeq"})), last);
    }

    // A client that was away since before the first draft gets every echo back from the log.
    AhpClient back = d.client();
    auto replay = reconnect(back, "ide-r", before, chat);
    ASSERT_TRUE(replay);
    ASSERT_EQ(at(*replay, {"result", "type"}).as_string(), "replay") << text_of(*replay);
    const Value& actions = at(*replay, {"result", "actions"});
    ASSERT_EQ(actions.as_array().size(), echoes.size()) << text_of(*replay);
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        EXPECT_EQ(text_of(actions.as_array()[i]), text_of(echoes[i]));
    }

    // A draft that is no Message (a bare text) is refused to its sender and loses nothing.
    const std::string bare = R"({"type":"chat/draftChanged","draft":"half a thought"})";
    c.call("dispatchAction",
           R"({"channel":")" + chat + R"(","clientSeq":99,"action":)" + bare + "}");
    auto refused = c.next_notification("action");
    ASSERT_TRUE(refused);
    EXPECT_EQ(at(*refused, {"params", "rejectionReason"}).as_string(), "Invalid action");
    EXPECT_EQ(text_of(at(*refused, {"params", "action"})), bare);
    EXPECT_EQ(u64(at(*refused, {"params", "serverSeq"})), last) << "it takes no number";
    EXPECT_EQ(text_of(at(watching(d, "ide-f", chat).second, {"state", "draft"})),
              cases.back().kept);

    // One that comes back knowing nothing gets the chat's state, the draft in it.
    AhpClient knows_nothing = d.client();
    auto fresh_start = reconnect(knows_nothing, "ide-n", 0, chat);
    ASSERT_TRUE(fresh_start);
    ASSERT_EQ(at(*fresh_start, {"result", "type"}).as_string(), "snapshot");
    EXPECT_EQ(
        text_of(at(at(*fresh_start, {"result", "snapshots"}).as_array().at(0), {"state", "draft"})),
        cases.back().kept);

    // Events that outrun the endpoint rebuild the session's state from the daemon's; the draft,
    // which only the IDE knows, stays. (One echo step of this size is more than the session
    // bus holds for a receiver.)
    auto pipe = prompt_outrunning_the_endpoint(d.daemon, "dr");
    ASSERT_TRUE(pipe);
    while (watcher.next_message()) {
    }
    EXPECT_EQ(watcher.closed_reason(), "state resynchronised");
    AhpClient rebuilt = d.initialized(R"({"clientId":"ide-b","protocolVersions":["1.0.0"]})");
    const Value now = once_idle(rebuilt, chat, ignored);
    EXPECT_NE(text_of(at(now, {"state"})).find("mock-echo: yyy"), std::string::npos);
    EXPECT_EQ(text_of(at(now, {"state", "draft"})), cases.back().kept);
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: session resynchronised"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::testing
