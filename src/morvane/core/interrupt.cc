#include "morvane/core/interrupt.h"

#include <atomic>

namespace morvane::interrupt {

namespace {
// Threading contract: `installed` is written by the module entry (release), under the interpreter
// lock, and read by any thread that checks (acquire), so the check it points to is ready when
// found. The check itself runs only on a thread that holds the interpreter lock.
std::atomic<Check> installed{nullptr};
}  // namespace

void install(Check c) { installed.store(c, std::memory_order_release); }

void check() {
  if (Check c = installed.load(std::memory_order_acquire); c && !pool::on_worker()) c();
}

pool::StopToken stop_token() {
  return pool::StopToken([] {
    check();
    return false;
  });
}

}  // namespace morvane::interrupt
