#include "platform/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/mutex.h"

#ifndef QUILLMER_CA_FILE
#define QUILLMER_CA_FILE ""
#endif

namespace quillmer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "Quillmer/2.0";
constexpr long kMaxRedirects = 10;

// ---- Which peers may be reached ---------------------------------------------

using V6 = std::array<std::uint8_t, 16>;

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// Public unicast IPv4: none of the special-purpose blocks (RFC 6890 and its
// updates), multicast, reserved or broadcast.
bool public_v4(std::uint32_t a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } kBlocked[] = {
      {0x00000000, 8},   // "this network", 0.0.0.0 included
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // IETF protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast included
  };
  for (const auto& b : kBlocked)
    if (in_v4(a, b.net, b.bits)) return false;
  return true;
}

std::uint32_t v4_at(const V6& a, int offset) {
  return (std::uint32_t{a[offset]} << 24) | (std::uint32_t{a[offset + 1]} << 16) |
         (std::uint32_t{a[offset + 2]} << 8) | a[offset + 3];
}

bool prefix_is(const V6& a, std::initializer_list<std::uint8_t> bytes) {
  return std::equal(bytes.begin(), bytes.end(), a.begin());
}

// Public IPv6: global unicast (2000::/3) outside its special-purpose blocks;
// an embedded IPv4 address is judged as IPv4.
bool public_v6(const V6& a) {
  if (prefix_is(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})) return public_v4(v4_at(a, 12));
  if (prefix_is(a, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}))  // NAT64
    return public_v4(v4_at(a, 12));
  if (prefix_is(a, {0x20, 0x02})) return public_v4(v4_at(a, 2));  // 6to4
  if ((a[0] & 0xE0) != 0x20) return false;  // loopback, ULA, link-local, multicast, ...
  if (prefix_is(a, {0x20, 0x01, 0x0D, 0xB8})) return false;       // documentation
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] < 0x02) return false;  // IETF protocol assignments
  return true;
}

// A connected-to address and port, IPv4-mapped IPv6 taken as IPv4.
struct Peer {
  bool v4 = false;
  std::uint32_t a4 = 0;
  V6 a6{};
  unsigned port = 0;

  bool operator==(const Peer& o) const {
    return v4 == o.v4 && port == o.port && (v4 ? a4 == o.a4 : a6 == o.a6);
  }
  bool is_public() const { return v4 ? public_v4(a4) : public_v6(a6); }
};

Peer from_v6(const V6& a, unsigned port) {
  Peer p;
  p.port = port;
  if (prefix_is(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})) {
    p.v4 = true;
    p.a4 = v4_at(a, 12);
  } else {
    p.a6 = a;
  }
  return p;
}

std::optional<Peer> peer_of(const sockaddr* sa, std::size_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    Peer p;
    p.v4 = true;
    p.a4 = ntohl(in.sin_addr.s_addr);
    p.port = ntohs(in.sin_port);
    return p;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof in);
    V6 a;
    std::memcpy(a.data(), &in.sin6_addr, 16);
    return from_v6(a, ntohs(in.sin6_port));
  }
  return std::nullopt;
}

// "1.2.3.4" or "::1" (no port).
std::optional<Peer> parse_address(const std::string& text) {
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    Peer p;
    p.v4 = true;
    p.a4 = ntohl(a4.s_addr);
    return p;
  }
  V6 a6;
  if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return from_v6(a6, 0);
  return std::nullopt;
}

// "1.2.3.4:443" or "[::1]:443".
std::optional<Peer> parse_peer(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  auto p = parse_address(host);
  if (p) p->port = port;
  return p;
}

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// The addresses of the proxy that libcurl takes from the environment for an
// https URL (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, the first one
// set), with its port. The user chose that peer, so it is reached wherever it
// lies; it resolves the provider's names itself. Empty without a proxy.
std::vector<Peer> proxy_peers() {
  const char* value = nullptr;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return {};
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, value,
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  char *host = nullptr, *port = nullptr, *scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, 0);
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string h = host ? host : "";
  // libcurl's default proxy port, 443 for an HTTPS proxy.
  std::string p = port ? port : (scheme && std::strcmp(scheme, "https") == 0 ? "443" : "1080");
  curl_free(host);
  curl_free(port);
  curl_free(scheme);
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (h.empty() || getaddrinfo(h.c_str(), p.c_str(), &hints, &found) != 0) return {};
  std::vector<Peer> out;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (auto peer = peer_of(a->ai_addr, a->ai_addrlen)) out.push_back(*peer);
  freeaddrinfo(found);
  return out;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::size_t max_body = 0;
  bool too_big = false;
  // Time of the last sign of life from the server: connection made, header
  // line or body bytes. Between a redirect's reply and the next connection
  // the connect time-out governs instead.
  Clock::time_point last_activity = Clock::now();
  bool awaiting_connection = true;
  // Non-public peers that may be reached all the same.
  std::vector<Peer> allowed;
  // A connection refused by on_open_socket: the peer may not be reached.
  bool refused_peer = false;
  // The Retry-After header of the reply being read (of the last reply, once
  // the transfer is over).
  std::optional<std::string> retry_after;
  // Counts each connection this transfer opens, when set.
  std::atomic<long>* opened = nullptr;
};

