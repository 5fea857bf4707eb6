// The process's pool for computing: many threads hand it work at once and
// each gets back its own value or its own failure, while no more pieces of
// work run at a time than there are cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_pool.h"

namespace quillmer {
namespace {

TEST(CpuPoolConcurrency, EachCallerGetsItsOwnOutcomeAndTheCoresBoundTheWork) {
  constexpr int kThreads = 16, kEach = 50;
  std::atomic<int> running{0}, most{0};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const int asked = t * 1000 + k;
        auto work = [&, asked] {
          const int now = running.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // A little computing, long enough for callers to overlap.
          unsigned x = static_cast<unsigned>(asked);
          for (int i = 0; i < 20000; ++i) x = x * 1664525u + 1013904223u;
          running.fetch_sub(1);
          if (asked % 7 == 0) throw std::runtime_error(std::to_string(asked));
          return asked + static_cast<int>(x & 0);
        };
        try {
          if (on_cpu_pool(work) != asked || asked % 7 == 0) ++wrong[t];
        } catch (const std::runtime_error& e) {
          if (asked % 7 != 0 || e.what() != std::to_string(asked)) ++wrong[t];
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), kThreads);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace quillmer
