// Configuration options reported by a worker, kept in the session meta on a real bus:
// which lists and values land where, and that only a change is published.

#include "engine/acp/config_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_bus_probe.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using testing::BusProbe;
using testing::parse_json;
using testing::run_to_end;

// The parsed list is a by-value parameter, so it lives in the coroutine's frame until
// sync_config_options has finished with it. The probe can go by reference, as run_to_end drives
// the coroutine before this function returns.
void sync(BusProbe& probe, const std::string& options) {
    run_to_end([](BusProbe& p, json::Value list) -> asio::awaitable<void> {
        co_await sync_config_options(list.as_array(), *p.bus, p.tables.offer);
    }(probe, parse_json(options)));
}

// The options are recognised in different ways: model and mode by their id, effort by its
// category. m2 has no name, so its value is expected to stand in for one.
const char* kOptions = R"([
    {"id":"model","currentValue":"m2","options":[{"value":"m1","name":"One"},{"value":"m2"}]},
    {"id":"effort","category":"thought_level","currentValue":"high",
     "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]},
    {"id":"mode","currentValue":"auto","options":[]}
])";

TEST(ConfigOptions, StoresListsAndValuesAndPublishesOnlyChanges) {
    BusProbe probe;
    sync(probe, kOptions);
    // models, thinking levels, thinking level, model, mode
    EXPECT_EQ(probe.take().size(), 5u);
    wire::SessionMeta meta = probe.meta();
    EXPECT_EQ(meta.models, (std::vector<wire::ModelChoice>{{"m1", "One"}, {"m2", "m2"}}));
    EXPECT_EQ(meta.thinking_levels, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(meta.model, "m2");
    EXPECT_EQ(meta.thinking_level, "high");
    EXPECT_EQ(meta.permission_mode, "auto");

    // The same report again: every value equals what the meta already holds, so no event may
    // follow.
    sync(probe, kOptions);
    EXPECT_EQ(probe.take().size(), 0u);

    // No thinking-level option empties the levels; nothing else changes.
    sync(probe, "[]");
    // The one event is for the emptied levels. A missing model option keeps the models, and the
    // thinking level stays high although no list offers it any more.
    EXPECT_EQ(probe.take().size(), 1u);
    meta = probe.meta();
    EXPECT_TRUE(meta.thinking_levels.empty());
    EXPECT_EQ(meta.models.size(), 2u);
    EXPECT_EQ(meta.model, "m2");
    EXPECT_EQ(meta.thinking_level, "high");
    EXPECT_EQ(meta.permission_mode, "auto");
}

// First row: each thinking option replaces what the one before it set, so b, c and b remain.
// Second row: the id decides that the list is a model list, while the category sends x to the
// thinking level and leaves the model unset. Third row: the number 3 does not replace yolo, and
// the bare string and the unknown option are passed over.
TEST(ConfigOptions, OptionRecognitionAndOrder) {
    struct Case {
        const char* name;
        const char* options;
        std::vector<std::string> thinking_levels;
        // Where a row's options do not set the level or the mode, off and ask are the values a new
        // session's meta starts with.
        std::string thinking_level;
        std::optional<std::string> model;
        std::string mode;
    };
    const Case cases[] = {
        {"two thinking options: the second's levels, both values in order",
         R"([{"id":"thinking_level","currentValue":"a","options":[{"value":"a"}]},)"
         R"({"category":"thought_level","currentValue":"b","options":[{"value":"b"},{"value":"c"}]}])",
         {"b", "c"},
         "b",
         std::nullopt,
         "ask"},
        {"model id with thought category: model list, thinking value",
         R"([{"id":"model","category":"thought_level","currentValue":"x","options":[{"value":"x"}]}])",
         {},
         "x",
         std::nullopt,
         "ask"},
        {"category model and mode; odd values stored as given",
         R"([{"id":"m","category":"model","currentValue":"M"},{"id":"p","category":"mode","currentValue":"yolo"},)"
         R"({"id":"mode","currentValue":3},"junk",{"id":"other","currentValue":"z"}])",
         {},
         "off",
         "M",
         "yolo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values outlive the options that set them, so each row needs its own bus; a shared one
        // would carry x into the third row, which expects off.
        BusProbe probe;
        sync(probe, c.options);
        const wire::SessionMeta meta = probe.meta();
        EXPECT_EQ(meta.thinking_levels, c.thinking_levels);
        EXPECT_EQ(meta.thinking_level, c.thinking_level);
        EXPECT_EQ(meta.model, c.model);
        EXPECT_EQ(meta.permission_mode, c.mode);
    }
}

TEST(ConfigOptions, CommandsPublishWhenADescriptionChanges) {
    BusProbe probe;
    // Applies one update and returns how many events it published. Taking them each time keeps
    // them out of the next count.
    auto apply = [&](const char* update) {
        run_to_end([](BusProbe& p, json::Value u) -> asio::awaitable<void> {
            co_await apply_available_commands_update(u, *p.bus);
        }(probe, parse_json(update)));
        return probe.take().size();
    };
    EXPECT_EQ(apply(R"({"availableCommands":[{"name":"/a","description":"x"}]})"), 1u);
    // The leading slash is not part of the stored name, so /a and a are the same command and
    // nothing has changed. In the next update only the description differs, and that is enough to
    // publish.
    EXPECT_EQ(apply(R"({"availableCommands":[{"name":"a","description":"x"}]})"), 0u);
    EXPECT_EQ(apply(R"({"availableCommands":[{"name":"a","description":"y"}]})"), 1u);
    EXPECT_EQ(probe.meta().commands, (std::vector<wire::SlashCommand>{{"a", "y"}}));
}

}  // namespace
}  // namespace kavrel::daemon