// Called by libcurl for every connection it makes, with the resolved
// address: the one place that sees where a request really goes.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto peer = peer_of(&address->addr, address->addrlen);
  if (!peer) return CURL_SOCKET_BAD;
  if (!peer->is_public() &&
      std::find(t->allowed.begin(), t->allowed.end(), *peer) == t->allowed.end()) {
    t->refused_peer = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD && t->opened) t->opened->fetch_add(1, std::memory_order_relaxed);
  return fd;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (n > t->max_body - t->body.size()) {
    t->too_big = true;
    return 0;  // anything but n aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// The value of a header line "Name: value\r\n" when its name is `name`
// (lower case), without the surrounding blanks.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon != name.size()) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  return std::string(value);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t->retry_after.reset();  // a new reply begins
  if (auto value = header_value(line, "retry-after")) t->retry_after = std::move(*value);
  // Intermediate replies (a redirect that will be followed) end with a blank
  // line and are followed by a fresh connection; its set-up is bounded by the
  // connect time-out, not by the wait for data.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) t->awaiting_connection = true;
  }
  return n;
}

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->awaiting_connection = false;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

// TLS sessions shared by every transfer, so that a fresh connection to a
// host seen before resumes its session instead of a full handshake. libcurl
// asks for a lock round each use of the shared data.
class SharedSessions {
 public:
  SharedSessions() : share_(curl_share_init()) {
    if (!share_) return;
    if (curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &SharedSessions::lock) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &SharedSessions::unlock) !=
            CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
      share_.reset();
  }
  CURLSH* get() const { return share_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedSessions*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedSessions*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  // They guard libcurl's shared TLS sessions, which libcurl locks and
  // unlocks through the two callbacks above: no field of ours.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
};

CURLSH* shared_sessions() {
  static SharedSessions* sessions = new SharedSessions();  // lives as long as the process
  return sessions->get();
}

bool configure(CURL* h, const std::string& url, const HttpsOptions& options, Transfer& t,
               curl_slist* headers, curl_slist* resolve, long timeout_ms, long deadline_ms,
               bool keep) {
  std::string ca = options.ca_file;
  if (ca.empty()) ca = QUILLMER_CA_FILE;
  const long stall_seconds = std::max(1L, (timeout_ms + 999) / 1000);
  const curl_off_t max_body = static_cast<curl_off_t>(std::min<std::size_t>(
      options.max_body_bytes, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())));

  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t));
  if (resolve) set(curl_easy_setopt(h, CURLOPT_RESOLVE, resolve));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!ca.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()));
  // The trust store is the bundle file alone (the given one, or the system's
  // bundle that libcurl names by default). With no certificate folder as
  // well, libcurl keeps the parsed bundle in the thread's multi handle.
  set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  if (CURLSH* sessions = shared_sessions()) set(curl_easy_setopt(h, CURLOPT_SHARE, sessions));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (!keep) {
    set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  }
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, deadline_ms)));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, deadline_ms));
  // libcurl's own stall guard, in whole seconds; the poll loop in https_get
  // enforces the exact time-out on top of it.
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected));
  set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &t));
  return ok;
}

