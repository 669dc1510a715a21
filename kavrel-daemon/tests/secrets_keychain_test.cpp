// The secret store against a real Secret Service (run the suite under
// scripts/with-keyring.sh), and its fallback to local.env when no store answers: those cases
// run in a child process of this test program, so that the child's bus connection is its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secrets/credential_store.h"
#include "secrets/secret_store.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Checks how named secrets are stored, read, listed and deleted, first against a live keyring and
// then with the session bus broken in several ways. The keyring tests share a fixture that skips
// them when no service takes a write, sets up separate homes and a separate HOME, and afterwards
// deletes what was recorded as stored. The broken-bus test runs twice: the parent prepares a bus
// and an environment and starts this same program filtered to the same test, and the child,
// recognised by an environment variable, does the real checks. The parent then judges the child by
// its exit status and its captured output, so helpers that own sockets or daemons must stay alive
// until the child has ended.
extern char** environ;

namespace kavrel::secrets {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text_if_any;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;

// Whether a Secret Service takes a write on this session bus; asked once per process.
bool secret_service_answers() {
    // A function-local static is initialised once, even with several threads calling, so SetUp and
    // TearDown get the same answer within a process and the probe costs one round trip.
    static const bool answers = [] {
        const std::string probe = "kavrel-test-probe/PROBE";
        // The probe is a write because its result tells failure apart; a read gives no value for a
        // credential that is merely absent too.
        if (!write_credential(probe, "PROBE", "probe").ok()) return false;
        (void)delete_credential(probe);
        return true;
    }();
    return answers;
}

// Every test has its own profile folder, so that the plain "kavrel" namespace of a real user
// is never touched, and removes whatever it stored.
class KeychainTest : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which is
    // why that method asks the same question again.
    void SetUp() override {
        if (!secret_service_answers()) {
            GTEST_SKIP() << "no Secret Service answers on the session bus; run the tests under "
                            "scripts/with-keyring.sh";
        }
        // Passing nullopt removes the variable, so a setting inherited from the caller's shell
        // cannot switch the keyring off under these tests.
        env_.set("KAVREL_DISABLE_KEYCHAIN", std::nullopt);
        profile_ = root_.path() / "profile";
        fs::create_directories(profile_);
        // The default homes are looked for under HOME, so it has to change before a test derives a
        // namespace. home_ lies beside the profile, not inside it, and is only named here, not
        // created.
        env_.set("HOME", profile_.string());
        home_ = root_.path() / "home";
    }

    // Runs before the fixture's members are destroyed, so HOME still names the test profile and
    // each recorded home leads to the same namespace as when its secret was stored.
    void TearDown() override {
        if (!secret_service_answers()) return;
        ScopedEnv env;
        env.set("KAVREL_DISABLE_KEYCHAIN", std::nullopt);
        // Tests often delete their secrets themselves or record a name more than once, so deleting
        // again is expected and the result is dropped.
        for (const auto& [home, name] : stored_) (void)delete_secret(home, name);
    }

    // Records the name before writing, so that a store that fails halfway or a later failed
    // assertion still gets cleaned up. On success the result names the place used: "keychain" or
    // "local_env".
    Result<std::string> store(const fs::path& home, const std::string& name,
                              const std::string& value) {
        stored_.emplace_back(home, name);
        return store_secret(home, name, value);
    }

    // Asks the keyring alone, without the local.env fallback, so a test can tell which of the two
    // copies it sees. Gives nullopt when the entry is absent or the keyring is switched off.
    std::optional<std::string> keychain_value(const fs::path& home, const std::string& name) {
        return read_keychain_secret(credential_namespace(home), name);
    }

    // Members are destroyed in reverse order, so root_, declared first, outlives env_ and the
    // paths that point into it.
    TempDir root_;
    fs::path profile_;
    fs::path home_;
    ScopedEnv env_;
    std::vector<std::pair<fs::path, std::string>> stored_;
};

