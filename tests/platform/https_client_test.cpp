#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/loopback_https.h"

namespace quillmer {
namespace {

using testing::DataSink;
using testing::LoopbackHttps;
using testing::Request;
using testing::Response;
using testing::SilentServer;
using namespace std::chrono_literals;

HttpsOptions trusting(const LoopbackHttps& server, double timeout_seconds = 5.0) {
  HttpsOptions o;
  o.ca_file = server.ca_file();
  o.allowed_private_peers = {server.peer()};
  o.timeout_seconds = timeout_seconds;
  return o;
}

// Bytes 0..255 repeated, so that NULs and high bytes must survive.
std::string binary_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

TEST(HttpsGet, ReturnsWholeBinaryBodyOfA2xxReply) {
  LoopbackHttps server;
  const std::string big = binary_body(3 * 1024 * 1024 + 17);
  server.get("/image", [&](const Request&, Response& res) { res.set_content(big, "image/jpeg"); });
  server.get("/created", [](const Request&, Response& res) {
    res.status = 201;
    res.set_content("made", "text/plain");
  });
  server.get("/empty", [](const Request&, Response& res) { res.status = 204; });

  EXPECT_EQ(https_get(server.url("/image"), trusting(server)), big);
  EXPECT_EQ(https_get(server.url("/created"), trusting(server)), "made");
  EXPECT_EQ(https_get(server.url("/empty"), trusting(server)), "");
}

TEST(HttpsGet, SendsUserAgentAndAsksForNoEncoding) {
  LoopbackHttps server;
  std::mutex mu;
  testing::Headers seen;
  server.get("/h", [&](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    seen = req.headers;
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(https_get(server.url("/h?key=a,b"), trusting(server)));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.find("User-Agent")->second, "Quillmer/2.0");
  EXPECT_EQ(seen.count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.count("Cookie"), 0u);
  EXPECT_EQ(seen.count("Authorization"), 0u);
}

TEST(HttpsGet, ErrorStatusIsFailureWhateverTheBody) {
  LoopbackHttps server;
  server.get("/status/(\\d+)", [](const Request& req, Response& res) {
    res.status = std::stoi(req.matches[1].str());
    res.set_content(binary_body(5000), "image/png");
  });
  for (int status : {404, 500, 403, 304, 301}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(https_get(server.url("/status/" + std::to_string(status)), trusting(server)),
              std::nullopt);
  }
  EXPECT_TRUE(https_get(server.url("/status/200"), trusting(server)));
}

TEST(HttpsGet, FollowsRedirectsUpToABound) {
  LoopbackHttps server;
  server.get("/final",
             [](const Request&, Response& res) { res.set_content("landed", "text/plain"); });
  // /hop/n redirects to /hop/n-1, and /hop/0 to /final: n + 1 redirects.
  server.get("/hop/(\\d+)", [&](const Request& req, Response& res) {
    const int n = std::stoi(req.matches[1].str());
    res.set_redirect(n == 0 ? server.url("/final") : "/hop/" + std::to_string(n - 1),
                     n % 2 ? 302 : 301);
  });
  EXPECT_EQ(https_get(server.url("/hop/0"), trusting(server)), "landed");
  EXPECT_EQ(https_get(server.url("/hop/9"), trusting(server)), "landed");  // 10 redirects
  EXPECT_EQ(https_get(server.url("/hop/10"), trusting(server)), std::nullopt);
  server.get("/loop", [](const Request&, Response& res) { res.set_redirect("/loop"); });
  EXPECT_EQ(https_get(server.url("/loop"), trusting(server)), std::nullopt);
}

TEST(HttpsGet, BodyCeiling) {
  LoopbackHttps server;
  const std::string body = binary_body(100'000);
  server.get("/sized", [&](const Request&, Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // Chunked: no length known in advance, so the ceiling bites while reading.
  server.get("/chunked", [&](const Request&, Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&](size_t offset, DataSink& sink) {
          if (offset < body.size())
            sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
          else
            sink.done();
          return true;
        });
  });
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    HttpsOptions o = trusting(server);
    o.max_body_bytes = body.size();
    EXPECT_EQ(https_get(server.url(path), o), body);
    o.max_body_bytes = body.size() - 1;
    EXPECT_EQ(https_get(server.url(path), o), std::nullopt);
  }
}

TEST(HttpsGet, RefusesUntrustedCertificatesAndOtherSchemes) {
  LoopbackHttps server;
  server.get("/", [](const Request&, Response& res) { res.set_content("secret", "text/plain"); });
  HttpsOptions untrusted;  // the system's store does not know the test CA
  untrusted.timeout_seconds = 5;
  EXPECT_EQ(https_get(server.url("/"), untrusted), std::nullopt);
  // The certificate names 127.0.0.1 and localhost, nothing else.
  HttpsOptions o = trusting(server);
  EXPECT_EQ(https_get("https://127.0.0.2:" + std::to_string(server.port()) + "/", o), std::nullopt);
  EXPECT_EQ(https_get("file:///etc/hostname", o), std::nullopt);
  EXPECT_EQ(https_get("not a url", o), std::nullopt);
  EXPECT_EQ(https_get("https://name.invalid/", o), std::nullopt);
  // Connection refused: a port that was free a moment ago.
  int closed_port;
  {
    SilentServer s;
    closed_port = s.port();
  }
  o.allowed_private_peers.push_back("127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(https_get("https://127.0.0.1:" + std::to_string(closed_port) + "/", o), std::nullopt);
}

// The time-out bounds every wait for the server, but not the whole transfer.
TEST(HttpsGet, TimeOutBoundsEachWaitNotTheTransfer) {
  LoopbackHttps server;
  server.get("/no-reply", [&](const Request&, Response& res) {
    server.hold(10s);
    res.set_content("late", "text/plain");
  });
  server.get("/stall-mid-body", [&](const Request&, Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, DataSink& sink) {
                                       if (offset == 0) return sink.write("first part", 10);
                                       server.hold(10s);
                                       return false;
                                     });
  });
  // Slow but steady: 8 chunks 100 ms apart take longer than the time-out.
  server.get("/trickle", [&](const Request&, Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, DataSink& sink) {
      if (offset >= 8) {
        sink.done();
        return true;
      }
      if (offset > 0) server.hold(100ms);
      return sink.write("x", 1);
    });
  });
  SilentServer silent;

