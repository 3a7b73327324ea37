#include "main/runtime.h"

#include <asio/error.hpp>
#include <system_error>

#include "support/quote.h"

namespace sweepio {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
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
