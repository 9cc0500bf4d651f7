// Work done on a thread of its own while its owner goes on, and its result
// taken when the owner needs it; and many like pieces of work shared out
// among a few threads. Where no thread can be had, the work is done at once.
// Only std::thread: the futures of the standard library would add start-up
// work to every run of the program, the hook's included.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace aside {

/// The result of `work`, done aside. Stays where it is made: its thread
/// writes into it.
template <class T>
class Work {
 public:
  /// Starts `work` (a callable giving a T) on a thread of its own, or does
  /// it now when no thread can be had.
  template <class F>
  explicit Work(F work) {
    try {
      thread_ = std::thread([this, work = std::move(work)]() mutable { run(work); });
    } catch (const std::system_error&) {
      run(work);
    }
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { wait(); }

  /// Waits for the work: its result, or what it threw thrown again.
  T take() {
    wait();
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  // Everything the work throws is kept for take: nothing leaves the thread.
  template <class F>
  void run(F& work) {
    try {
      value_.emplace(work());
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<T> value_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the rest is made
};

/// Calls `work(i)` for every i below `count`, shared out among this thread
/// and up to `helpers` more (fewer on a machine of fewer cores, or when no
/// thread can be had). Throws what the first failing call threw, once every
/// thread is done.
inline void share_out(std::size_t count, unsigned helpers,
                      const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed;
  std::exception_ptr error;
  auto run = [&] {
    // Nothing leaves a thread: the first error is kept for the caller.
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      std::lock_guard lock(failed);
      if (!error) error = std::current_exception();
      next = count;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < std::min(helpers, cores - 1) && k + 1 < count; ++k) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads, or this one alone
    }
  }
  run();
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace aside