// Names and values are trimmed at both ends before they are stored: " OPENAI_API_KEY " is found
// again as "OPENAI_API_KEY", and "  sk-live-1 \n" reads back as "sk-live-1".
TEST_F(KeychainTest, RoundTripThroughTheKeyring) {
    auto stored = store(home_, " OPENAI_API_KEY ", "  sk-live-1 \n");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, "keychain");
    EXPECT_EQ(keychain_value(home_, "OPENAI_API_KEY"), "sk-live-1");
    EXPECT_EQ(read_text_if_any(home_ / "local.env"), std::nullopt) << "no plain copy is written";
    EXPECT_EQ(secret_status(home_, "OPENAI_API_KEY"),
              (SecretStatus{"OPENAI_API_KEY", true, "keychain"}));

    const auto collected = collect_provider_secrets(home_, {"OPENAI_API_KEY"});
    ASSERT_EQ(collected.count("OPENAI_API_KEY"), 1u);
    EXPECT_EQ(collected.at("OPENAI_API_KEY"), "sk-live-1");

    ASSERT_TRUE(delete_secret(home_, "OPENAI_API_KEY").ok());
    EXPECT_EQ(keychain_value(home_, "OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(secret_status(home_, "OPENAI_API_KEY"),
              (SecretStatus{"OPENAI_API_KEY", false, "none"}));
}

TEST_F(KeychainTest, ValuesComeBackExactly) {
    struct Case {
        const char* why;
        std::string value;
        std::string expected;
    };
    // Only the ends of a value are trimmed, so an inner line break survives, although local.env
    // would refuse it. Quotes, "=" and "#" would matter in an env file but must mean nothing here.
    // The large value is 65536 bytes.
    const std::vector<Case> cases = {
        {"line break inside", "line one\nline two", "line one\nline two"},
        {"not ASCII", "cl\u00e9-\U0001f511", "cl\u00e9-\U0001f511"},
        {"quotes are kept", "\"quoted\"", "\"quoted\""},
        {"equals and hash", "a=b#c", "a=b#c"},
        {"large", std::string(64 * 1024, 'x'), std::string(64 * 1024, 'x')},
    };
    // The name stays the same in each round, so from the second round on the store also has to
    // replace a value of another length and content.
    for (const auto& c : cases) {
        auto stored = store(home_, "VALUE_KEY", c.value);
        ASSERT_TRUE(stored.ok()) << c.why << ": " << stored.error();
        EXPECT_EQ(*stored, "keychain") << c.why;
        EXPECT_EQ(keychain_value(home_, "VALUE_KEY"), c.expected) << c.why;
    }
}

TEST_F(KeychainTest, StoringAgainReplacesTheOneCredential) {
    ASSERT_TRUE(store(home_, "REPLACED_KEY", "first").ok());
    ASSERT_TRUE(store(home_, "REPLACED_KEY", "second").ok());
    EXPECT_EQ(keychain_value(home_, "REPLACED_KEY"), "second");
    // One delete leaves nothing behind, so no second item was made.
    ASSERT_TRUE(delete_secret(home_, "REPLACED_KEY").ok());
    EXPECT_EQ(keychain_value(home_, "REPLACED_KEY"), std::nullopt);
}

TEST_F(KeychainTest, StoringRemovesAnOlderPlainCopy) {
    // Only the line of the stored name may go; the comment and OTHER=1 must stay byte for byte. A
    // leftover MOVED_KEY=old would keep a secret in plain text and come back as its value whenever
    // the keyring is off.
    write_text(home_ / "local.env", "# keep me\nOTHER=1\nMOVED_KEY=old\n");
    auto stored = store(home_, "MOVED_KEY", "new");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, "keychain");
    EXPECT_EQ(read_text_if_any(home_ / "local.env"), "# keep me\nOTHER=1\n");
}

