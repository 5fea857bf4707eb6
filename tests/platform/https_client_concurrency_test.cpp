#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/https_client.h"
#include "tests/support/loopback_https.h"

namespace quillmer {
namespace {

// Scan workers download side by side: each call must get its own body.
TEST(HttpsGetConcurrency, ManyThreadsEachGetTheirOwnBody) {
  testing::LoopbackHttps server;
  server.get("/item/(\\d+)", [](const testing::Request& req, testing::Response& res) {
    res.set_content(std::string(2000, 'a') + req.matches[1].str(), "text/plain");
  });
  server.get("/missing/\\d+",
             [](const testing::Request&, testing::Response& res) { res.status = 404; });
  HttpsOptions opts;
  opts.ca_file = server.ca_file();
  opts.allowed_private_peers = {server.peer()};
  opts.timeout_seconds = 10;

  constexpr int kThreads = 6, kCalls = 4;
  std::vector<int> good(kThreads, 0), missing_ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        if (https_get(server.url("/item/" + id), opts) == std::string(2000, 'a') + id) ++good[t];
        if (!https_get(server.url("/missing/" + id), opts)) ++missing_ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kCalls) << "thread " << t;
    EXPECT_EQ(missing_ok[t], kCalls) << "thread " << t;
  }
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kCalls * 2));
}

}  // namespace
}  // namespace quillmer
