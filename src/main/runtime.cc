/*
 * Runs command tasks on a fixed asio pool and blocking jobs on BlockingPool, whose threads all run
 * one io_context; reserve and release bracket each job so that idle_ tells whether a free thread
 * exists.
 */
#include "main/runtime.h"

#include <pthread.h>

#include <asio/error.hpp>
#include <system_error>

#include "support/quote.h"

namespace sweepio {

// The work guard keeps run() from returning on an empty queue, so started threads wait for later
// jobs.
BlockingPool::BlockingPool() : work_(asio::make_work_guard(context_)) {}

BlockingPool::~BlockingPool() { stop_and_join(false); }

void BlockingPool::reserve() {
  std::lock_guard lock(mutex_);
  // A released thread is reused; otherwise the pool grows by one.
  if (idle_ > 0) {
    --idle_;
    return;
  }
  // The new thread is this job's; std::system_error (no thread to be had) reaches the caller.
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "sweepio-block");
    context_.run();
  });
}

void BlockingPool::release() {
  std::lock_guard lock(mutex_);
  ++idle_;
}

size_t BlockingPool::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::join() { stop_and_join(true); }

void BlockingPool::stop_and_join(bool drain) {
  // Dropping the guard lets run() return once the queue empties; stop() instead returns at once,
  // leaving queued jobs unrun.
  work_.reset();
  if (!drain) context_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

Runtime::Runtime(unsigned task_threads) : tasks_(task_threads) {}

// Tasks stop first; blocking_ is then destroyed as a member, stopped without draining.
Runtime::~Runtime() {
  tasks_.stop();
  tasks_.join();
}

void Runtime::join() {
  tasks_.join();
  blocking_.join();
}

std::string panic_text(std::uint64_t job_id, std::exception_ptr error) {
  std::string id = std::to_string(job_id);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return cancelled_text(job_id);
    return "task " + id + " panicked with message " + support::debug_quoted(e.what());
  } catch (const std::exception& e) {
    return "task " + id + " panicked with message " + support::debug_quoted(e.what());
  } catch (...) {
    return "task " + id + " panicked";
  }
}

std::string cancelled_text(std::uint64_t job_id) {
  return "task " + std::to_string(job_id) + " was cancelled";
}

}  // namespace sweepio