TEST_F(KeychainTest, KeyringValueWinsOverLocalEnv) {
    ASSERT_TRUE(store(home_, "BOTH_KEY", "from-keyring").ok());
    // The file is written after the store call, because storing into the keyring would have
    // removed the BOTH_KEY line and left nothing to compete.
    write_text(home_ / "local.env", "BOTH_KEY=from-file\nPLAIN=1\n");

    EXPECT_EQ(secret_status(home_, "BOTH_KEY"), (SecretStatus{"BOTH_KEY", true, "keychain"}));
    // PLAIN comes back although it was not asked for, since entries of local.env are included,
    // while "bad-name" adds no entry and does not make the call fail.
    const auto collected = collect_provider_secrets(home_, {"BOTH_KEY", "bad-name"});
    // Copied into an ordered map so that one comparison covers the whole result; an unexpected
    // extra entry fails it as well.
    const std::map<std::string, std::string> sorted(collected.begin(), collected.end());
    const std::map<std::string, std::string> expected = {{"BOTH_KEY", "from-keyring"},
                                                         {"PLAIN", "1"}};
    EXPECT_EQ(sorted, expected);

    // Deleting removes both copies.
    ASSERT_TRUE(delete_secret(home_, "BOTH_KEY").ok());
    EXPECT_EQ(secret_status(home_, "BOTH_KEY"), (SecretStatus{"BOTH_KEY", false, "none"}));
    EXPECT_EQ(read_text_if_any(home_ / "local.env"), "PLAIN=1\n");
}

TEST_F(KeychainTest, HomesWithOtherNamespacesDoNotSeeEachOther) {
    const fs::path other = root_.path() / "other-home";
    // Precondition for the rest of the test: with equal namespaces both homes would share one
    // credential and the checks below would say nothing about separation.
    ASSERT_NE(credential_namespace(home_), credential_namespace(other));

    ASSERT_TRUE(store(home_, "SHARED_NAME", "value-a").ok());
    // The name exists in the keyring by now, but under the first home's namespace, so the other
    // home must neither report nor collect it.
    EXPECT_EQ(secret_status(other, "SHARED_NAME"), (SecretStatus{"SHARED_NAME", false, "none"}));
    EXPECT_EQ(collect_provider_secrets(other, {"SHARED_NAME"}).count("SHARED_NAME"), 0u);

    ASSERT_TRUE(store(other, "SHARED_NAME", "value-b").ok());
    EXPECT_EQ(keychain_value(home_, "SHARED_NAME"), "value-a");
    EXPECT_EQ(keychain_value(other, "SHARED_NAME"), "value-b");

    // Deleting through one home must leave the entry of the same name in the other namespace
    // alone.
    ASSERT_TRUE(delete_secret(home_, "SHARED_NAME").ok());
    EXPECT_EQ(keychain_value(home_, "SHARED_NAME"), std::nullopt);
    EXPECT_EQ(keychain_value(other, "SHARED_NAME"), "value-b");
}

TEST_F(KeychainTest, DefaultAndLegacyHomesShareTheirSecrets) {
    // Both folders sit directly under the HOME set by SetUp, which makes them default homes that
    // map to one namespace, unlike "elsewhere" below.
    const fs::path current = profile_ / ".kavrel";
    const fs::path legacy = profile_ / ".tolv-python";
    fs::create_directories(current);
    fs::create_directories(legacy);
    // The process id keeps the name apart from that of another test process using the same
    // keyring, since default homes do not get a namespace of their own.
    const std::string name = "KAVREL_TEST_DEFAULT_" + std::to_string(::getpid());

    ASSERT_TRUE(store(current, name, "shared").ok());
    EXPECT_EQ(secret_status(legacy, name), (SecretStatus{name, true, "keychain"}));
    EXPECT_EQ(secret_status(root_.path() / "elsewhere", name), (SecretStatus{name, false, "none"}));
}

