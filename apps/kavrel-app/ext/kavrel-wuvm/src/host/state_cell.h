#pragma once

// The native state of one class instance, behind run-time borrow checks: any number of shared
// borrows or one exclusive borrow, and a disposed mark once the state is released. Members
// keep a reference to the cell and borrow the state for one operation at a time.
//
//   auto bridge = receiver<DaemonBridgeState>(call, kDaemonBridgeClass);  // the cell of `this`
//   auto state = (*bridge)->borrow_mut();   // "DaemonBridge used re-entrantly" when borrowed
//   (*state)->seq += 1;

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>

#include "host/args.h"
#include "host/descriptors.h"
#include "host/host.h"

namespace kavrel::wuvm::host {

template <class T>
class StateCell final : public NativeState {
  public:
    StateCell(std::string_view class_name, T state)
        : class_name_(class_name), state_(std::move(state)) {}

    class Shared {
      public:
        explicit Shared(StateCell& c) : c_(&c) { ++c_->shared_; }
        Shared(Shared&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Shared(const Shared&) = delete;
        ~Shared() {
            if (c_ != nullptr) --c_->shared_;
        }
        const T& operator*() const { return *c_->state_; }
        const T* operator->() const { return &*c_->state_; }

      private:
        StateCell* c_;
    };

    class Exclusive {
      public:
        explicit Exclusive(StateCell& c) : c_(&c) { c_->exclusive_ = true; }
        Exclusive(Exclusive&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Exclusive(const Exclusive&) = delete;
        ~Exclusive() {
            if (c_ != nullptr) c_->exclusive_ = false;
        }
        T& operator*() const { return *c_->state_; }
        T* operator->() const { return &*c_->state_; }

      private:
        StateCell* c_;
    };

    HostResult<Shared> borrow() {
        if (!state_) return fail(disposed_error());
        if (exclusive_) return fail(reentrant_error());
        return Shared(*this);
    }

    HostResult<Exclusive> borrow_mut() {
        if (!state_) return fail(disposed_error());
        if (exclusive_ || shared_ > 0) return fail(reentrant_error());
        return Exclusive(*this);
    }

    bool disposed() const { return !state_; }

    HostResult<void> dispose() override {
        if (exclusive_ || shared_ > 0) return fail(reentrant_error());
        state_.reset();
        return {};
    }

  private:
    HostError disposed_error() const {
        return type_error(fmt::format("{} is disposed", class_name_));
    }
    HostError reentrant_error() const {
        return type_error(fmt::format("{} used re-entrantly", class_name_));
    }

    std::string_view class_name_;
    std::optional<T> state_;
    int shared_ = 0;
    bool exclusive_ = false;
};

// The cell behind `this` when it is an instance of `cls` holding a T, else the
// illegal-invocation error naming the member and the class.
template <class T>
HostResult<std::shared_ptr<StateCell<T>>> receiver(CallContext& call, const ClassDescriptor& cls) {
    auto state = std::dynamic_pointer_cast<StateCell<T>>(call.this_state(cls));
    if (!state) return fail(illegal_invocation(call.context(), cls.name));
    return state;
}

}  // namespace kavrel::wuvm::host
