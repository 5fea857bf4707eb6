// Work that only computes (decoding an image, scoring it), run on the
// process's own threads, one per core, whichever scan asks: the scans of a
// service and the slots of each share the cores instead of each computing
// on threads of their own, and at most that many images are being worked
// on at any time.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/mutex.h"

namespace quillmer {

// Runs `work` on the pool, in the order asked; it must not wait for other
// work of the pool.
void post_to_cpu_pool(std::function<void()> work);

// Runs `f` on the pool and waits for its value (or what it throws). The
// value or failure travels through the caller's own slot, handed over under
// its lock: the pool keeps nothing of it once the caller wakes.
template <class F>
std::invoke_result_t<F&> on_cpu_pool(F f) {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<R> value GUARDED_BY(mu);
    std::exception_ptr failure GUARDED_BY(mu);
  } slot;
  post_to_cpu_pool([&f, &slot] {
    std::optional<R> value;
    std::exception_ptr failure;
    try {
      value.emplace(f());
    } catch (...) {
      failure = std::current_exception();
    }
    MutexLock lock(slot.mu);
    slot.value = std::move(value);
    slot.failure = std::move(failure);
    slot.done = true;
    // Under the lock: the slot lives on the caller's stack, gone as soon
    // as the caller sees `done`.
    slot.cv.notify_all();
  });
  MutexLock lock(slot.mu);
  while (!slot.done) slot.cv.wait(slot.mu);
  if (slot.failure) std::rethrow_exception(slot.failure);
  return std::move(*slot.value);
}

}  // namespace quillmer