TEST_F(KeychainTest, SwitchIsReadAtEveryCall) {
    ASSERT_TRUE(store(home_, "SWITCHED_KEY", "in-keyring").ok());
    {
        ScopedEnv env;
        // The inner ScopedEnv puts the variable back at the end of the block, so the same process
        // sees the keyring on, off and on again; a setting cached at first use would fail here.
        env.set("KAVREL_DISABLE_KEYCHAIN", "yes");
        EXPECT_EQ(keychain_value(home_, "SWITCHED_KEY"), std::nullopt);
        EXPECT_EQ(secret_status(home_, "SWITCHED_KEY"),
                  (SecretStatus{"SWITCHED_KEY", false, "none"}));

        // Calls store_secret directly, as the name was already recorded by the first store and
        // TearDown will delete it.
        auto stored = store_secret(home_, "SWITCHED_KEY", "in-file");
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_EQ(*stored, "local_env");
        EXPECT_EQ(read_text_if_any(home_ / "local.env"), "SWITCHED_KEY=in-file\n");

        // With the store off, a line break cannot go to local.env.
        auto refused = store_secret(home_, "SWITCHED_KEY", "two\nlines");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "secret value must not contain newlines or control characters");
    }
    // The file still holds "in-file", yet the status names the keyring and its old value is
    // intact: writing with the switch on neither changed nor deleted the keyring entry.
    EXPECT_EQ(secret_status(home_, "SWITCHED_KEY"),
              (SecretStatus{"SWITCHED_KEY", true, "keychain"}));
    EXPECT_EQ(keychain_value(home_, "SWITCHED_KEY"), "in-keyring");
}

// The daemon runs store work on several threads of its blocking pool at once.
TEST_F(KeychainTest, ThreadsUseTheStoreAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> names;
    for (int i = 0; i < kThreads; ++i) {
        names.push_back("THREAD_KEY_" + std::to_string(i));
        // Recorded here, before a thread starts, because stored_ has no lock; the threads
        // therefore call store_secret and not store(), which would append to it concurrently.
        stored_.emplace_back(home_, names.back());
    }
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop goes on changing its variable while the
        // thread runs.
        threads.emplace_back([&, i] {
            auto stored = store_secret(home_, names[i], "value-" + std::to_string(i));
            // Failures are carried as text and compared after the join, so "keychain" with nothing
            // appended means both the write and the read back succeeded.
            results[i] = stored.ok() ? *stored : stored.error();
            if (keychain_value(home_, names[i]) != "value-" + std::to_string(i)) {
                results[i] += " but read back wrong";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], "keychain") << names[i];
}

TEST_F(KeychainTest, CredentialBytesAndTheirText) {
    struct Case {
        const char* why;
        std::string bytes;
        std::optional<std::string> text;
    };
    // The credential calls keep raw bytes, while the secret call turns bad UTF-8 into U+FFFD: one
    // for each of the stray bytes ff and fe, but a single one for the cut-off sequence f0 9f 94,
    // with the "x" after it kept. The literals are split before "abc" because a hex escape would
    // otherwise swallow those letters as digits.
    const std::vector<Case> cases = {
        {"plain", "abc", "abc"},
        {"two stray bytes",
         "\xff\xfe"
         "abc",
         "\ufffd\ufffd"
         "abc"},
        {"truncated sequence", "\xf0\x9f\x94x", "\ufffdx"},
    };
    const std::string ns = credential_namespace(home_);
    // A credential's target is the namespace, a slash and the name; it must match what
    // read_keychain_secret looks up, or the text check would find nothing.
    const std::string target = ns + "/RAW_KEY";
    stored_.emplace_back(home_, "RAW_KEY");
    for (const auto& c : cases) {
        ASSERT_TRUE(write_credential(target, "RAW_KEY", c.bytes).ok()) << c.why;
        EXPECT_EQ(read_credential(target), c.bytes) << c.why;
        EXPECT_EQ(read_keychain_secret(ns, "RAW_KEY"), c.text) << c.why;
    }
    ASSERT_TRUE(delete_credential(target).ok());
    EXPECT_EQ(read_credential(target), std::nullopt);
    EXPECT_TRUE(delete_credential(target).ok()) << "a missing credential is no error";
}

// ---------------------------------------------------------------------------------------
// No store answers: each case runs this test again in a child process whose session bus is
// missing, dead, silent or goes away, and the child checks the local.env fallback.

constexpr const char* kChildVariable = "KAVREL_SECRETS_CHILD";
// The command line carries only the test filter, so the home folder and the bus's process id reach
// the child through variables.
constexpr const char* kChildHomeVariable = "KAVREL_SECRETS_CHILD_HOME";
constexpr const char* kChildBusPidVariable = "KAVREL_SECRETS_CHILD_BUS_PID";

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts `argv` with this process's environment changed by `changes`; standard input from
// `input`, standard output and error to `output`. Gives the pid, or -1.
pid_t spawn(std::vector<std::string> argv, const EnvChanges& changes, const fs::path& input,
            const fs::path& output) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Inherited entries that are about to change are left out first, so a name cannot appear
        // twice. With {"DISPLAY", nullopt} the old DISPLAY entry is dropped here and none is added
        // below, which unsets it.
        if (!changes.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env_text.push_back(name + "=" + *value);
    }
    // Pointers are taken only once env_text is complete, because growing the vector would move its
    // strings and leave them dangling. Both pointer arrays must end in a null pointer.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in the order they were added, so descriptor 1 must already be the output
    // file when it is duplicated onto 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. The "p" form searches PATH for bare names
    // such as dbus-daemon and takes a name with a slash as it is.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Blocks until the process ends and reaps it, starting over when a signal interrupts the wait. The
// result is the raw wait status, to be read with WIFEXITED and its relatives.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct ChildExit {
    int status = 0;
    std::string output;
};

