// What a failed request says happened: each way a request fails gives its
// own kind, and a reply of another status keeps what the provider said.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "matching/fetch.h"
#include "platform/https_client.h"
#include "tests/support/loopback_https.h"

namespace quillmer::testing {
namespace {

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpsFailures, EachWayOfFailingHasItsKind) {
  LoopbackHttps server;
  server.get("/throttled", [](const Request&, Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "7");
    res.set_content(R"({"error":{"code":613}})", "application/json");
  });
  server.get("/denied", [](const Request&, Response& res) {
    res.status = 403;
    res.set_content("key refused", "text/plain");
  });
  server.get("/moved", [](const Request&, Response& res) { res.set_redirect("/throttled"); });
  server.get("/big", [](const Request&, Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  server.get("/json", [](const Request&, Response& res) {
    res.set_content(R"({"status":302})", "application/json");
  });
  SilentServer silent;
  const int closed = closed_port();

  HttpsOptions trusted;
  trusted.ca_file = server.ca_file();
  trusted.allowed_private_peers = {server.peer(), silent.peer(),
                                   "127.0.0.1:" + std::to_string(closed)};
  trusted.timeout_seconds = 1;
  HttpsOptions small = trusted;
  small.max_body_bytes = 100;
  HttpsOptions untrusted = trusted;
  untrusted.ca_file.clear();  // the system's store knows nothing of the test CA
  HttpsOptions cancelled = trusted;
  std::stop_source raised;
  raised.request_stop();
  cancelled.cancel = CancelToken(raised.get_token());
  cancelled.timeout_seconds = 30;

  struct Case {
    const char* name;
    std::string url;
    const HttpsOptions& options;
    FetchFailure kind;
    int status = 0;
    std::string body = {};
    std::optional<std::string> retry_after = std::nullopt;
  };
  const Case cases[] = {
      {"another scheme", "file:///etc/hostname", trusted, FetchFailure::refused},
      {"not a URL", "not a url", trusted, FetchFailure::refused},
      {"a private peer not allowed", "https://10.0.0.1/", trusted, FetchFailure::refused},
      {"nothing listening", "https://127.0.0.1:" + std::to_string(closed) + "/", trusted,
       FetchFailure::no_connection},
      {"a name that does not resolve", "https://name.invalid/", trusted,
       FetchFailure::no_connection},
      {"no reply within the time-out", silent.url("/never"), trusted, FetchFailure::timed_out},
      {"a certificate not trusted", server.url("/big"), untrusted, FetchFailure::tls},
      {"throttled, after a redirect", server.url("/moved"), trusted, FetchFailure::http_status, 429,
       R"({"error":{"code":613}})", "7"},
      {"refused", server.url("/denied"), trusted, FetchFailure::http_status, 403, "key refused"},
      {"no such path", server.url("/nothing"), trusted, FetchFailure::http_status, 404},
      {"over the body ceiling", server.url("/big"), small, FetchFailure::too_large},
      {"cancelled", silent.url("/never"), cancelled, FetchFailure::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpsResult r = https_fetch(c.url, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure_name(r.error().kind), std::string(failure_name(c.kind)));
    EXPECT_EQ(r.error().status, c.status);
    if (c.status != 0 && c.status != 404) {
      EXPECT_EQ(r.error().body, c.body);
    }
    EXPECT_EQ(r.error().retry_after, c.retry_after);
  }

  // A body that comes whole but is no image: the candidate fetch says so and
  // keeps the body, which may be a provider's answer in place of an image.
  const Fetched<RgbImage> json = fetch_candidate(server.url("/json"), trusted);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().kind, FetchFailure::not_an_image);
  EXPECT_EQ(json.error().body, R"({"status":302})");
  const Fetched<RgbImage> missing = fetch_candidate(server.url("/nothing"), trusted);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, FetchFailure::http_status);
}

}  // namespace
}  // namespace quillmer::testing
