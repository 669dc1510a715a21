// The workspace methods of the real daemon, called from the desktop program's client.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "daemon_process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/task.h"
#include "support/coroutines.h"
#include "support/files.h"
#include "support/processes.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using client::ClientError;
using client::DaemonClient;
using client::OpenOptions;
using kavrel::testing::canonical_text;
using kavrel::testing::write_text;

// A reply as text: the result, or "error {code} {message} {data}".
struct Caller {
    std::shared_ptr<DaemonClient> client;

    asio::awaitable<std::string> operator()(std::string method, std::string params) const {
        auto parsed = json::parse(params);
        EXPECT_TRUE(parsed.ok()) << params;
        auto reply = co_await client->request(std::move(method), std::move(*parsed));
        if (reply.ok()) co_return json::to_compact(*reply);
        const ClientError& error = reply.error();
        co_return "error " + std::to_string(error.code) + " " + error.rpc_message +
            (error.data ? " " + json::to_compact(*error.data) : "");
    }
};

std::string json_text(const std::string& text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

TEST(WorkspaceE2e, RegistryTrustListingAndHandOffThroughTheDaemon) {
    kavrel::testing::TempDir scratch;
    const fs::path project = scratch / "Proj";
    const fs::path sibling = scratch / "proj";
    write_text(project / "src" / "main.cpp", "");
    write_text(project / "README.md", "");
    fs::create_directories(sibling);
    const std::string root = canonical_text(project);
    const std::string path = "{\"path\":" + json_text(project.string());
    const std::string sibling_path = "{\"path\":" + json_text(sibling.string());

    // The IDE launcher the hand-off finds on PATH records where it started.
    const fs::path bin = scratch / "bin";
    write_text(scratch / "records" / ".keep", "");
    kavrel::testing::write_script(
        bin / "code", "printf '%s\\n' \"$@\" > '" + (scratch / "records" / "code.tmp").string() +
                          "'\n/usr/bin/mv '" + (scratch / "records" / "code.tmp").string() + "' '" +
                          (scratch / "records" / "code").string() + "'\n");
    testing::Daemon daemon({"--mock-engine"}, nullptr, {{"PATH", bin.string()}});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();

    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        auto opened = co_await DaemonClient::open(
            OpenOptions::from_discovery(*record, daemon.token(), "e2e"));
        EXPECT_TRUE(opened.ok());
        if (!opened.ok()) co_return;
        const Caller call{*opened};

        EXPECT_EQ(co_await call("kavrel/workspace/list", "{}"), R"({"workspaces":[]})");
        const std::string registered = co_await call("kavrel/workspace/register", path + "}");
        EXPECT_EQ(registered.find("{\"path\":" + json_text(root) + ",\"trusted\":false,"), 0u)
            << registered;
        EXPECT_EQ(co_await call("kavrel/workspace/register", R"({"path":"/no/such/e2e"})"),
                  "error -32602 /no/such/e2e");

        // A git call on an untrusted folder never reaches git.
        EXPECT_EQ(co_await call("kavrel/workspace/git_status", path + "}"),
                  "error -32010 Project is not trusted for git/worktree operations: " +
                      project.string() + R"( {"reason":"untrusted_project"})");
        const std::string always = ",\"permission_mode\":\"always-approve\"}";
        EXPECT_EQ(co_await call("kavrel/session/create",
                                "{\"cwd\":" + json_text(project.string()) + always),
                  "error -32010 cannot enable always-approve in an untrusted workspace "
                  R"({"reason":"untrusted_project"})");

        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":true}"),
                  path + ",\"trusted\":true}");
        EXPECT_EQ(co_await call("kavrel/workspace/trust_status", path + "}"),
                  path + ",\"trusted\":true}");
        // On Linux letter case tells two folders apart.
        EXPECT_EQ(co_await call("kavrel/workspace/trust_status", sibling_path + "}"),
                  sibling_path + ",\"trusted\":false}");
        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":\"yes\"}"),
                  "error -32602 missing boolean 'trusted'");

        // Trusted now: the gate passes, and always-approve is allowed.
        const std::string status = co_await call("kavrel/workspace/git_status", path + "}");
        EXPECT_EQ(status.find("error -32010"), std::string::npos) << status;
        const std::string created = co_await call(
            "kavrel/session/create", "{\"cwd\":" + json_text(project.string()) + always);
        EXPECT_EQ(created.find("error"), std::string::npos) << created;
        EXPECT_EQ(co_await call("kavrel/session/create",
                                "{\"cwd\":" + json_text(sibling.string()) + always),
                  "error -32010 cannot enable always-approve in an untrusted workspace "
                  R"({"reason":"untrusted_project"})");

        const std::string listed = co_await call("kavrel/workspace/list", "{}");
        EXPECT_EQ(
            listed.find("{\"workspaces\":[{\"path\":" + json_text(root) + ",\"trusted\":true,"), 0u)
            << listed;

        EXPECT_EQ(co_await call("kavrel/workspace/list_files", path + "}"),
                  R"({"files":["README.md","src/main.cpp"]})");
        EXPECT_EQ(
            co_await call("kavrel/workspace/list_files", path + R"(,"query":" MAIN ","limit":0})"),
            R"({"files":["src/main.cpp"]})");
        EXPECT_EQ(co_await call("kavrel/workspace/list_files", R"({"path":"/no/such/e2e"})"),
                  "error -32602 /no/such/e2e");

        EXPECT_EQ(
            co_await call("kavrel/handoff/open", path + R"(,"file":"src/main.cpp","line":3})"),
            R"({"opened":true})");
        EXPECT_TRUE(kavrel::testing::wait_for_file(scratch / "records" / "code"));
        EXPECT_EQ(kavrel::testing::read_text(scratch / "records" / "code"),
                  root + "\n-g\n" + root + "/src/main.cpp:3\n");
        EXPECT_EQ(co_await call("kavrel/handoff/open", path + R"(,"ide":"zed"})"),
                  "error -32603 no supported IDE CLI ('code', 'cursor', or 'zed') found on PATH");

        EXPECT_EQ(co_await call("kavrel/workspace/remove", path + "}"), R"({"removed":true})");
        EXPECT_EQ(co_await call("kavrel/workspace/remove", path + "}"), R"({"removed":false})");
        EXPECT_EQ(co_await call("kavrel/workspace/list", "{}"), R"({"workspaces":[]})");
        EXPECT_EQ(co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":false}"),
                  path + ",\"trusted\":false}");
        const std::string diff = co_await call("kavrel/workspace/git_diff", path + "}");
        EXPECT_EQ(diff.substr(0, 12), "error -32010") << diff;
    }());
}

