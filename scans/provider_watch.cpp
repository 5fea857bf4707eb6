#include "scans/provider_watch.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <string_view>

namespace quillmer {

namespace {

constexpr std::size_t kMaxWords = 200;

const char* credential(Speaker speaker) {
  switch (speaker) {
    case Speaker::mapillary_graph:
    case Speaker::mapillary_thumbnail:
      return "access token";
    case Speaker::tile:
      return nullptr;
    default:
      return "API key";
  }
}

// "text." from "text", "text" or "text." alike.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

}  // namespace

ProviderWatch::ProviderWatch(std::string provider, std::string secret, WatchRules rules)
    : provider_(std::move(provider)),
      secret_(std::move(secret)),
      rules_(rules),
      jitter_(std::random_device{}()) {}

std::string ProviderWatch::words(const std::string& said) const {
  std::string out;
  for (char c : said) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || std::iscntrl(u)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  // A provider may quote the key it refused. (A key of a few letters is no
  // secret worth garbling the words for.)
  constexpr std::string_view kHidden = "(the key)";
  if (secret_.size() >= 6)
    for (std::size_t at = 0; (at = out.find(secret_, at)) != std::string::npos;
         at += kHidden.size())
      out.replace(at, secret_.size(), kHidden);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kMaxWords) {
    out.resize(kMaxWords);
    // Never end inside a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…";
  }
  return out;
}

void ProviderWatch::stop(const std::string& message, bool key_refused) const {
  throw ProviderStop(message, key_refused);
}

double ProviderWatch::back_off(int tries) {
  const double base =
      std::min(rules_.longest_wait, rules_.first_wait * std::pow(2.0, std::max(0, tries - 1)));
  std::uniform_real_distribution<double> share(0.5, 1.0);
  return base * share(jitter_);
}

double ProviderWatch::retry_wait(int n) {
  MutexLock lock(mu_);
  const int last = static_cast<int>(std::size(rules_.retry_waits)) - 1;
  const double base = rules_.retry_waits[std::clamp(n - 1, 0, last)];
  std::uniform_real_distribution<double> share(0.75, 1.25);
  return base * share(jitter_) * rules_.wait_scale;
}

std::optional<std::string> ProviderWatch::refused_at_end() const {
  MutexLock lock(mu_);
  if (tile_refusals_ == 0) return std::nullopt;
  return provider_ + " refused the last tile requests of the scan (" + last_refusal_ + ", " +
         std::to_string(tile_refusals_) + (tile_refusals_ == 1 ? " request" : " in a row") +
         "), so it could not see them. Resume the scan once it serves them again.";
}

bool ProviderWatch::in_trouble() const {
  MutexLock lock(mu_);
  return trouble_ > 0;
}

std::chrono::steady_clock::time_point ProviderWatch::not_before() const {
  MutexLock lock(mu_);
  return not_before_;
}

std::optional<double> ProviderWatch::after(const ProviderRequest& request, const Hearing& heard,
                                           int tries, bool insist) {
  MutexLock lock(mu_);
  if (heard.heard == Heard::fine || heard.heard == Heard::stale_address) {
    trouble_ = 0;
    tile_refusals_ = 0;
    return std::nullopt;
  }
  const std::string said = words(heard.said);
  if (heard.heard != Heard::in_trouble) trouble_ = 0;
  if (heard.heard != Heard::refused) tile_refusals_ = 0;
  switch (heard.heard) {
    case Heard::fine:
    case Heard::stale_address:
      return std::nullopt;
    case Heard::refused: {
      const char* what = credential(request.speaker);
      if (!what) {
        last_refusal_ = said;
        if (++tile_refusals_ < rules_.tile_refusals) return std::nullopt;
        stop(provider_ + " refused the tile requests (" + said + ", " +
                 std::to_string(tile_refusals_) +
                 " in a row). Resume the scan once it serves them again.",
             false);
      }
      if (said.rfind("HTTP ", 0) == 0 || said.empty())
        stop(provider_ + " refused the " + what + " (" + (said.empty() ? "no reason given" : said) +
                 ").",
             true);
      stop(provider_ + " refused the " + what + ": " + sentence(said), true);
    }
    case Heard::quota_spent:
      stop(
          provider_ + " says the " +
              (credential(request.speaker) ? credential(request.speaker) : std::string("account")) +
              "'s quota is used up (" + said + "). Resume the scan once it is renewed.",
          false);
    case Heard::throttled: {
      if (heard.retry_after && *heard.retry_after > rules_.longest_retry_after)
        stop(provider_ + " asked to wait " +
                 std::to_string(static_cast<long long>(std::ceil(*heard.retry_after / 60))) +
                 " minutes before the next request (" + said + "). Resume the scan later.",
             false);
      if (tries >= rules_.throttle_tries)
        stop(provider_ + " kept asking the scan to slow down (" + said + ") after " +
                 std::to_string(tries) + " tries. Resume the scan later, or with a longer pause.",
             false);
      const double wait =
          (heard.retry_after ? std::max(0.0, *heard.retry_after) : back_off(tries)) *
          rules_.wait_scale;
      not_before_ =
          std::max(not_before_, std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(wait)));
      return wait;
    }
    case Heard::in_trouble:
      last_trouble_ = said;
      if (++trouble_ < rules_.trouble_run) {
        if (insist) return back_off(trouble_) * rules_.wait_scale;
        return std::nullopt;
      }
      stop(provider_ + " is not answering (" + last_trouble_ + ", " + std::to_string(trouble_) +
               " requests in a row). Resume the scan once it is back; it asks again for what it "
               "missed.",
           false);
  }
  return std::nullopt;
}

}  // namespace quillmer
