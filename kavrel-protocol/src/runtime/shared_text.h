#pragma once

// Bytes to send, either owned or shared: a text written once (a session event) goes into many
// connections' queues without a copy, kept alive by whatever owns it.
//
//   SharedText mine = std::string("{...}");                       // owned
//   SharedText event(shared_event, shared_event->notification);    // shared with its owner
//   std::string_view bytes = event.view();

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::runtime {

class SharedText {
  public:
    SharedText() = default;
    // Implicit, so that code producing plain strings pushes them as before.
    SharedText(std::string text) : own_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
    // `text` must lie in memory that `owner` keeps alive and unchanged.
    SharedText(std::shared_ptr<const void> owner, std::string_view text)
        : owner_(std::move(owner)), shared_(text) {}

    std::string_view view() const { return owner_ ? shared_ : std::string_view(own_); }
    std::size_t size() const { return view().size(); }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

    // The bytes from `pos` on, shared with the same owner; an owned text's are copied.
    SharedText substr(std::size_t pos) const {
        if (owner_) return SharedText(owner_, shared_.substr(pos));
        return SharedText(own_.substr(pos));
    }

  private:
    std::string own_;
    std::shared_ptr<const void> owner_;
    std::string_view shared_;
};

}  // namespace kavrel::runtime
