// A small blocking HTTP/1.1 client for the service's own plain-HTTP routes.
//
//   HttpClient client("127.0.0.1", port);
//   auto res = client.Post("/scan", body, "application/json");
//   if (!res) FAIL() << res.error();           // no reply: refused, cut, timed out
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
//
// The target goes out exactly as given (nothing is percent-encoded), with a
// Host field naming host:port. Each request opens a connection of its own
// and asks the server to close it, unless set_keep_alive(true) keeps one
// connection for the next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/headers.h"

namespace quillmer::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the field, "" when there is none.
  std::string get_header_value(const std::string& name) const;
  std::size_t get_header_value_count(const std::string& name) const { return headers.count(name); }
};

// A reply, or why there is none.
class Result {
 public:
  Result(Reply reply) : reply_(std::move(reply)) {}
  static Result failure(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }

  explicit operator bool() const { return reply_.has_value(); }
  const Reply* operator->() const { return &*reply_; }
  Reply* operator->() { return &*reply_; }
  const Reply& operator*() const { return *reply_; }
  // What went wrong, "" when there is a reply.
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<Reply> reply_;
  std::string error_;
};

class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // The longest wait for the connection, for each part of the request to go
  // out and for each part of the reply to come in. 5 s unless set.
  void set_read_timeout(std::chrono::milliseconds timeout);
  // Keeps the connection open between requests while the server does.
  void set_keep_alive(bool keep);

  // Any method. A body goes with its Content-Length, and so does an empty
  // one for POST, PUT and PATCH; a content type, when given, as Content-Type.
  Result send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& content_type = "", const Headers& headers = {});

  Result Get(const std::string& target, const Headers& headers = {}) {
    return send("GET", target, "", "", headers);
  }
  Result Head(const std::string& target) { return send("HEAD", target); }
  Result Options(const std::string& target) { return send("OPTIONS", target); }
  Result Delete(const std::string& target) { return send("DELETE", target); }
  Result Post(const std::string& target, const std::string& body, const std::string& content_type) {
    return send("POST", target, body, content_type);
  }
  Result Put(const std::string& target, const std::string& body, const std::string& content_type) {
    return send("PUT", target, body, content_type);
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmer::testing
