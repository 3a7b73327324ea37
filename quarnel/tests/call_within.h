// A call that must return, run so that a hang fails its test instead of holding up the suite.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quarnel::testing {

// Runs `run` on a thread of its own: its result, or none when it has not returned after
// `limit`. A call that hangs then fails its test instead of holding up the whole suite; its
// thread is left behind with what it holds (share the phone with it through a shared_ptr) and
// ends with the process. Once it returns, the thread has let go of everything it held.
template <class F>
auto within(std::chrono::milliseconds limit, F run) -> std::optional<decltype(run())> {
  using T = decltype(run());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::thread([promise, run = std::function<T()>(std::move(run))]() mutable {
    T value = run();
    run = nullptr;
    promise->set_value(std::move(value));
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace quarnel::testing
