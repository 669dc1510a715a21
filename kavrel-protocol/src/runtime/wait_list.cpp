#include "runtime/wait_list.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace kavrel::runtime::detail {

namespace {

// Installed in the wait's cancellation slot. It may run after the wake already took the handler
// (the slot is cleared only when the coroutine resumes), so it looks the waiter up again.
struct CancelWait {
    SpinningMutex* mutex;
    WaitList* list;
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        std::shared_ptr<Waiter> w = waiter.lock();
        if (!w) return;
        {
            std::lock_guard lock(*mutex);
            list->remove(w.get());
        }
        if (Parked p = w->take()) p.complete(asio::error::operation_aborted);
    }
};

}  // namespace

void Parked::complete(boost::system::error_code ec) {
    asio::any_io_executor ex = std::move(executor);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

Waiter::~Waiter() {
    // Only reached with a handler when the owner died with coroutines still parked on it.
    if (parked_ && registry_) registry_->remove(this);
}

Parked Waiter::take() {
    Parked p;
    {
        std::lock_guard lock(mutex_);
        p = std::move(parked_);
    }
    if (p && registry_) registry_->remove(this);
    return p;
}

Wakeups::~Wakeups() {
    for (Parked& p : woken_) p.complete({});
}

void WaitList::wake_all(Wakeups& out) {
    // Every send wakes; an empty deque still allocates, so skip it when nobody waits.
    if (waiters_.empty()) return;
    std::deque<std::shared_ptr<Waiter>> woken;
    woken.swap(waiters_);
    for (auto& w : woken) {
        if (Parked p = w->take()) out.add(std::move(p));
    }
}

bool WaitList::wake_one(Wakeups& out) {
    while (!waiters_.empty()) {
        std::shared_ptr<Waiter> w = std::move(waiters_.front());
        waiters_.pop_front();
        if (Parked p = w->take()) {
            out.add(std::move(p));
            return true;
        }
    }
    return false;
}

void WaitList::remove(const Waiter* waiter) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [waiter](const auto& w) { return w.get() == waiter; });
    if (it != waiters_.end()) waiters_.erase(it);
}

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

bool WaitRegistry::add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiters_.emplace(waiter.get(), waiter);
    return true;
}

void WaitRegistry::remove(const Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
}

void WaitRegistry::shutdown() {
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        parked.swap(waiters_);
    }
    // Destroying a handler destroys its coroutine frame, whose destructors may touch channels
    // and this registry again, so no lock is held here.
    for (auto& [key, weak] : parked) {
        if (std::shared_ptr<Waiter> w = weak.lock()) {
            Parked doomed = w->take();
        }
    }
}

void start_wait(Parked parked, WaitRegistry* registry, SpinningMutex& mutex, WaitList& list,
                const std::function<bool()>& ready) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(parked.handler);
    Parked at_once;
    Parked doomed;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex);
        if (ready()) {
            at_once = std::move(parked);
        } else {
            waiter = std::make_shared<Waiter>(std::move(parked), registry);
            if (!registry || registry->add(waiter)) {
                // Before the push, so no wake can resume the coroutine while the slot is set.
                if (slot.is_connected())
                    slot.emplace<CancelWait>(CancelWait{&mutex, &list, waiter});
                list.push(waiter);
            } else {
                doomed = waiter->take();
                waiter.reset();
            }
        }
    }
    if (at_once) at_once.complete({});
}

}  // namespace kavrel::runtime::detail
