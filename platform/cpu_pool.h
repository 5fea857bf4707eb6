// Work that only computes (decoding an image, scoring it), run on the
// process's own threads, one per core, whichever scan asks: the scans of a
// service and the slots of each share the cores instead of each computing
// on threads of their own, and at most that many images are being worked
// on at any time.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace quillmer {

// Runs `work` on the pool, in the order asked; it must not wait for other
// work of the pool.
void post_to_cpu_pool(std::function<void()> work);

// Runs `f` on the pool and waits for its value (or what it throws).
template <class F>
std::invoke_result_t<F&> on_cpu_pool(F f) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  std::future<R> result = task->get_future();
  post_to_cpu_pool([task] { (*task)(); });
  return result.get();
}

}  // namespace quillmer
