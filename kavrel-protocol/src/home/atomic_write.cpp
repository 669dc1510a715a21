#include "home/atomic_write.h"

#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "home/home.h"
#include "platform/canonical_path.h"
#include "platform/process_id.h"
#include "platform/uuid.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxTemporaryNameAttempts = 65536;

std::atomic<testing::TemporaryFileObserver> g_observer{nullptr};

void notify_created(const fs::path& temporary) {
    if (auto observer = g_observer.load(std::memory_order_acquire)) observer(temporary);
}

Result<void> create_parent(const fs::path& parent) {
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The names only need to differ between writers, not to be unpredictable.
std::string random_temporary_name() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string name = ".kavrel-tmp-";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(engine)]);
    return name;
}

// Writes, flushes and moves an open temporary file over `target`; on failure the temporary
// file is gone and the target untouched.
Result<void> finish(platform::File& file, const fs::path& temporary, const fs::path& target,
                    std::string_view bytes, bool close_before_rename) {
    auto written = file.write_all(bytes);
    if (written) written = file.sync();
    if (written && close_before_rename) written = file.close();
    if (written) written = platform::replace_file(temporary, target);
    if (!written) {
        (void)file.close();
        platform::remove_file_quietly(temporary);
        return written;
    }
    (void)file.close();
    return {};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               platform::FileAccess access) {
    fs::path destination = target;
    if (platform::is_symlink_entry(target)) {
        // A dangling link cannot be resolved; it is then replaced by the file itself.
        if (auto resolved = platform::plain_canonical_path(target)) {
            destination = std::move(resolved).value();
        }
    }
    const fs::path parent = destination.parent_path();
    if (auto r = create_parent(parent); !r) return r;

    for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
        const fs::path temporary = parent / random_temporary_name();
        bool taken = false;
        auto file = platform::File::create_new(temporary, access, &taken);
        if (!file) {
            if (taken) continue;
            return fail(std::move(file).error());
        }
        notify_created(temporary);
        return finish(*file, temporary, destination, bytes, false);
    }
    return fail("too many temporary files exist");
}

Result<void> write_file_atomically(const fs::path& destination, std::string_view bytes) {
    if (!destination.has_relative_path()) return fail("destination has no parent");
    const fs::path parent = destination.parent_path();
    if (auto r = create_parent(parent); !r) return r;

    std::string name = destination.filename().string();
    if (name.empty() || !text::utf8::is_valid(name)) name = "daemon";
    auto uuid = platform::new_uuid_v7_text();
    if (!uuid) return fail(std::move(uuid).error());
    const fs::path temporary =
        parent /
        ("." + name + ".tmp-" + std::to_string(platform::current_process_id()) + "-" + *uuid);

    auto file = platform::File::create_new(temporary, platform::FileAccess::owner_only);
    if (!file) return fail(std::move(file).error());
    notify_created(temporary);
    return finish(*file, temporary, destination, bytes, true);
}

namespace testing {
void set_temporary_file_observer(TemporaryFileObserver observer) {
    g_observer.store(observer, std::memory_order_release);
}
}  // namespace testing

}  // namespace kavrel::home
