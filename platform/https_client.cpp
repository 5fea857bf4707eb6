#include "platform/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#ifndef QUILLMER_CA_FILE
#define QUILLMER_CA_FILE ""
#endif

namespace quillmer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "Quillmer/2.0";
constexpr long kMaxRedirects = 10;

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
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
};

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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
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

// The calling thread's TLS sessions, so that a fresh connection to a host
// seen before resumes its session instead of a full handshake.
CURLSH* thread_sessions() {
  thread_local std::unique_ptr<CURLSH, ShareDeleter> share([] {
    CURLSH* s = curl_share_init();
    if (s) curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }());
  return share.get();
}

bool configure(CURL* h, const std::string& url, const HttpsOptions& options, Transfer& t,
               curl_slist* headers, long timeout_ms) {
  std::string ca = options.ca_file;
  if (ca.empty()) ca = QUILLMER_CA_FILE;
  const long stall_seconds = std::max(1L, (timeout_ms + 999) / 1000);
  const curl_off_t max_body = static_cast<curl_off_t>(std::min<std::size_t>(
      options.max_body_bytes, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())));

  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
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
  if (CURLSH* sessions = thread_sessions()) set(curl_easy_setopt(h, CURLOPT_SHARE, sessions));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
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

// The calling thread's multi handle, kept from call to call. libcurl keeps
// the parsed trust store there, so the system's bundle of some hundred
// certificates is read once per thread instead of once per request (tens of
// milliseconds of CPU each time). Connections are still never reused.
CURLM* thread_multi() {
  thread_local std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  return multi.get();
}

std::optional<std::string> get(const std::string& url, const HttpsOptions& options) {
  if (!global_init()) return std::nullopt;
  if (!(options.timeout_seconds > 0)) return std::nullopt;
  const double timeout_ms_d = std::min(options.timeout_seconds * 1000.0, 86'400'000.0);
  const long timeout_ms = std::max(1L, std::lround(timeout_ms_d));
  const auto timeout = std::chrono::milliseconds(timeout_ms);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  CURLM* multi = thread_multi();
  if (!easy || !multi) return std::nullopt;
  // An empty value removes libcurl's default "Accept: */*": the request
  // carries the User-Agent and nothing else of its own.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) return std::nullopt;

  Transfer t;
  t.easy = easy.get();
  t.max_body = options.max_body_bytes;
  if (!configure(easy.get(), url, options, t, headers.get(), timeout_ms)) return std::nullopt;
  if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) return std::nullopt;
  // The multi handle outlives this call: the transfer leaves it on every way out.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy.get()};

  // Driven through a multi handle so that a stalled server is caught
  // at the exact time-out rather than at libcurl's one-second granularity.
  std::optional<CURLcode> result;
  bool failed = false;
  while (!result && !failed) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      failed = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) result = msg->data.result;
    }
    if (result) break;
    if (running == 0) {
      failed = true;
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (!t.awaiting_connection) {
      const auto idle = Clock::now() - t.last_activity;
      if (idle >= timeout) {
        failed = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(timeout - idle));
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      failed = true;
    }
  }
  if (failed || !result || *result != CURLE_OK || t.too_big) return std::nullopt;

  long status = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    return std::nullopt;
  if (status < 200 || status > 299) return std::nullopt;
  return std::move(t.body);
}

}  // namespace

std::optional<std::string> https_get(const std::string& url, const HttpsOptions& options) {
  try {
    return get(url, options);
  } catch (...) {
    // Out of memory while growing the body, mostly.
    return std::nullopt;
  }
}

}  // namespace quillmer
