#pragma once
// Stopping long work from outside. The binding layer installs a check that runs the interpreter's
// pending signal handlers; when one raises (KeyboardInterrupt for Ctrl-C), the check leaves that
// error pending on its thread and throws `Interrupted`, a plain C++ marker, and the binding layer
// raises the pending error once the call has unwound. So no exception that holds a Python object
// ever travels through C++ code (a parallel step may keep an exception on, or drop it from,
// another thread). Long loops on the calling thread call `interrupt::check` at points where
// unwinding leaves nothing half-changed. Without an installed check (the C++ tests, the
// benchmarks) it does nothing, and on the pool's workers it does nothing either.
//
// Loops that run millions of cheap steps call `Ticker::tick`, which runs the check only every
// `period` calls, so the check costs nothing measurable.

#include <cstdint>
#include <exception>

#include "morvane/core/pool.h"

namespace morvane::interrupt {

/// The exception that ends an operation whose pending signals asked it to end. It holds nothing:
/// the reason (the interpreter's error) stays pending on the thread that ran the check.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "the operation was interrupted"; }
};

/// Throws `Interrupted` when pending signals ask the current operation to end.
using Check = void (*)();

/// Installs (or, with nullptr, removes) the process's check.
void install(Check check);

/// Runs the installed check, if any, unless this thread is a worker of the pool.
void check();

/// A stop token for a parallel step whose poll runs the installed check on the calling thread:
/// what the check throws ends the step.
pool::StopToken stop_token();

/// Runs the check every `period` ticks; a tick may count several units of work.
class Ticker {
 public:
  explicit Ticker(uint32_t period) : period_(period) {}
  void tick(uint32_t units = 1) {
    count_ += units;
    if (count_ >= period_) {
      count_ = 0;
      check();
    }
  }

 private:
  uint32_t period_;
  uint64_t count_ = 0;
};

}  // namespace morvane::interrupt
