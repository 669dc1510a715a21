/*
 * Turns image files into Base64 prompt attachments, either from one path given as text or from the
 * files picked in the host's dialog. Both routes end in load_image_attachment, which applies the
 * extension and size rules. The single-path route fails outright on a bad file, while the dialog
 * route collects an error for each bad file and keeps the good ones. The dialog is awaited in a
 * coroutine whose frame holds the options and the result.
 */
#include "client_bridge/images.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "client_bridge/home_info.h"
#include "host/ui_task.h"
#include "json/record.h"
#include "platform/file.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace kavrel::wuvm::client_bridge {

namespace {

constexpr std::string_view kUnsupported =
    "unsupported image extension (expected png, jpg, jpeg, gif, or webp)";

std::optional<std::string_view> mime_type_for(const fs::path& path) {
    const std::string ext = path.filename().extension().native();
    // The extension includes its dot, so "photo" gives "" and "photo." gives ".", and both are
    // refused here. "Photo.JPG" gives ".JPG", then "jpg", then image/jpeg.
    if (ext.size() < 2 || !text::utf8::is_valid(ext)) return std::nullopt;
    const std::string lower = text::ascii_lower(std::string_view(ext).substr(1));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    return std::nullopt;
}

std::optional<std::string> valid_name(const fs::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || !text::utf8::is_valid(name)) return std::nullopt;
    return name;
}

struct ImagePickResult {
    std::vector<wire::PromptAttachment> attachments;
    std::vector<std::string> errors;
};

constexpr auto describe_json(json::Of<ImagePickResult>) {
    using R = ImagePickResult;
    return json::record<R>("ImagePickResult",                             //
                           json::member("attachments", &R::attachments),  //
                           json::member("errors", &R::errors));
}

// Waits for the host's open-file dialog without holding up the UI thread.
struct DialogWait {
    host::Host& host;
    host::FileDialogOptions options;
    std::optional<host::FileDialogResult> result;

    // Suspending is unconditional because the result exists only once the dialog's callback has
    // run.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        // Capturing `this` works because the awaiter is a local of the suspended coroutine and so
        // lives in its frame. The result must be stored before resuming, since await_resume reads
        // it at once. The options are moved out here, so one DialogWait serves one await.
        host.open_file_dialog(std::move(options), [this, h](host::FileDialogResult r) {
            result.emplace(std::move(r));
            h.resume();
        });
    }
    host::FileDialogResult await_resume() { return std::move(*result); }
};

host::FileDialogOptions image_dialog() {
    host::FileDialogOptions o;
    o.multiple = true;
    o.accept_label = "Attach";
    // These extensions mirror the ones mime_type_for accepts; a new format has to be added in both
    // places. Chosen files are still checked on loading.
    o.filters.push_back({"Images", {"png", "jpg", "jpeg", "gif", "webp"}});
    return o;
}

}  // namespace

fs::path expand_home_prefix(std::string_view path) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    // With neither variable set, the path comes back untouched, tilde included.
    if (home == nullptr) return fs::path(std::string(path));
    return home::expand_tilde(path, fs::path(home));
}

Result<wire::PromptAttachment> load_image_attachment(const fs::path& path) {
    // The extension is judged before the disk is touched, so an unsupported name gets that error
    // even when the file is missing.
    const auto mime = mime_type_for(path);
    if (!mime) return fail(std::string(kUnsupported));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(fmt::format("cannot stat image {}: {}", path_text(path),
                                std::error_code(errno, std::system_category()).message()));
    }
    // Checking before the read keeps an oversized file out of memory. The limit is inclusive:
    // 10485760 bytes pass and 10485761 do not.
    if (static_cast<std::uint64_t>(st.st_size) > kImageSizeLimit) {
        return fail("image attachment exceeds 10 MiB limit");
    }
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        return fail(
            fmt::format("cannot read image {}: {}", path_text(path), bytes.error().message()));
    }
    // The size is checked before reading, but the file may have grown meanwhile.
    if (bytes->size() > kImageSizeLimit) return fail("image attachment exceeds 10 MiB limit");
    // The limit counts raw bytes, not encoded ones: a file of exactly 10485760 bytes becomes
    // 13981016 Base64 characters.
    auto data = text::base64_encode(*bytes);
    if (!data) return fail("image attachment exceeds 10 MiB limit");
    wire::PromptAttachment a;
    a.kind = "image";
    a.mime_type = std::string(*mime);
    a.data = std::move(*data);
    // A file name that is not valid UTF-8 leaves the attachment unnamed and does not refuse it.
    a.name = valid_name(path);
    return a;
}

Result<std::string> read_image_file_base64(std::string_view path) {
    // Trimming comes first because the tilde has to be the first character to be expanded.
    auto a = load_image_attachment(expand_home_prefix(text::trim_white_space(path)));
    if (!a) return fail(std::move(a).error());
    return json::to_text(*a);
}

host::UiTask pick_image_files_task(host::Host& host) {
    DialogWait wait{host, image_dialog(), std::nullopt};
    host::FileDialogResult chosen = co_await wait;
    if (!chosen) {
        co_return fail(host::HostError{host::ErrorKind::error,
                                       fmt::format("file dialog unavailable: {}", chosen.error())});
    }
    ImagePickResult result;
    // When the dialog succeeds but holds no list, the task still resolves, with both arrays empty.
    if (*chosen) {
        for (const std::string& p : **chosen) {
            const fs::path path(p);
            auto a = load_image_attachment(path);
            if (a) {
                result.attachments.push_back(std::move(a).value());
            } else {
                // One bad file does not stop the rest: picking a good a.png and b.txt gives one
                // attachment and one error starting "b.txt: ". A name that is not valid UTF-8
                // falls back to the whole path with its bad bytes replaced.
                const std::string label = valid_name(path).value_or(path_text(path));
                result.errors.push_back(fmt::format("{}: {}", label, a.error()));
            }
        }
    }
    co_return host::Value(json::to_text(result));
}

}  // namespace kavrel::wuvm::client_bridge
