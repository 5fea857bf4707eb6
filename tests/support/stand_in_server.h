// The servers that stand in for other sites in the tests (loopback_https.h,
// fake_provider.h): HTTP/1.1 over TLS or plain TCP, answering each request
// with one handler that fills in a Response.
//
// Each connection is served on a thread of its own with blocking reads and
// writes, so that a handler may take its time, stall or stream a body chunk
// by chunk, flushing each. Stopping the server releases the handlers
// blocked in hold(), cuts every open connection and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "tests/support/headers.h"

namespace quillmer::testing {

struct Request {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // the target's path, percent-decoded
  // The target's query, names and values percent-decoded with "+" read as a
  // space, sorted by name.
  std::multimap<std::string, std::string> params;
  Headers headers;
  std::string body;
  // The capture groups of the route's pattern that matched `path`.
  std::smatch matches;

  bool has_header(const std::string& name) const;
  // The first value of the field, "" when there is none.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const;
  // The first value of the query parameter, "" when there is none.
  std::string get_param_value(const std::string& name) const;
};

// Where a streamed body goes while its provider runs (see Response).
class DataSink {
 public:
  explicit DataSink(std::function<bool(const char*, std::size_t)> write)
      : write_(std::move(write)) {}

  // Sends the bytes at once: as one chunk of a chunked body, or as the next
  // part of a body of announced length. False once the connection is gone.
  bool write(const char* data, std::size_t size);
  // Ends a chunked body.
  void done() { done_ = true; }
  bool is_done() const { return done_; }

 private:
  std::function<bool(const char*, std::size_t)> write_;
  bool done_ = false;
};

struct Response {
  // Called until the body is whole; `offset` counts the bytes written so
  // far. Returning false cuts the connection where the body stands.
  using SizedProvider =
      std::function<bool(std::size_t offset, std::size_t remaining, DataSink& sink)>;
  using ChunkedProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

  int status = 200;
  Headers headers;
  std::string body;
  // A streamed body, in place of `body`: of announced length, or chunked
  // until the provider calls sink.done().
  std::optional<std::size_t> provided_length;
  SizedProvider sized_provider;
  ChunkedProvider chunked_provider;

  // Replaces every value of the field.
  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
  // `status` outside 300..399 answers 302.
  void set_redirect(const std::string& url, int status = 302);
  // A body of `length` bytes with that Content-Length, written by `provider`.
  void set_content_provider(std::size_t length, const std::string& content_type,
                            SizedProvider provider);
  // A chunked body, each sink.write() one chunk on the wire.
  void set_chunked_content_provider(const std::string& content_type, ChunkedProvider provider);
};

class StandInServer {
 public:
  // Runs on the connection's thread; the Request may be changed (its
  // `matches`, say) before being handed on.
  using Handler = std::function<void(Request&, Response&)>;

  struct Options {
    std::string bind = "127.0.0.1";  // an address, or a name of this machine
    int port = 0;                    // 0: any free port
    // PEM files of the certificate (chain) and its key; both empty: plain HTTP.
    std::string cert_file, key_file;
  };

  // Binds and starts serving at once. Throws std::runtime_error when the
  // certificate cannot be loaded or the address cannot be bound.
  StandInServer(const Options& options, Handler handler);
  ~StandInServer();  // stop()

  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const;
  // Connections accepted so far.
  long accepted() const;

  // Blocks the calling handler for `d`, or until the server stops, whichever
  // comes first. Returns false when cut short.
  bool hold(std::chrono::milliseconds d);
  // Blocks until stop() is called from another thread.
  void wait();
  // Stops accepting, releases the handlers in hold(), cuts the open
  // connections and joins every thread. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmer::testing