// Multi handles kept from call to call, each used by one transfer at a
// time. libcurl keeps the parsed trust store in a multi handle, so the
// system's bundle of some hundred certificates is read once per handle
// instead of once per request (tens of milliseconds of CPU each time).
// Connections are still never reused.
class MultiPool {
 public:
  // A handle of the pool, or a new one when all are in use.
  std::unique_ptr<CURLM, MultiDeleter> take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        auto m = std::move(free_.back());
        free_.pop_back();
        return m;
      }
    }
    return std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init());
  }
  void give_back(std::unique_ptr<CURLM, MultiDeleter> m) {
    MutexLock lock(mu_);
    if (m && free_.size() < kKept) free_.push_back(std::move(m));
  }

 private:
  // As many as transfers may run at once (one per scan), so that a handle,
  // with its parsed trust store, is made once and not for every request.
  static constexpr std::size_t kKept = 256;
  Mutex mu_;
  std::vector<std::unique_ptr<CURLM, MultiDeleter>> free_ GUARDED_BY(mu_);
};

MultiPool& multi_pool() {
  static MultiPool* pool = new MultiPool();  // lives as long as the process
  return *pool;
}

// Seconds as whole milliseconds, at least 1 and at most a day.
long clamp_ms(double seconds) {
  return std::max(1L, std::lround(std::min(seconds * 1000.0, 86'400'000.0)));
}

// What a finished transfer's libcurl code says went wrong.
FetchFailure failure_of(CURLcode code, const Transfer& t) {
  if (t.too_big) return FetchFailure::too_large;
  if (t.refused_peer) return FetchFailure::refused;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FetchFailure::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FetchFailure::no_connection;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFailure::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FetchFailure::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return FetchFailure::too_large;
    default:
      return FetchFailure::failed;
  }
}

// One transfer set up: its easy handle, the lists it points into, the state
// its callbacks share, and its time limits.
struct Prepared {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers, resolve;
  std::unique_ptr<Transfer> t;  // where the callbacks find it: never moves
  Clock::duration timeout{};
  Clock::time_point deadline;
  CancelToken cancel;
};

// Sets one GET up, or says why it cannot go.
std::variant<Prepared, FetchFailure> prepare(const std::string& url, const HttpsOptions& options,
                                             bool keep, std::atomic<long>* opened) {
  if (!global_init()) return FetchFailure::failed;
  if (!(options.timeout_seconds > 0) || !(options.deadline_seconds > 0))
    return FetchFailure::timed_out;
  const long timeout_ms = clamp_ms(options.timeout_seconds);
  const long deadline_ms = clamp_ms(options.deadline_seconds);
  Prepared p;
  p.timeout = std::chrono::milliseconds(timeout_ms);
  p.deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  p.cancel = options.cancel;

  p.easy.reset(curl_easy_init());
  if (!p.easy) return FetchFailure::failed;
  // An empty value removes libcurl's default "Accept: */*": the request
  // carries the User-Agent and nothing else of its own.
  p.headers.reset(curl_slist_append(nullptr, "Accept:"));
  if (!p.headers) return FetchFailure::failed;
  for (const std::string& entry : options.resolve) {
    curl_slist* grown = curl_slist_append(p.resolve.get(), entry.c_str());
    if (!grown) return FetchFailure::failed;
    p.resolve.release();
    p.resolve.reset(grown);
  }

  p.t = std::make_unique<Transfer>();
  Transfer& t = *p.t;
  t.easy = p.easy.get();
  t.max_body = options.max_body_bytes;
  t.opened = opened;
  for (const std::string& text : options.allowed_private_peers)
    if (auto peer = parse_peer(text)) t.allowed.push_back(*peer);
  for (const Peer& peer : proxy_peers()) t.allowed.push_back(peer);
  if (!configure(p.easy.get(), url, options, t, p.headers.get(), p.resolve.get(), timeout_ms,
                 deadline_ms, keep))
    return FetchFailure::refused;
  return p;
}

// Whether a transfer in progress must stop now: cancelled, past its
// deadline, or silent for longer than its time-out. Otherwise shortens
// `wait` to when it must be looked at again. (A cancel wakes the loop that
// waits: see wake_on_cancel.)
std::optional<FetchFailure> overdue(const Prepared& p, Clock::time_point now,
                                    std::chrono::milliseconds& wait) {
  if (p.cancel.raised()) return FetchFailure::cancelled;
  if (now >= p.deadline) return FetchFailure::timed_out;
  wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now));
  if (!p.t->awaiting_connection) {
    const auto idle = now - p.t->last_activity;
    if (idle >= p.timeout) return FetchFailure::timed_out;
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.timeout - idle));
  }
  return std::nullopt;
}

// Wakes a multi handle's poll the moment a cancel token is raised, so that
// the loop waiting in it sees the cancel at once.
class WakeOnCancel {
 public:
  WakeOnCancel(const CancelToken& cancel, CURLM* multi) : callback_(cancel.token(), Wake{multi}) {}

