// Unbounded channels between threads. A receive on an empty channel whose senders are all
// gone reports "disconnected" (nullopt); a send to a channel whose receiver is gone fails
// (returns false). Nothing ever blocks a sender; a sender that must bound what it queues
// marks items as counted and looks at how many of them wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarnel {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<T, bool>> items;  // item, counted; guarded by mutex
    size_t counted = 0;                    // counted items waiting; guarded by mutex
    int senders = 0;                       // guarded by mutex
    bool receiver = true;                  // guarded by mutex
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone; the item is then dropped.
    bool send(T item, bool counted = false) const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.emplace_back(std::move(item), counted);
      state_->counted += counted;
      state_->ready.notify_one();
      return true;
    }
    // Items sent as counted that the receiver has not taken yet.
    size_t counted_waiting() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->counted;
    }
    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { reset(); }

    // Waits for an item; nullopt once the channel is empty and every sender is gone.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return pop_locked();
    }
    // Waits at most `limit` for an item; nullopt when none came in time (`timed_out` set) or
    // the channel is disconnected.
    std::optional<T> recv_for(std::chrono::milliseconds limit, bool& timed_out) {
      std::unique_lock lock(state_->mutex);
      timed_out = !state_->ready.wait_for(
          lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; });
      return pop_locked();
    }
    // Takes an item if one is there; nullopt when empty (or disconnected).
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      return pop_locked();
    }
    // One more sender into this channel (an empty one once reset). While it lives, the
    // channel never reports "disconnected".
    Sender sender() const { return state_ ? Sender(state_) : Sender(); }
    void reset() {
      if (!state_) return;
      std::deque<std::pair<T, bool>> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        dropped.swap(state_->items);
        state_->counted = 0;
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::optional<T> pop_locked() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front().first);
      state_->counted -= state_->items.front().second;
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quarnel
