// The async run time: a pool for command tasks and a separate pool for blocking jobs.
//
// Each command task runs on its own strand of the task pool, so the concurrent parts of one
// task (the icon workers) interleave but never run at once. Blocking jobs go to the blocking
// pool through run_blocking; the awaiting task holds no thread meanwhile.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "support/expected.h"

namespace sweepio {

class Runtime {
 public:
  Runtime(unsigned task_threads, unsigned blocking_threads);
  ~Runtime();  // stops and joins both pools
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool& tasks() { return tasks_; }
  asio::thread_pool& blocking() { return blocking_; }
  std::uint64_t next_job_id() { return ++job_ids_; }

  // Waits for queued work to end, then stops both pools.
  void join();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  std::atomic<std::uint64_t> job_ids_{0};
};

// The run time's words for a job that did not end normally.
std::string panic_text(std::uint64_t job_id, std::exception_ptr error);
std::string cancelled_text(std::uint64_t job_id);

// Runs job() (which gives support::expected<T, std::string>) on the blocking pool and gives its
// result to the awaiting task, or the run time's panic text when the job threw.
//
// Deliberately not a coroutine itself: g++ 12 destroys a by-value lambda parameter of a
// coroutine twice, so the job is moved into shared ownership here instead.
template <class Job>
auto run_blocking(Runtime& rt, Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  auto shared = std::make_shared<Job>(std::move(job));
  std::uint64_t id = rt.next_job_id();
  return asio::co_spawn(
      rt.blocking(),
      [shared, id]() -> asio::awaitable<R> {
        std::exception_ptr failure;
        try {
          co_return (*shared)();
        } catch (...) {
          failure = std::current_exception();
        }
        co_return R(support::unexpected(panic_text(id, failure)));
      },
      asio::use_awaitable);
}

}  // namespace sweepio
