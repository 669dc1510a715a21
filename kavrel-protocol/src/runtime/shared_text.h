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

// Every connection's queue holds copies of its items: a text is its owner and a view, small to
// move and to copy. An owned text lives in an owner of its own.
class SharedText {
  public:
    SharedText() = default;
    // Implicit, so that code producing plain strings pushes them as before.
    SharedText(std::string text) {  // NOLINT(google-explicit-constructor)
        if (text.empty()) return;
        auto owned = std::make_shared<const std::string>(std::move(text));
        view_ = *owned;
        owner_ = std::move(owned);
    }
    // `text` must lie in memory that `owner` keeps alive and unchanged (static storage for no
    // owner).
    SharedText(std::shared_ptr<const void> owner, std::string_view text)
        : owner_(std::move(owner)), view_(text) {}

    std::string_view view() const { return view_; }
    std::size_t size() const { return view_.size(); }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

    // The bytes from `pos` on, shared with the same owner.
    SharedText substr(std::size_t pos) const { return SharedText(owner_, view_.substr(pos)); }

  private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

}  // namespace kavrel::runtime