 private:
  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };
  std::stop_callback<Wake> callback_;
};

// What a finished transfer gave.
HttpsResult finished(Prepared& p, CURLcode result) {
  using R = HttpsResult;
  Transfer& t = *p.t;
  if (result != CURLE_OK || t.too_big) return R::failure(failure_of(result, t));
  long status = 0;
  if (curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    return R::failure(FetchFailure::failed);
  if (status < 200 || status > 299) {
    FetchError e{FetchFailure::http_status, static_cast<int>(status), std::move(t.body),
                 std::move(t.retry_after)};
    return R(std::move(e));
  }
  return R(std::move(t.body));
}

// Drives the transfers of one multi handle: the one loop every request goes
// through, alone on its caller's thread or with many others on a session's
// I/O thread. Each transfer's easy handle carries its entry on
// CURLOPT_PRIVATE, as libcurl's own multi examples do. Used by one thread
// at a time.
class Driver {
 public:
  using Done = std::function<void(HttpsResult)>;

  explicit Driver(CURLM* multi) : multi_(multi) {}
  // Whatever is still running ends as cancelled.
  ~Driver() {
    while (!entries_.empty()) end(entries_.front(), HttpsResult::failure(FetchFailure::cancelled));
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts a transfer; `done` gets its result once it ends, after it has
  // left the handle. A transfer the handle will not take ends at once.
  void add(Prepared p, Done done) {
    auto entry = std::make_unique<Entry>(Entry{std::move(p), std::move(done), {}});
    Entry* e = entry.get();
    if (curl_easy_setopt(e->p.easy.get(), CURLOPT_PRIVATE, e) != CURLE_OK ||
        curl_multi_add_handle(multi_, e->p.easy.get()) != CURLM_OK) {
      e->done(HttpsResult::failure(FetchFailure::failed));
      return;
    }
    entries_.push_front(std::move(entry));
    e->at = entries_.begin();
  }

  bool idle() const { return entries_.empty(); }

  // One round: libcurl moves every transfer on, those that finished or are
  // overdue (cancelled, past their deadline, silent past their time-out)
  // end, and then, with some still running, the thread waits for activity,
  // a wake-up (curl_multi_wakeup) or the next time one must be looked at.
  void step() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      while (!entries_.empty()) end(entries_.front(), HttpsResult::failure(FetchFailure::failed));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      if (!priv) continue;
      auto* e = reinterpret_cast<Entry*>(priv);
      end(*e->at, finished(e->p, msg->data.result));
    }
    // Every transfer libcurl still runs is counted in `running`; one it no
    // longer runs without having said how it ended never will.
    if (running == 0)
      while (!entries_.empty()) end(entries_.front(), HttpsResult::failure(FetchFailure::failed));
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto& entry = *it++;
      if (auto failure = overdue(entry->p, now, wait)) end(entry, HttpsResult::failure(*failure));
    }
    if (!entries_.empty())
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

 private:
  struct Entry {
    Prepared p;
    Done done;
    std::list<std::unique_ptr<Entry>>::iterator at;
  };

  void end(std::unique_ptr<Entry>& entry, HttpsResult result) {
    std::unique_ptr<Entry> e = std::move(entry);
    entries_.erase(e->at);
    curl_multi_remove_handle(multi_, e->p.easy.get());
    e->done(std::move(result));
  }

  CURLM* const multi_;
  std::list<std::unique_ptr<Entry>> entries_;
};

// A request alone: a session of one on the caller's thread, on a fresh
// connection that is closed after it.
HttpsResult get(const std::string& url, const HttpsOptions& options) {
  using R = HttpsResult;
  auto prepared = prepare(url, options, /*keep=*/false, nullptr);
  if (auto* failure = std::get_if<FetchFailure>(&prepared)) return R::failure(*failure);
  const CancelToken cancel = std::get<Prepared>(prepared).cancel;

  // The multi handle goes back to the pool once the driver, and with it the
  // transfer, has left it, on every way out.
  struct Lease {
    std::unique_ptr<CURLM, MultiDeleter> multi = multi_pool().take();
    ~Lease() {
      if (multi) multi_pool().give_back(std::move(multi));
    }
  } lease;
  if (!lease.multi) return R::failure(FetchFailure::failed);
  std::optional<HttpsResult> result;
  Driver driver(lease.multi.get());
  // Driven through a multi handle so that a stalled server is caught at the
  // exact time-out rather than at libcurl's one-second granularity.
  // Declared after the driver: the wake-up is gone before the transfer.
  const WakeOnCancel wake(cancel, lease.multi.get());
  driver.add(std::move(std::get<Prepared>(prepared)),
             [&](HttpsResult r) { result = std::move(r); });
  while (!result) driver.step();
  return std::move(*result);
}

}  // namespace

