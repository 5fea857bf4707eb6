#include "engines/provider_answers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "engines/provider_env.h"

namespace quillmer {

namespace {

using nlohmann::json;

bool one_of(long code, std::initializer_list<long> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string text_member(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<long> integer_member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long>();
  if (it->is_string()) {  // some providers send their codes as text
    const std::string& s = it->get_ref<const std::string&>();
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  return std::nullopt;
}

Hearing said(Heard heard, std::string words) { return {heard, std::move(words), std::nullopt}; }

// Street View metadata: the body's "status" decides, whatever the HTTP status.
std::optional<Hearing> streetview_status(std::string_view body) {
  const json reply = parse_reply(body);
  if (!reply.is_object()) return std::nullopt;
  const std::string status = text_member(reply, "status");
  if (status.empty()) return std::nullopt;
  const std::string words = text_member(reply, "error_message");
  if (status == "REQUEST_DENIED") return said(Heard::refused, words.empty() ? status : words);
  if (status == "OVER_QUERY_LIMIT") return said(Heard::throttled, status);
  if (status == "UNKNOWN_ERROR") return said(Heard::in_trouble, status);
  return said(Heard::fine, status);  // OK, ZERO_RESULTS, NOT_FOUND, INVALID_REQUEST
}

struct ErrorObject {
  long code = 0;
  std::string words;  // its message, else "code N"
};

// {"error": {"code": .., "message": ..}}: the Graph API's failures, and those
// of ArcGIS and Google tile servers, which may come with HTTP 200.
std::optional<ErrorObject> error_object(std::string_view body) {
  const json reply = parse_reply(body);
  if (!reply.is_object()) return std::nullopt;
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return std::nullopt;
  const std::optional<long> code = integer_member(*error, "code");
  if (!code) return std::nullopt;
  std::string words = text_member(*error, "message");
  if (words.empty()) words = "code " + std::to_string(*code);
  return ErrorObject{*code, std::move(words)};
}

std::optional<Hearing> graph_error(std::string_view body) {
  std::optional<ErrorObject> error = error_object(body);
  if (!error) return std::nullopt;
  if (one_of(error->code, {190, 368})) return said(Heard::refused, std::move(error->words));
  // The application's, the user's, the page's and a custom request limit.
  if (one_of(error->code, {4, 17, 32, 613})) return said(Heard::throttled, std::move(error->words));
  if (one_of(error->code, {1, 2})) return said(Heard::in_trouble, std::move(error->words));
  return std::nullopt;  // another error: the HTTP status tells the rest
}

// Baidu's JSON "status" sent in place of an image.
std::optional<Hearing> baidu_status(std::string_view body) {
  if (body.empty() || body.front() != '{') return std::nullopt;
  const json reply = parse_reply(body);
  if (!reply.is_object()) return std::nullopt;
  const std::optional<long> status = integer_member(reply, "status");
  if (!status) return std::nullopt;
  std::string words = "status " + std::to_string(*status);
  const std::string message = text_member(reply, "message");
  if (!message.empty()) words = message + " (" + words + ")";
  // The key check in front of the panorama service and the service itself
  // give 302, 401 and 402 different meanings (a spent daily quota or a bad
  // coordinate; too many requests at once or a failed panorama lookup; again
  // too many, or no panorama here). The key check's words speak of
  // concurrent requests (并发) or of a quota (配额), so they decide.
  if (one_of(*status, {301, 302, 401, 402})) {
    if (message.find("并发") != std::string::npos) return said(Heard::throttled, words);
    if (message.find("配额") != std::string::npos) return said(Heard::quota_spent, words);
  }
  if (one_of(*status, {101, 102, 200, 210, 211, 220, 230, 240, 250, 251, 509}))
    return said(Heard::refused, words);
  if (one_of(*status, {301, 302})) return said(Heard::quota_spent, words);
  if (*status == 401) return said(Heard::throttled, words);
  if (one_of(*status, {508, 601})) return said(Heard::in_trouble, words);
  return said(Heard::fine, words);  // 0, 402 (no panorama here), and the rest
}

// What an HTTP status says when the body said nothing.
Hearing from_status(Speaker speaker, int status) {
  const std::string words = "HTTP " + std::to_string(status);
  if (status == 429) return said(Heard::throttled, words);
  if (status >= 500 && status <= 599) return said(Heard::in_trouble, words);
  if (speaker == Speaker::mapillary_thumbnail)
    return said(status == 403 || status == 410 ? Heard::stale_address : Heard::fine, words);
  if (status == 401 || status == 403) return said(Heard::refused, words);
  if (speaker == Speaker::tile && (status == 498 || status == 499))
    return said(Heard::refused, words);
  return said(Heard::fine, words);  // 404 and the like: nothing there
}

// A tile server's error object reads like the HTTP status it names: ArcGIS
// refuses a token with code 498 or 499 in the body of an HTTP 200 reply.
std::optional<Hearing> tile_error(std::string_view body) {
  std::optional<ErrorObject> error = error_object(body);
  if (!error) return std::nullopt;
  const int code = error->code >= 100 && error->code <= 599 ? static_cast<int>(error->code) : 0;
  Hearing h = from_status(Speaker::tile, code);
  h.said = std::move(error->words);
  return h;
}

std::optional<Hearing> from_body(Speaker speaker, std::string_view body) {
  switch (speaker) {
    case Speaker::streetview_metadata:
      return streetview_status(body);
    case Speaker::mapillary_graph:
      return graph_error(body);
    case Speaker::baidu_panorama:
      return baidu_status(body);
    case Speaker::tile:
      return tile_error(body);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<double> retry_after_seconds(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    if (value.size() > 9) return 1e9;  // beyond any wait worth taking
    long seconds = 0;
    std::from_chars(value.data(), value.data() + value.size(), seconds);
    return static_cast<double>(seconds);
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t at = timegm(&tm);
  const double wait = std::difftime(at, std::time(nullptr));
  return wait > 0 ? wait : 0.0;
}

Hearing hear(Speaker speaker, const FetchError* failure, std::string_view body) {
  try {
    if (!failure) return from_body(speaker, body).value_or(Hearing{});
    switch (failure->kind) {
      case FetchFailure::no_connection:
      case FetchFailure::timed_out:
      case FetchFailure::tls:
        return said(Heard::in_trouble, failure_name(failure->kind));
      case FetchFailure::not_an_image:
        // A body that is no image: for Baidu, its status in place of one.
        return from_body(speaker, failure->body).value_or(Hearing{});
      case FetchFailure::http_status: {
        Hearing h =
            from_body(speaker, failure->body).value_or(from_status(speaker, failure->status));
        if (h.heard == Heard::fine && failure->status >= 500)
          h = from_status(speaker, failure->status);
        if (failure->retry_after) h.retry_after = retry_after_seconds(*failure->retry_after);
        return h;
      }
      case FetchFailure::refused:  // this client would not go there: not the provider
      case FetchFailure::too_large:
      case FetchFailure::cancelled:
      case FetchFailure::failed:  // a redirect loop, out of memory: nothing said of the provider
        break;
    }
  } catch (...) {
    // Out of memory reading a reply: nothing more is known of it.
  }
  return {};
}

}  // namespace quillmer
