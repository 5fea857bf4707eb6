// The HTTP layer under concurrent clients: handlers run on worker threads,
// never on the thread that serves the sockets, several at once, and each
// reply reaches the client that asked for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "tests/support/http_client.h"

namespace quillmer::http {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  App app;
  std::thread server;
  std::thread::id io_thread;
  std::atomic<int> running{0}, most_at_once{0}, on_io_thread{0};

  Fixture() {
    auto slow = [this](const Request& req, Response& res) {
      if (std::this_thread::get_id() == io_thread) ++on_io_thread;
      int now = ++running;
      int seen = most_at_once.load();
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      res.content_type = "text/plain";
      res.body = req.params.count("id") ? req.params.at("id") : req.body;
    };
    app.get("/echo/<id>", slow);
    app.post("/echo", slow);
    if (!app.bind("127.0.0.1", 0)) throw std::runtime_error("bind");
    std::atomic<bool> started{false};
    server = std::thread([this, &started] {
      io_thread = std::this_thread::get_id();
      started = true;
      app.run();
    });
    while (!started) std::this_thread::yield();
  }
  ~Fixture() {
    app.stop();
    server.join();
  }
};

TEST(HttpServerConcurrency, ManyClientsEachGetTheirOwnReplies) {
  Fixture f;
  constexpr int kClients = 8, kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testing::HttpClient client("127.0.0.1", f.app.port());
      client.set_keep_alive(true);
      client.set_read_timeout(10s);
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        auto got = i % 2 ? client.Get("/echo/" + id) : client.Post("/echo", id, "text/plain");
        if (!got || got->status != 200 || got->body != id) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(f.on_io_thread, 0);
  EXPECT_GT(f.most_at_once, 1);
}

TEST(HttpServerConcurrency, StoppingWithRequestsInFlightIsClean) {
  // What each client got: whole echoes until the stop, then no reply at all
  // (a refused or closed connection), never a wrong or cut-short body.
  std::atomic<int> echoed{0}, unanswered{0}, wrong{0};
  std::vector<std::thread> clients;
  {
    Fixture f;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, port = f.app.port()] {
        testing::HttpClient client("127.0.0.1", port);
        client.set_read_timeout(2s);
        const std::string body(1000, 'x');
        for (int i = 0; i < 20; ++i) {
          auto got = client.Post("/echo", body, "text/plain");
          if (!got)
            ++unanswered;
          else if (got->status == 200 && got->body == body)
            ++echoed;
          else
            ++wrong;
        }
      });
    }
    // Stopped once requests are in the handlers' hands.
    while (f.running.load() == 0 && echoed.load() == 0) std::this_thread::yield();
  }  // stopped and destroyed while clients still send
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(echoed + unanswered, 4 * 20);
}

}  // namespace
}  // namespace quillmer::http