bool is_public_address(const std::string& numeric_address) {
  const auto p = parse_address(numeric_address);
  return p && p->is_public();
}

const char* failure_name(FetchFailure kind) {
  switch (kind) {
    case FetchFailure::refused:
      return "refused";
    case FetchFailure::no_connection:
      return "no connection";
    case FetchFailure::timed_out:
      return "timed out";
    case FetchFailure::tls:
      return "TLS failure";
    case FetchFailure::http_status:
      return "HTTP status";
    case FetchFailure::too_large:
      return "too large";
    case FetchFailure::cancelled:
      return "cancelled";
    case FetchFailure::not_an_image:
      return "not an image";
    case FetchFailure::failed:
      break;
  }
  return "failed";
}

HttpsResult https_fetch(const std::string& url, const HttpsOptions& options) {
  try {
    return get(url, options);
  } catch (...) {
    // Out of memory while growing the body, mostly.
    return HttpsResult::failure(FetchFailure::failed);
  }
}

std::optional<std::string> https_get(const std::string& url, const HttpsOptions& options) {
  return https_fetch(url, options).value();
}

// ---- Many transfers over kept connections -----------------------------------

struct HttpsSession::Impl {
  struct Job {
    Prepared p;
    std::shared_ptr<std::promise<HttpsResult>> done;
  };

  explicit Impl(int max_host_connections) : multi(curl_multi_init()) {
    if (!multi) return;
    const long n = std::max(1, max_host_connections);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, n);
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, n);
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    io = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi.get());
    if (io.joinable()) io.join();
  }

  HttpsResult fetch(const std::string& url, const HttpsOptions& options) {
    if (!multi) return HttpsResult::failure(FetchFailure::failed);
    auto prepared = prepare(url, options, /*keep=*/true, &opened);
    if (auto* failure = std::get_if<FetchFailure>(&prepared)) return HttpsResult::failure(*failure);
    Job job{std::move(std::get<Prepared>(prepared)), std::make_shared<std::promise<HttpsResult>>()};
    std::future<HttpsResult> result = job.done->get_future();
    const CancelToken cancel = job.p.cancel;
    {
      MutexLock lock(mu);
      if (stopping) return HttpsResult::failure(FetchFailure::cancelled);
      queued.push_back(std::move(job));
    }
    curl_multi_wakeup(multi.get());
    // A cancel wakes the I/O thread, which then ends the transfer.
    const WakeOnCancel wake(cancel, multi.get());
    return result.get();
  }

  // The I/O thread: every transfer of the session goes through its one
  // multi handle, which keeps the connections and the parsed trust store.
  // Once it stops, whatever is left ends as cancelled.
  void run() {
    Driver driver(multi.get());
    for (;;) {
      std::vector<Job> starting;
      {
        MutexLock lock(mu);
        if (stopping) break;
        starting.swap(queued);
      }
      for (Job& job : starting)
        driver.add(std::move(job.p),
                   [done = std::move(job.done)](HttpsResult r) { done->set_value(std::move(r)); });
      driver.step();
      // With nothing running, the step does not wait: the next request, or
      // the end of the session, wakes the thread.
      // (A wake-up made before the wait still ends it.)
      if (driver.idle()) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    MutexLock lock(mu);
    for (Job& job : queued) job.done->set_value(HttpsResult::failure(FetchFailure::cancelled));
    queued.clear();
  }

  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::atomic<long> opened{0};
  Mutex mu;
  std::vector<Job> queued GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread io;
};

HttpsSession::HttpsSession(int max_host_connections)
    : impl_(std::make_unique<Impl>(max_host_connections)) {}

HttpsSession::~HttpsSession() = default;

HttpsResult HttpsSession::fetch(const std::string& url, const HttpsOptions& options) {
  try {
    return impl_->fetch(url, options);
  } catch (...) {
    return HttpsResult::failure(FetchFailure::failed);
  }
}

long HttpsSession::connections_opened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

}  // namespace quillmer
