#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/raw_connection.h"

namespace quillmer::http {
namespace {

using namespace std::chrono_literals;

using testing::RawConnection;

int status_of(const std::string& raw_response) {
  if (raw_response.size() < 12 || raw_response.compare(0, 5, "HTTP/") != 0) return -1;
  return std::stoi(raw_response.substr(9, 3));
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(AppOptions options = {}) {
    app_ = std::make_unique<App>(options);
    app_->get("/", [](const Request&, Response& res) {
      res.content_type = "text/plain";
      res.body = "home";
    });
    app_->get("/status/<sid>", [](const Request& req, Response& res) {
      reply_json(res, {{"sid", req.params.at("sid")}});
    });
    app_->get("/static/<path:path>", [](const Request& req, Response& res) {
      reply_json(res, {{"path", req.params.at("path")}});
    });
    app_->get("/download", [](const Request&, Response& res) {
      res.content_type = "text/csv";
      res.body = "a,b\n";
      res.headers.emplace_back("Content-Disposition", "attachment; filename=x.csv");
      res.headers.emplace_back("Referrer-Policy", "same-origin");
    });
    app_->post("/scan", [](const Request& req, Response& res) {
      reply_json(res, {{"size", req.body.size()}, {"type", req.header("content-type")}});
    });
    app_->post("/echo", [](const Request& req, Response& res) {
      res.content_type = "application/octet-stream";
      res.body = req.body;
    });
    app_->post("/json",
               [](const Request& req, Response& res) { reply_json(res, parse_json_body(req)); });
    app_->get("/refuse", [](const Request&, Response& res) { reply_error(res, 404, "Not found"); });
    app_->get("/forbidden", [](const Request&, Response&) { throw HttpError(403); });
    app_->get("/fail",
              [](const Request&, Response&) { throw std::runtime_error("boom in handler"); });
    app_->get("/fail-oddly", [](const Request&, Response&) { throw 42; });
    ASSERT_TRUE(app_->bind("127.0.0.1", 0));
    port_ = app_->port();
    ASSERT_GT(port_, 0);
    server_ = std::thread([this] { app_->run(); });
  }

  void stop() {
    if (!app_) return;
    app_->stop();
    server_.join();
    app_.reset();
  }

  void TearDown() override { stop(); }

  testing::Result send(const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& type = "") {
    testing::HttpClient client("127.0.0.1", port_);
    client.set_read_timeout(5s);
    return client.send(method, path, body, type);
  }

  static void expect_html_page(const testing::Result& res, int status) {
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body.rfind("<!doctype html>", 0), 0u) << res->body;
    EXPECT_NE(res->body.find(std::to_string(status)), std::string::npos);
  }

