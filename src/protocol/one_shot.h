#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo {

// A completer that its owner completes at most once (a cancel signal, a user's verdict).
// Copies share one state. Awaiting yields the value; waiters and callbacks run
// synchronously, in registration order, inside complete().
template <typename T = std::monostate>
class OneShot {
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
        std::vector<std::function<void(const T &)>> callbacks;
    };

public:
    OneShot() : _state(std::make_shared<State>()) {}

    bool isCompleted() const { return _state->value.has_value(); }

    // Returns false, and changes nothing, when already completed.
    bool complete(T value = T{}) {
        if (_state->value) return false;
        _state->value.emplace(std::move(value));
        auto state = _state; // keep alive while callbacks run
        auto callbacks = std::exchange(state->callbacks, {});
        auto waiters = std::exchange(state->waiters, {});
        for (auto &cb : callbacks) cb(*state->value);
        for (auto h : waiters) h.resume();
        return true;
    }

    const T &value() const { return *_state->value; }

    // Runs at once when already completed.
    void onComplete(std::function<void(const T &)> callback) const {
        if (_state->value) {
            callback(*_state->value);
        } else {
            _state->callbacks.push_back(std::move(callback));
        }
    }

    struct Awaiter {
        // A constructor, not an aggregate: GCC 12 destroys aggregate temporaries of a co_await twice.
        explicit Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const { return *state->value; }
    };
    Awaiter operator co_await() const { return Awaiter(_state); }

private:
    std::shared_ptr<State> _state;
};

} // namespace zuvo