ChildExit run_current_test_in_child(const EnvChanges& changes, const fs::path& output) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Must be called inside a running test. The names include the parameter parts, as in
    // "Buses/NoStoreTest.SecretsFallBackToLocalEnv/dead_socket", so the filter picks exactly one
    // case.
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const pid_t pid =
        spawn({fs::read_symlink("/proc/self/exe").string(), filter}, changes, "/dev/null", output);
    // A status of -1 does not count as a normal exit under WIFEXITED, so the caller's first
    // assertion fails and prints this text.
    if (pid < 0) return {-1, "could not start the child"};
    const int status = wait_for(pid);
    return {status, read_text_if_any(output).value_or("")};
}

// A Unix socket that takes connections into its backlog and never says a word.
class SilentListener {
  public:
    // Nothing ever calls accept: the kernel completes a client's connect from the backlog, and the
    // client then waits for a reply until its own deadline. The object has to live as long as the
    // child runs, since its destructor closes the socket.
    explicit SilentListener(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 64) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// A session bus of our own that starts no services, with a throwaway keyring on it; the
// child stops the bus halfway.
class PrivateBusWithKeyring {
  public:
    explicit PrivateBusWithKeyring(const fs::path& dir) : dir_(dir), socket_(dir / "bus") {
        write_text(dir / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC"
                   " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path=" +
                       socket_.string() +
                       "</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n"
                       "    <allow own=\"*\"/>\n"
                       "  </policy>\n"
                       "</busconfig>\n");
        // With --nofork the spawned process is the daemon itself, so its pid can be polled, killed
        // and waited for.
        bus_pid_ =
            spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"}, {},
                  "/dev/null", dir / "bus.log");
        // Ready once its socket exists; give up when the daemon ends first.
        while (bus_pid_ > 0 && !fs::exists(socket_)) {
            int status = 0;
            // WNOHANG gives 0 while the daemon still runs. Getting its pid back means it has ended
            // and been reaped, so the field is reset to keep the destructor from signalling a pid
            // that may by then belong to another process.
            if (::waitpid(bus_pid_, &status, WNOHANG) == bus_pid_) {
                bus_pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (bus_pid_ < 0) return;
        fs::create_directories(dir / "keyring-data");
        fs::create_directories(dir / "keyring-run");
        write_text(dir / "password", "throwaway");
        // --unlock reads the password from standard input, which is why the password file is
        // passed as input. Its own data and runtime folders keep it away from the user's real
        // keyring.
        keyring_pid_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  {{"DBUS_SESSION_BUS_ADDRESS", address()},
                   {"XDG_DATA_HOME", (dir / "keyring-data").string()},
                   {"XDG_RUNTIME_DIR", (dir / "keyring-run").string()}},
                  dir / "password", dir / "keyring.log");
    }
    ~PrivateBusWithKeyring() {
        // The keyring goes before the bus it is connected to. If the child has already killed the
        // bus, its pid is still reserved until this process waits for it, so the second kill does
        // no harm.
        for (pid_t pid : {keyring_pid_, bus_pid_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            wait_for(pid);
        }
    }
    // Says only that both processes were started; the keyring may not have claimed its bus name
    // yet, so the child calls wait_for_keyring first.
    bool ok() const { return bus_pid_ > 0 && keyring_pid_ > 0; }
    pid_t bus_pid() const { return bus_pid_; }
    std::string address() const { return "unix:path=" + socket_.string(); }

  private:
    fs::path dir_;
    fs::path socket_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

enum class Bus { unset, dead_socket, silent, goes_away };

struct NoStoreCase {
    const char* name;
    Bus bus;
};

// Does not use KeychainTest's setup, so these cases run whether or not a Secret Service answers on
// the real session bus.
class NoStoreTest : public ::testing::TestWithParam<NoStoreCase> {};

// The keyring on a private bus takes a moment to claim its name.
bool wait_for_keyring() {
    // Up to 400 tries with 25 ms between them, about 10 seconds of sleeping plus the time of the
    // calls. The probe entry is not deleted, as this keyring is thrown away.
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (write_credential("kavrel-test-probe/PROBE", "PROBE", "probe").ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// What the child checks: every operation falls back to local.env, and the process lives on.
void check_fallback_in_child(Bus bus) {
    // The parent must have set this variable; a path cannot be built from a null pointer.
    const fs::path home = std::getenv(kChildHomeVariable);
    // With the keyring switched off the fallback would work without a bus being tried, and the
    // cases would pass without testing anything.
    ASSERT_FALSE(keychain_disabled());

    if (bus == Bus::goes_away) {
        ASSERT_TRUE(wait_for_keyring()) << "the private keyring did not come up";
        auto kept = store_secret(home, "KEPT_KEY", "in-keyring");
        ASSERT_TRUE(kept.ok()) << kept.error();
        ASSERT_EQ(*kept, "keychain");
        // The bus ends under an open connection: the calls below meet it closed, and the
        // process must live on.
        ::kill(std::stoi(std::getenv(kChildBusPidVariable)), SIGKILL);
        // KEPT_KEY lives only in the keyring and was never copied to local.env, so once the bus is
        // gone it counts as not set rather than as an error.
        EXPECT_EQ(secret_status(home, "KEPT_KEY"), (SecretStatus{"KEPT_KEY", false, "none"}));
    }

    // The parent only names the home folder, so this call also has to create it. The value is
    // trimmed on the fallback path as well.
    auto stored = store_secret(home, "FALLBACK_KEY", " sk-fallback ");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, "local_env");
    EXPECT_EQ(read_text_if_any(home / "local.env"), "FALLBACK_KEY=sk-fallback\n");
    if (bus == Bus::silent) return;  // every further call would only wait out its deadline

    EXPECT_EQ(secret_status(home, "FALLBACK_KEY"),
              (SecretStatus{"FALLBACK_KEY", true, "local_env"}));
    const auto collected = collect_provider_secrets(home, {"FALLBACK_KEY"});
    ASSERT_EQ(collected.count("FALLBACK_KEY"), 1u);
    EXPECT_EQ(collected.at("FALLBACK_KEY"), "sk-fallback");

    // A second entry gives the delete below something to preserve: only the FALLBACK_KEY line may
    // disappear.
    auto second = store_secret(home, "SECOND_KEY", "two");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, "local_env");

    ASSERT_TRUE(delete_secret(home, "FALLBACK_KEY").ok());
    EXPECT_EQ(read_text_if_any(home / "local.env"), "SECOND_KEY=two\n");
}

TEST_P(NoStoreTest, SecretsFallBackToLocalEnv) {
    const NoStoreCase& c = GetParam();
    // Stops the recursion: the child runs this same test body, and without this branch it would
    // start a child of its own. A failed assertion in the helper only leaves the helper, but still
    // marks the test failed and gives a nonzero exit status.
    if (std::getenv(kChildVariable)) {
        check_fallback_in_child(c.bus);
        return;
    }

    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(runtime);
    EnvChanges changes = {
        {kChildVariable, "1"},
        {kChildHomeVariable, home.string()},
        {"KAVREL_DISABLE_KEYCHAIN", std::nullopt},
        {"HOME", (dir.path() / "profile").string()},
        // Without an address the bus library looks here, and would start a bus through X11.
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };

    // Declared outside the switch so that the socket or the daemons live until the end of the
    // test, past the child's run; they stay empty in the cases that need neither.
    std::optional<SilentListener> silent;
    std::optional<PrivateBusWithKeyring> bus;
    switch (c.bus) {
        case Bus::unset:
            changes["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
            break;
        case Bus::dead_socket:
            // Nothing creates this path, so connecting fails at once, unlike the silent case,
            // where connecting works and the answer is missing.
            changes["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "gone").string();
            break;
        case Bus::silent:
            silent.emplace(dir.path() / "silent");
            ASSERT_TRUE(silent->ok());
            changes["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "silent").string();
            break;
        case Bus::goes_away:
            bus.emplace(dir.path());
            ASSERT_TRUE(bus->ok()) << "dbus-daemon or gnome-keyring-daemon did not start";
            changes["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
            changes[kChildBusPidVariable] = std::to_string(bus->bus_pid());
            {
                // What GLib keeps of a connection whose bus died is freed only by a main loop
                // that never runs again; under the leak checker that is not the child's fault.
                const char* asan = std::getenv("ASAN_OPTIONS");
                // Options are joined with colons and this one goes last so that it overrides an
                // earlier setting: "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0", and
                // an unset or empty variable gives just "detect_leaks=0".
                changes["ASAN_OPTIONS"] =
                    (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
            }
            break;
    }

    const ChildExit child = run_current_test_in_child(changes, dir.path() / "child.log");
    // Checked before the exit code, which has a meaning only after a normal exit; a child killed
    // by a signal such as SIGPIPE is reported here with its output.
    ASSERT_TRUE(WIFEXITED(child.status))
        << "the child ended by signal " << WTERMSIG(child.status) << "\n"
        << child.output;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.output;
    // An exit status of 0 is not enough, since GoogleTest also returns it for a skipped test or a
    // filter that matches nothing; the output must show that one test really passed.
    EXPECT_EQ(child.output.find("[  SKIPPED ]"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// The case name becomes the last part of the test's name and so of the child's filter; it must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Buses, NoStoreTest,
                         ::testing::Values(NoStoreCase{"no_bus_address", Bus::unset},
                                           NoStoreCase{"dead_socket", Bus::dead_socket},
                                           NoStoreCase{"silent_bus", Bus::silent},
                                           NoStoreCase{"bus_goes_away", Bus::goes_away}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::secrets
