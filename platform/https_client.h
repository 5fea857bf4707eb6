// Outgoing HTTPS on libcurl: one GET per call, a fresh connection each time;
// or, in a session, many at once over kept connections.
//
// Whatever a reply says, the client speaks HTTPS only and talks only to
// public addresses: a URL or redirect of another scheme, and a connection to
// a loopback, private, link-local, multicast, unspecified or reserved
// address, are failures. The address is checked as libcurl is about to
// connect, after name resolution, so a name that resolves inward is caught
// too. Peers named in allowed_private_peers are the one exception.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmer {

// Tells a transfer in progress that it is no longer wanted: the stop token
// of the work it serves. The client wakes the moment the token is raised
// and ends the transfer; nothing polls it. A default token is never raised.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}

  bool raised() const { return token_.stop_requested(); }
  // Whether the token can ever be raised at all.
  bool can_be_raised() const { return token_.stop_possible(); }
  const std::stop_token& token() const { return token_; }

 private:
  std::stop_token token_;
};

// What went wrong with a request, as far as the client can tell.
enum class FetchFailure {
  refused,        // a URL, scheme or peer the client will not reach
  no_connection,  // the name did not resolve, or nothing answered there
  timed_out,      // a wait for data or the whole-transfer deadline ran out
  tls,            // the TLS handshake or the certificate failed
  http_status,    // the final reply's status is not 2xx
  too_large,      // the body went past max_body_bytes
  cancelled,      // the cancel token was raised
  not_an_image,   // a body came, but it is no image that decodes
  failed,         // anything else (out of memory, a broken transfer)
};

// The word for a failure kind: "no connection", "HTTP status", ...
const char* failure_name(FetchFailure kind);

struct FetchError {
  FetchFailure kind = FetchFailure::failed;
  // For http_status: the final reply's status, its body (within
  // max_body_bytes) and its Retry-After header when it had one.
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;
};

// The value a request gave, or what went wrong instead.
template <class T>
class Fetched {
 public:
  Fetched(T value) : v_(std::move(value)) {}           // NOLINT: a success converts
  Fetched(FetchError error) : v_(std::move(error)) {}  // NOLINT: so does a failure
  static Fetched failure(FetchFailure kind) {
    FetchError e;
    e.kind = kind;
    return Fetched(std::move(e));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  // Only on a failure.
  const FetchError& error() const { return std::get<1>(v_); }
  // The value, or nullopt on any failure.
  std::optional<T> value() && {
    if (!ok()) return std::nullopt;
    return std::move(std::get<0>(v_));
  }

 private:
  std::variant<T, FetchError> v_;
};

using HttpsResult = Fetched<std::string>;

struct HttpsOptions {
  // Bounds the connection set-up and each wait for data.
  double timeout_seconds = 15.0;
  // Bounds the whole transfer, redirects included.
  double deadline_seconds = 120.0;
  // Bodies longer than this are a failure.
  std::size_t max_body_bytes = 16u * 1024 * 1024;
  // PEM trust store; empty means the build's QUILLMER_CA_FILE, or the
  // system's store when that is empty too.
  std::string ca_file;
  // "address:port" (IPv6 addresses in brackets) of peers that may be reached
  // although their address is not public: a stand-in provider on this
  // machine for tests and demo builds. The port must match as well.
  std::vector<std::string> allowed_private_peers;
  // Name overrides, "host:port:address" each, as libcurl's CURLOPT_RESOLVE
  // takes them (tests make a name resolve where they need it to).
  std::vector<std::string> resolve;
  // Once raised, the transfer ends at once as FetchFailure::cancelled.
  CancelToken cancel;
};

// GET url with User-Agent "Quillmer/2.0", redirects followed (at most 10),
// https only, public peers only (see above), certificates verified, no
// content encoding asked for, the system's proxy settings honoured. Returns
// the whole body when the final status is 2xx, otherwise what went wrong:
// a reply of another status keeps its status, body and Retry-After. Never
// throws; safe on any number of threads.
HttpsResult https_fetch(const std::string& url, const HttpsOptions& options = {});

// https_fetch's body, or nullopt for every failure.
std::optional<std::string> https_get(const std::string& url, const HttpsOptions& options = {});

// Many GETs at once over connections kept from one to the next: one I/O
// thread drives every transfer of the session through one libcurl multi
// handle, at most `max_host_connections` connections to each host, TLS
// sessions and the parsed trust store kept, HTTP/2 multiplexed where the
// server offers it. The same rules as https_fetch hold for each request:
// scheme, peers, certificates, time-outs, deadline, body ceiling, cancel.
// fetch() blocks its caller until its transfer ends and may be called from
// any number of threads at once. Ending the session cancels what is left.
class HttpsSession {
 public:
  explicit HttpsSession(int max_host_connections);
  ~HttpsSession();
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  HttpsResult fetch(const std::string& url, const HttpsOptions& options);
  // Connections opened so far.
  long connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a numeric IPv4 or IPv6 address is one the client may connect to
// without an allowance: public unicast only. An IPv4 address embedded in an
// IPv6 one (mapped, NAT64, 6to4) is judged as that IPv4 address. Text that
// is no numeric address gives false.
bool is_public_address(const std::string& numeric_address);

}  // namespace quillmer
