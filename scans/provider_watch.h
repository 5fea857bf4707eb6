// How a scan listens to its provider across requests: a refused key or a
// spent quota stops it at once, a throttle is waited out and asked again, a
// run of failures in a row shows the provider is down and stops it too.
// Isolated failures go on as no image or not covered. A stopped scan keeps
// its matches and can be resumed.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "engines/provider_env.h"
#include "platform/mutex.h"

namespace quillmer {

struct WatchRules {
  // A request that fails as a provider in trouble fails (a reset, a time-out,
  // a 5xx) is asked again this many times, after these waits (seconds,
  // jittered by a quarter either way), before the failure counts.
  int retries = 2;
  double retry_waits[2] = {0.5, 2};
  int trouble_run = 6;     // failures in a row that show the provider is down
  int tile_refusals = 3;   // refused tiles in a row: one tile may be forbidden alone
  int throttle_tries = 8;  // asks of one request while the provider throttles
  double first_wait = 1, longest_wait = 60;  // seconds of back-off
  double longest_retry_after = 900;          // a longer Retry-After stops the scan instead
  double wait_scale = 1;                     // multiplies every wait (tests shorten them)
};

// Thrown when the provider stops the scan; its message says why and never
// holds the key.
struct ProviderStop : std::runtime_error {
  ProviderStop(const std::string& message, bool key_refused)
      : std::runtime_error(message), key_refused(key_refused) {}
  bool key_refused;  // a resume needs another key or token
};

class ProviderWatch {
 public:
  // `provider`: the name the messages give it ("Google", "Esri"); `secret`:
  // the scan's key, kept out of every message.
  ProviderWatch(std::string provider, std::string secret, WatchRules rules = {});

  // After the answer to the `tries`-th ask (from 1) of one request: seconds
  // to wait before asking it again, or nullopt to go on with the answer.
  // Throws ProviderStop when the scan must stop. `insist`: a request the
  // whole scan rests on (a search), asked again after a failure too, until
  // the failures in a row show an outage.
  std::optional<double> after(const ProviderRequest& request, const Hearing& heard, int tries,
                              bool insist = false);

  // Whether the last answers were failures in a row, not yet enough to stop.
  bool in_trouble() const;

  // How often a request that failed in trouble is asked again before its
  // failure is heard by after(), and how long to wait before the n-th time
  // (from 1), scaled.
  int retries() const { return rules_.retries; }
  double retry_wait(int n);

  // The scan's message when its last tile requests were refused, fewer in a
  // row than stop it: as the scan ends, they mean it could not see all it
  // asked for. nullopt when the last answer was not a refusal.
  std::optional<std::string> refused_at_end() const;

  // No request goes out before this time: a throttle heard on any request
  // slows every one of them.
  std::chrono::steady_clock::time_point not_before() const;

  // Safe on any number of threads: the requests of a scan's parallel slots
  // are heard in the order they end.

 private:
  [[noreturn]] void stop(const std::string& message, bool key_refused) const;
  // The provider's words made fit for a message: one line, short, no key.
  std::string words(const std::string& said) const;
  double back_off(int tries) REQUIRES(mu_);

  const std::string provider_, secret_;
  const WatchRules rules_;
  mutable Mutex mu_;
  std::chrono::steady_clock::time_point not_before_ GUARDED_BY(mu_){};
  int trouble_ GUARDED_BY(mu_) = 0;
  int tile_refusals_ GUARDED_BY(mu_) = 0;
  std::string last_trouble_ GUARDED_BY(mu_);
  std::string last_refusal_ GUARDED_BY(mu_);
  std::minstd_rand jitter_ GUARDED_BY(mu_);
};

}  // namespace quillmer
