// The async run time: a pool for command tasks and a separate pool for blocking jobs.
//
// Each command task runs on its own strand of the task pool, so the concurrent parts of one
// task (the icon workers) interleave but never run at once. Blocking jobs go to the blocking
// pool through run_blocking; the awaiting task holds no thread meanwhile.
//
// The blocking pool grows with demand: every job gets a thread of its own for as long as it
// runs (an idle one, or a new one when none is idle), so a phone that never answers holds up
// only the call that talks to it, never a call to another phone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/expected.h"

namespace sweepio {

// Threads named "sweepio-block", started on demand and kept for later jobs; all are stopped
// and joined by the destructor (a job still blocked then keeps it waiting).
class BlockingPool {
 public:
  BlockingPool();
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // Called once before a job is queued, and release() once when it has ended: between the two
  // the job is sure of a thread.
  void reserve();
  void release();
  // Threads started so far.
  size_t threads();
  // Lets the threads end once queued work is done, and joins them.
  void join();

 private:
  void stop_and_join(bool drain);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
  size_t idle_ = 0;                   // guarded by mutex_: threads no job has reserved
};

class Runtime {
 public:
  explicit Runtime(unsigned task_threads);
  ~Runtime();  // stops and joins both pools
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool& tasks() { return tasks_; }
  BlockingPool& blocking() { return blocking_; }
  std::uint64_t next_job_id() { return ++job_ids_; }

  // Waits for queued work to end, then stops both pools.
  void join();

 private:
  asio::thread_pool tasks_;
  BlockingPool blocking_;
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
  BlockingPool* pool = &rt.blocking();
  pool->reserve();
  return asio::co_spawn(
      pool->executor(),
      [shared, id, pool]() -> asio::awaitable<R> {
        std::exception_ptr failure;
        try {
          R result = (*shared)();
          pool->release();
          co_return result;
        } catch (...) {
          failure = std::current_exception();
        }
        pool->release();
        co_return R(support::unexpected(panic_text(id, failure)));
      },
      asio::use_awaitable);
}

}  // namespace sweepio
