// The tests' own client of the service's routes (tests/support/http_client.h):
// it must neither hang on a silent server nor lose a request to a kept
// connection that the service has closed in the meantime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_https.h"

namespace quillmer {
namespace {

using namespace std::chrono_literals;

TEST(TestHttpClient, ASilentServerIsAFailedRequestNotAHang) {
  testing::SilentServer silent;
  testing::HttpClient client("127.0.0.1", silent.port());
  client.set_read_timeout(300ms);
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    auto res = client.send(method, "/", "", "");
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("read"), std::string::npos) << res.error();
  }
}

TEST(TestHttpClient, AKeptConnectionTheServerClosedIsReplacedUnseen) {
  http::AppOptions options;
  options.read_timeout_seconds = 1;  // the service closes idle connections after it
  http::App app(options);
  std::atomic<int> served{0};
  app.get("/n", [&](const http::Request&, http::Response& res) {
    res.content_type = "text/plain";
    res.body = std::to_string(++served);
  });
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  std::thread server([&] { app.run(); });

  testing::HttpClient client("127.0.0.1", app.port());
  client.set_keep_alive(true);
  auto first = client.Get("/n");
  std::this_thread::sleep_for(1500ms);  // idle past the service's read time-out
  auto second = client.Get("/n");
  auto third = client.Get("/n");
  app.stop();
  server.join();

  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(first->body + second->body + third->body, "123");
}

}  // namespace
}  // namespace quillmer
