#pragma once
// A step run when a scope ends, by a return or by an exception: the restore of what a block set
// for its own time, written once beside the change instead of on every way out.

#include <exception>
#include <utility>

// Runs the step when the guard goes. A scope that ends normally passes a failure of the step on
// to its caller; a scope left by an exception keeps that exception, the one the caller is to see,
// and drops a failure of the step (a second exception on its way out would end the process).
// Thread: the guard's owner only.
template <typename Step>
class ScopeGuard {
 public:
  explicit ScopeGuard(Step step) : step_(std::move(step)), exceptions_(std::uncaught_exceptions()) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  ~ScopeGuard() noexcept(false) {
    if (std::uncaught_exceptions() == exceptions_) {
      step_();
      return;
    }
    try {
      step_();
    } catch (...) {
      // The exception that is leaving the scope is the one to report.
    }
  }

 private:
  Step step_;
  int exceptions_;  // in flight when the guard was made; more at its end means an unwind
};