  const double timeout = 0.4;
  struct Case {
    std::string url;
    bool succeeds;
  };
  for (const Case& c :
       {Case{silent.url("/"), false}, Case{server.url("/no-reply"), false},
        Case{server.url("/stall-mid-body"), false}, Case{server.url("/trickle"), true}}) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    HttpsOptions o = trusting(server, timeout);
    o.allowed_private_peers.push_back(silent.peer());
    const auto body = https_get(c.url, o);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(*body, "xxxxxxxx");
      EXPECT_GT(elapsed, 600ms);
    } else {
      // Loose: tells an honoured 0.4 s time-out from a hang.
      EXPECT_LT(elapsed, 3s);
    }
  }
}

TEST(HttpsGet, PublicAddressesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"::ffff:93.184.216.34", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"2002:c0a8:101::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"100::1", false},
      {"not an address", false},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(is_public_address(address), expected) << address;
}

// Every target below answers "landed" to a request that reaches it: only the
// client's own refusal keeps the body away.
TEST(HttpsGet, RefusesOtherSchemesAndNonPublicPeersAtEveryHop) {
  LoopbackHttps allowed, inside;
  testing::PlainHttp plain("landed");
  for (LoopbackHttps* s : {&allowed, &inside})
    s->get("/final",
           [](const Request&, Response& res) { res.set_content("landed", "text/plain"); });
  allowed.get(
      "/to", [](const Request& req, Response& res) { res.set_redirect(req.get_param_value("u")); });
  const std::string inside_port = std::to_string(inside.port());
  HttpsOptions o = trusting(allowed);
  o.allowed_private_peers.push_back(plain.peer());  // only the scheme stands in the way
  o.resolve = {"inward.test:" + inside_port + ":127.0.0.1"};

  EXPECT_EQ(https_get(allowed.url("/final"), o), "landed");
  EXPECT_EQ(https_get(allowed.url("/to?u=" + allowed.url("/final")), o), "landed");
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"plain http", plain.url("/final")},
      {"redirect to plain http", allowed.url("/to?u=" + plain.url("/final"))},
      {"another loopback port", inside.url("/final")},
      {"redirect to another loopback port", allowed.url("/to?u=" + inside.url("/final"))},
      {"redirect to localhost", allowed.url("/to?u=https://localhost:" + inside_port + "/final")},
      {"redirect to a name resolving to loopback",
       allowed.url("/to?u=https://inward.test:" + inside_port + "/final")},
      {"redirect to a private address", allowed.url("/to?u=https://10.0.0.1/final")},
      {"redirect to a link-local address", allowed.url("/to?u=https://169.254.169.254/final")},
  };
  for (const Case& c : cases) EXPECT_EQ(https_get(c.url, o), std::nullopt) << c.name;
  // The inside server itself is fine once allowed.
  o.allowed_private_peers.push_back(inside.peer());
  EXPECT_EQ(https_get(allowed.url("/to?u=" + inside.url("/final")), o), "landed");
}

// A server that sends a byte every 100 ms never trips the per-wait time-out,
// but the whole-transfer deadline ends it.
TEST(HttpsGet, DeadlineBoundsTheWholeTransfer) {
  LoopbackHttps server;
  server.get("/trickle", [&](const Request&, Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, DataSink& sink) {
      if (offset >= 100) {
        sink.done();
        return true;
      }
      if (offset > 0 && !server.hold(100ms)) return false;
      return sink.write("x", 1);
    });
  });
  HttpsOptions o = trusting(server, 2.0);
  o.deadline_seconds = 1.0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(https_get(server.url("/trickle"), o), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);  // loose: tells the deadline from the 10 s trickle
}

TEST(HttpsGet, CancelEndsAHeldDownload) {
  LoopbackHttps server;
  std::atomic<bool> arrived{false};
  std::stop_source cancelled;
  server.get("/held", [&](const Request&, Response& res) {
    arrived = true;
    arrived.notify_all();
    server.hold(30s);
    res.set_content("late", "text/plain");
  });
  HttpsOptions o = trusting(server, 60);
  o.cancel = CancelToken(cancelled.get_token());
  std::chrono::steady_clock::time_point raised;
  // The cancel comes while the server holds the request.
  std::thread canceller([&] {
    arrived.wait(false);
    raised = std::chrono::steady_clock::now();
    cancelled.request_stop();
  });
  EXPECT_EQ(https_get(server.url("/held"), o), std::nullopt);
  const auto stopped = std::chrono::steady_clock::now();
  canceller.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - raised);
  std::cout << "[ figure   ] cancel to stop: " << ms.count() << " ms\n";
  EXPECT_LT(ms, 10s);  // loose: tells a honoured cancel from the 30 s hold
}

}  // namespace
}  // namespace quillmer
