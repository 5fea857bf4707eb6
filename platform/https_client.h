// Outgoing HTTPS on libcurl: one GET per call, a fresh connection each time.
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
#include <optional>
#include <string>
#include <vector>

namespace quillmer {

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
  // Asked every tenth of a second or so while the transfer runs; true ends
  // it as a failure.
  std::function<bool()> cancelled;
};

// GET url with User-Agent "Quillmer/2.0", redirects followed (at most 10),
// https only, public peers only (see above), certificates verified, no
// content encoding asked for, the system's proxy settings honoured. Returns
// the whole body when the final status is 2xx; nullopt for every failure,
// a body over max_body_bytes, a passed deadline and a cancel included.
// Never throws; safe on any number of threads.
std::optional<std::string> https_get(const std::string& url, const HttpsOptions& options = {});

// Whether a numeric IPv4 or IPv6 address is one the client may connect to
// without an allowance: public unicast only. An IPv4 address embedded in an
// IPv6 one (mapped, NAT64, 6to4) is judged as that IPv4 address. Text that
// is no numeric address gives false.
bool is_public_address(const std::string& numeric_address);

}  // namespace quillmer