  std::unique_ptr<App> app_;
  std::thread server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, RoutesByPathAndMethod) {
  start();
  struct Case {
    std::string method, path;
    int status;
    std::string allow;  // expected Allow header, "" for none
    std::string body;   // expected body, "" when an HTML page is expected
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "", "home"},
      {"GET", "/status/ab12", 200, "", "{\"sid\":\"ab12\"}\n"},
      {"GET", "/static/css/a.css", 200, "", "{\"path\":\"css/a.css\"}\n"},
      // The path is routed after percent-decoding, as frameworks do.
      {"GET", "/static/a%2Fb%20c", 200, "", "{\"path\":\"a/b c\"}\n"},
      {"GET", "/status/a%2Fb", 404, "", ""},
      {"GET", "/nowhere", 404, "", ""},
      {"GET", "/status/", 404, "", ""},
      {"GET", "/status/ab12/", 404, "", ""},
      {"GET", "/static/", 404, "", ""},
      {"POST", "/scan/", 404, "", ""},
      {"GET", "/STATUS/ab12", 404, "", ""},
      {"OPTIONS", "/nowhere", 404, "", ""},
      {"GET", "/scan", 405, "OPTIONS, POST", ""},
      {"POST", "/", 405, "GET, HEAD, OPTIONS", ""},
      {"PUT", "/status/x", 405, "GET, HEAD, OPTIONS", ""},
      {"DELETE", "/scan", 405, "OPTIONS, POST", ""},
      {"GET", "/refuse", 404, "", "{\"error\":\"Not found\"}\n"},
      {"GET", "/forbidden", 403, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = send(c.method, c.path);
    ASSERT_TRUE(res) << res.error();
    if (c.body.empty()) {
      expect_html_page(res, c.status);
    } else {
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    // Every reply, the layer's own pages included.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  }
}

TEST_F(HttpServerTest, OptionsAndHeadAreAnsweredForEveryRoute) {
  start();
  for (auto [path, allow] : {std::pair{"/", "GET, HEAD, OPTIONS"},
                             {"/scan", "OPTIONS, POST"},
                             {"/status/x", "GET, HEAD, OPTIONS"}}) {
    SCOPED_TRACE(path);
    auto res = send("OPTIONS", path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Allow"), allow);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }

  auto get = send("GET", "/status/abc");
  auto head = send("HEAD", "/status/abc");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(head->get_header_value("Content-Length"), get->get_header_value("Content-Length"));
  EXPECT_FALSE(head->get_header_value("Content-Length").empty());
  EXPECT_EQ(send("HEAD", "/scan")->status, 405);
  EXPECT_EQ(send("HEAD", "/nowhere")->status, 404);
}

TEST_F(HttpServerTest, ReplyHeadersAndTypesPassThrough) {
  start();
  auto res = send("GET", "/download");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=x.csv");
  EXPECT_EQ(res->body, "a,b\n");
  // A handler's own value of a header the layer adds is the only one.
  EXPECT_EQ(res->get_header_value_count("Referrer-Policy"), 1u);
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u);
}

TEST_F(HttpServerTest, FailingHandlersAnswer500AndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  start();
  expect_html_page(send("GET", "/fail"), 500);
  expect_html_page(send("GET", "/fail-oddly"), 500);
  auto after = send("GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "home");
  stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boom in handler"), std::string::npos) << err;
  EXPECT_NE(err.find("/fail-oddly"), std::string::npos) << err;
}

TEST_F(HttpServerTest, WritesOneConsoleLinePerRequest) {
  ::testing::internal::CaptureStdout();
  start();
  send("GET", "/nowhere");
  send("POST", "/scan", "{}", "application/json");
  send("GET", "/x%0aforged");
  stop();  // every connection has ended, so every line is written
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"GET /nowhere HTTP/1.1\" 404\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"POST /scan HTTP/1.1\" 200\n"), std::string::npos) << out;
  // A decoded line feed in the path cannot start a line of its own.
  EXPECT_NE(out.find("\"GET /x\\x0aforged HTTP/1.1\" 404\n"), std::string::npos) << out;
}

TEST_F(HttpServerTest, JsonBodies) {
  start();
  struct Case {
    std::string type, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"b":1,"a":[1.5,"\u00e9"]})", 200},
      {"application/json; charset=utf-8", "{}", 200},
      {"Application/JSON", "[]", 200},
      {"application/geo+json", "{}", 200},
      {"text/plain", "{}", 415},
      {"", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application/x-www-form-urlencoded", "a=1", 415},
      {"application/json", "{bad", 400},
      {"application/json", "", 400},
      {"application/json", "{} trailing", 400},
      {"application/json", std::string(100000, '['), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body.substr(0, 40));
    auto res = send("POST", "/json", c.body, c.type);
    ASSERT_TRUE(res);
    if (c.status == 200) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    } else {
      expect_html_page(res, c.status);
    }
  }
  auto res = send("POST", "/json", R"({"b":1,"a":[1.5,"é"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"a\":[1.5,\"\\u00e9\"],\"b\":1}\n");
}

TEST_F(HttpServerTest, HandlersGetTheRawBodyEvenForMultipart) {
  start();
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n"
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XyZ--\r\n";
  auto res = send("POST", "/echo", body, type);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, body);

  auto typed = send("POST", "/scan", body, type);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->body,
            "{\"size\":" + std::to_string(body.size()) + ",\"type\":\"" + type + "\"}\n");

  // Not even a broken multipart body is looked at.
  auto broken = send("POST", "/echo", "--nope", "multipart/form-data; boundary=");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 200);
  EXPECT_EQ(broken->body, "--nope");
}