// One folder's registration and grant, sent while the other tasks send theirs.
asio::awaitable<int> register_and_trust(Caller call, std::string folder) {
    const std::string path = "{\"path\":" + json_text(folder);
    const std::string registered = co_await call("kavrel/workspace/register", path + "}");
    const std::string trusted =
        co_await call("kavrel/workspace/trust_set", path + ",\"trusted\":true}");
    co_return registered.starts_with("{\"path\"") && trusted == path + ",\"trusted\":true}";
}

TEST(WorkspaceE2e, SixteenConcurrentChangesThroughTheDaemonLoseNothing) {
    kavrel::testing::TempDir scratch;
    std::vector<std::string> folders;
    for (int i = 0; i < 16; ++i) {
        folders.push_back(canonical_text(scratch.path()) + "/w" + std::to_string(i));
        fs::create_directories(folders.back());
    }
    testing::Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();

    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        auto opened = co_await DaemonClient::open(
            OpenOptions::from_discovery(*record, daemon.token(), "e2e"));
        EXPECT_TRUE(opened.ok());
        if (!opened.ok()) co_return;
        const Caller call{*opened};
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<int>> tasks;
        for (const std::string& folder : folders) {
            tasks.push_back(
                runtime::spawn_task(executor, register_and_trust(call, folder), "e2e-workspace"));
        }
        int done = 0;
        for (runtime::TaskHandle<int>& task : tasks) {
            auto result = co_await task.join();
            if (result.ok()) done += *result;
        }
        EXPECT_EQ(done, 16);
        const std::string listed = co_await call("kavrel/workspace/list", "{}");
        for (const std::string& folder : folders) {
            EXPECT_NE(listed.find("{\"path\":" + json_text(folder) + ",\"trusted\":true,"),
                      std::string::npos)
                << folder << " in " << listed;
        }
    }());
}

}  // namespace
}  // namespace kavrel::daemon
