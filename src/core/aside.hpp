// Work done on a thread of its own while its owner goes on, and its result
// taken when the owner needs it. Where no thread can be had, the work is done
// at once. Only std::thread: the futures of the standard library would add
// start-up work to every run of the program, the hook's included.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

}  // namespace aside
