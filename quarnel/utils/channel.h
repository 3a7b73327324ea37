// Unbounded channels between threads. A receive on an empty channel whose senders are all
// gone reports "disconnected" (nullopt); a send to a channel whose receiver is gone fails
// (returns false). Nothing ever blocks a sender.
#pragma once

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
    std::deque<T> items;    // guarded by mutex
    int senders = 0;        // guarded by mutex
    bool receiver = true;   // guarded by mutex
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
    bool send(T item) const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(item));
      state_->ready.notify_one();
      return true;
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
    // Takes an item if one is there; nullopt when empty (or disconnected).
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->mutex);
      return pop_locked();
    }
    void reset() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        dropped.swap(state_->items);
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::optional<T> pop_locked() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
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