TEST_F(HttpServerTest, BodyLimitHoldsForEveryWayOfSendingABody) {
  AppOptions options;
  options.body_limit = 1000;
  start(options);

  // With Content-Length.
  auto at_limit = send("POST", "/echo", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(at_limit->body.size(), 1000u);
  expect_html_page(send("POST", "/echo", std::string(1001, 'a'), "text/plain"), 413);

  auto chunked = [](std::size_t total) {
    std::string req =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < total; sent += 100)
      req += "64\r\n" + std::string(100, 'c') + "\r\n";
    return req + "0\r\n\r\n";
  };
  {  // Chunked, within the limit: reassembled.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(chunked(1000)));
    std::string reply = conn.receive(2000ms, nullptr, true);
    EXPECT_EQ(status_of(reply), 200) << reply;
    EXPECT_NE(reply.find(std::string(1000, 'c')), std::string::npos);
  }
  {  // Chunked, far past the limit: refused, and the server stops reading.
    RawConnection conn(port_);
    std::thread sender([&] { conn.send(chunked(4'000'000)); });
    bool closed = false;
    std::string reply = conn.receive(3000ms, &closed);
    sender.join();
    EXPECT_EQ(status_of(reply), 413) << reply;
    EXPECT_NE(reply.find("<!doctype html>"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  {  // Chunk lines count too: one that never ends is refused.
    RawConnection conn(port_);
    std::thread sender([&] {
      if (!conn.send(
              "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;"))
        return;
      for (int i = 0; i < 4000 && conn.send(std::string(1000, 'e')); ++i) {
      }
    });
    bool closed = false;
    std::string reply = conn.receive(3000ms, &closed);
    sender.join();
    EXPECT_EQ(status_of(reply), 400) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  {  // Neither length nor chunks: the body is empty, and what follows is the
     // next request.
    RawConnection conn(port_);
    ASSERT_TRUE(
        conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    std::string replies = conn.receive(2000ms, &closed);
    EXPECT_EQ(status_of(replies), 200) << replies;
    EXPECT_NE(replies.find("Content-Length: 0\r\n"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\r\n\r\nhome"), std::string::npos) << replies;
    EXPECT_TRUE(closed);
  }
  // The server is still fine.
  EXPECT_EQ(send("GET", "/")->body, "home");
}

TEST_F(HttpServerTest, RefusesA60MegabyteUploadUnderTheDefaultLimit) {
  start();
  RawConnection conn(port_);
  const std::size_t size = 60'000'000;
  std::thread sender([&] {
    conn.send(
        "POST /scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
        "boundary=a\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n");
    conn.send(std::string(size, 'x'));
  });
  std::string reply = conn.receive(5000ms, nullptr, true);
  sender.join();
  EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
  EXPECT_NE(reply.find("<!doctype html>"), std::string::npos);
}

TEST_F(HttpServerTest, UnreadBodiesDoNotLeakIntoTheNextRequest) {
  start();
  // Requests whose body nothing reads; the body, if read as a second
  // request, would be answered.
  const std::string smuggled = "GET /status/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 405},
      {"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 404},
      {"GET /status/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 200},
      {"HEAD /status/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 200},
      {"GET / HTTP/1.1\r\nHost: elsewhere.example\r\n" + length, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.head + "\r\n" + smuggled));
    bool closed = false;
    std::string reply = conn.receive(3000ms, &closed);
    EXPECT_EQ(status_of(reply), c.status);
    EXPECT_EQ(reply.find("smuggled"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << reply;
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, HostMustNameThisService) {
  AppOptions options;
  options.allowed_hosts.push_back("quillmer.test");
  start(options);
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host_lines;  // "" for no Host at all
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"Host: quillmer.test:" + port + "\r\n", 200},
      // A page whose own name is made to point at this machine.
      {"Host: attacker.example:" + port + "\r\n", 403},
      {"Host: localhost.attacker.example\r\n", 403},
      {"Host: 127.0.0.2:" + port + "\r\n", 403},
      {"Host: 10.0.0.5\r\n", 403},
      {"Host: 127.0.0.1:1\r\n", 403},
      {"Host: 127.0.0.1:\r\n", 403},
      {"Host: [::1\r\n", 403},
      {"Host: \r\n", 403},
      {"", 400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_lines);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n"));
    std::string reply = conn.receive(3000ms);
    EXPECT_EQ(status_of(reply), c.status) << reply;
  }
  // Checked before routing: a foreign Host learns nothing of the routes.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send("OPTIONS /scan HTTP/1.1\r\nHost: attacker.example\r\n\r\n"));
  std::string reply = conn.receive(3000ms, nullptr, true);
  EXPECT_EQ(status_of(reply), 403);
  EXPECT_EQ(reply.find("Allow:"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, PostsFromAnotherOriginAreRefused) {
  start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string method, origin;  // origin "" for none
    int status;
  };
  const Case cases[] = {
      {"POST", "", 200},
      {"POST", "http://127.0.0.1:" + port, 200},
      {"POST", "http://localhost:" + port, 200},
      {"POST", "http://[::1]:" + port, 200},
      {"POST", "http://evil.example", 403},
      {"POST", "http://127.0.0.1", 403},
      {"POST", "http://127.0.0.1:" + port + "/", 403},
      {"POST", "https://127.0.0.1:" + port, 403},
      {"POST", "http://127.0.0.1:" + port + "@evil.example", 403},
      {"POST", "null", 403},
      // Reading is left to the browser's same-origin rule.
      {"GET", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    RawConnection conn(port_);
    std::string req = c.method + (c.method == "GET" ? " /" : " /echo") +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(conn.send(req + "\r\n"));
    std::string reply = conn.receive(3000ms, nullptr, true);
    EXPECT_EQ(status_of(reply), c.status) << reply;
  }
}

TEST_F(HttpServerTest, KeepAliveConnectionServesSeveralRequests) {
  start();
  RawConnection conn(port_);
  const std::pair<std::string, std::string> exchanges[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "home"},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"GET /status/z HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "{\"sid\":\"z\"}"},
  };
  for (const auto& [request, expected] : exchanges) {
    ASSERT_TRUE(conn.send(request));
    bool closed = false;
    std::string reply = conn.receive(2000ms, &closed, true);
    EXPECT_NE(reply.find(expected), std::string::npos) << reply;
    ASSERT_FALSE(closed);
  }
}

TEST_F(HttpServerTest, LongPathsAreRefusedWithoutCrashing) {
  start();
  expect_html_page(send("GET", "/" + std::string(8000, 'a')), 404);
  auto deep = send("GET", "/static/" + std::string(8000, 'b'));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 200);
  expect_html_page(send("POST", "/scan/" + std::string(8000, 'c'), "{}", "application/json"), 404);
  {
    RawConnection conn(port_);
    ASSERT_TRUE(
        conn.send("GET /" + std::string(200000, 'd') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string reply = conn.receive(2000ms, nullptr, true);
    EXPECT_EQ(status_of(reply), 414) << reply.substr(0, 100);
  }
  EXPECT_EQ(send("GET", "/")->body, "home");
}

TEST_F(HttpServerTest, MalformedRequestsGetAnHtmlPage) {
  start();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send("BREW /pot HTCPCP/1.0\r\n\r\n"));
  std::string reply = conn.receive(2000ms, nullptr, true);
  EXPECT_EQ(status_of(reply), 400) << reply;
  EXPECT_NE(reply.find("<!doctype html>"), std::string::npos);
}

TEST_F(HttpServerTest, IdleAndSlowClientsDoNotBlockOthers) {
  AppOptions options;
  options.read_timeout_seconds = 60;  // they stay for the whole test
  start(options);
  // Idle connections, and requests that never complete.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  ASSERT_TRUE(idle[0]->send("GET / HT"));
  ASSERT_TRUE(
      idle[1]->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"));

  auto res = send("GET", "/");  // the client gives up after 5 s
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "home");
  idle.clear();  // closing them ends their threads, so stopping is quick
}

TEST_F(HttpServerTest, IdleAndSlowClientsAreClosedAfterTheReadTimeout) {
  AppOptions options;
  options.read_timeout_seconds = 1;
  start(options);
  RawConnection silent(port_), partial(port_), slow_body(port_);
  ASSERT_TRUE(partial.send("GET / HT"));
  ASSERT_TRUE(
      slow_body.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"));
  for (auto* conn : {&silent, &partial, &slow_body}) {
    bool closed = false;
    conn->receive(10'000ms, &closed);
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, AHeadTricklingInIsClosedAfterTheReadTimeout) {
  AppOptions options;
  options.read_timeout_seconds = 1;
  start(options);
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nX-Slow: "));
  // Every byte comes well within the time-out; the head as a whole does not.
  // Between bytes the client waits for the server to close the connection.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    slow.receive(200ms, &closed);
    if (!closed && !slow.send("a")) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(send("GET", "/")->body, "home");
}

TEST_F(HttpServerTest, ABodyTricklingInIsCutOffAtItsDeadline) {
  AppOptions options;
  options.body_timeout_seconds = 1;
  start(options);
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
  // A byte every 100 ms: never silent for long, never done in time. Between
  // bytes the client waits for the server's answer or close.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string reply;
  while (!closed && std::chrono::steady_clock::now() - start < 5s) {
    reply += slow.receive(100ms, &closed);
    if (!closed && !slow.send("b")) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(send("GET", "/")->body, "home");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  AppOptions options;
  options.body_limit = 1000;
  start(options);
  {
    RawConnection conn(port_);
    ASSERT_TRUE(
        conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: "
                  "100-continue\r\n\r\n"));
    std::string interim = conn.receive(2000ms);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send("abc"));
    std::string reply = conn.receive(2000ms, nullptr, true);
    EXPECT_EQ(status_of(reply), 200) << reply;
    EXPECT_NE(reply.find("\r\n\r\nabc"), std::string::npos) << reply;
  }
  {  // Too long: refused at once, without asking for the body.
    RawConnection conn(port_);
    ASSERT_TRUE(
        conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: "
                  "100-continue\r\n\r\n"));
    std::string reply = conn.receive(2000ms, nullptr, true);
    EXPECT_EQ(status_of(reply), 413) << reply;
  }
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreRefusedWith503) {
  AppOptions options;
  options.max_connections = 3;
  start(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(port_));
  {
    RawConnection extra(port_);
    ASSERT_TRUE(extra.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    bool closed = false;
    std::string reply = extra.receive(3000ms, &closed);
    EXPECT_EQ(status_of(reply), 503) << reply;
    EXPECT_NE(reply.find("<!doctype html>"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  held.clear();
  // Once they are gone, there is room again.
  std::string body;
  for (int attempt = 0; attempt < 50 && body != "home"; ++attempt) {
    auto res = send("GET", "/");
    body = res ? res->body : "";
    if (body != "home") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body, "home");
}

TEST_F(HttpServerTest, AnEndlessHeadIsRefusedAndServingGoesOn) {
  start();
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"one endless header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a')},
      {"endless header lines",
       [] {
         std::string h = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 20000; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
         return h;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    conn.send(c.head);  // the server may stop taking it part way
    bool closed = false;
    std::string reply = conn.receive(5000ms, &closed);
    EXPECT_TRUE(closed);
    if (!reply.empty()) {
      EXPECT_EQ(status_of(reply), 431) << reply.substr(0, 200);
    }
  }
  EXPECT_EQ(send("GET", "/")->body, "home");
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotDelayOthers) {
  AppOptions options;
  options.read_timeout_seconds = 60;  // they stay for the whole test
  start(options);
  // More silent connections, and idle keep-alive ones, than there are threads.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  for (int i = 0; i < 20; ++i) {
    auto& conn = idle[static_cast<std::size_t>(i)];
    ASSERT_TRUE(conn->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(status_of(conn->receive(5000ms, nullptr, true)), 200);
  }
  const auto start = std::chrono::steady_clock::now();
  auto res = send("GET", "/status/abc");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An idle keep-alive connection is served again when it speaks.
  ASSERT_TRUE(idle[0]->send("GET /status/again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply = idle[0]->receive(5000ms, nullptr, true);
  EXPECT_NE(reply.find("\"again\""), std::string::npos) << reply;
  idle.clear();
}

TEST_F(HttpServerTest, PipelinedRequestsAreEachAnswered) {
  start();
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.send("GET /status/one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"
                "GET /status/two HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string replies = conn.receive(5000ms, &closed);
  EXPECT_TRUE(closed);
  const auto one = replies.find("\"one\"");
  const auto abc = replies.find("\r\n\r\nabc");
  const auto two = replies.find("\"two\"");
  ASSERT_NE(one, std::string::npos) << replies;
  ASSERT_NE(abc, std::string::npos) << replies;
  ASSERT_NE(two, std::string::npos) << replies;
  EXPECT_LT(one, abc);
  EXPECT_LT(abc, two);
}

TEST(HttpServerBind, ReportsATakenPort) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  ::testing::internal::CaptureStderr();
  App app;
  EXPECT_FALSE(app.bind("127.0.0.1", port));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  ::close(holder);
}

TEST(HttpServerBind, StopBeforeRunReturnsAtOnce) {
  App app;
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  app.stop();
  app.run();
}

}  // namespace
}  // namespace quillmer::http
