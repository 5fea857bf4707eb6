// How each provider's answers are heard: the body's own code first, then
// the HTTP status, then the client's failure kind.
#include "engines/provider_answers.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quillmer {
namespace {

FetchError status(int code, std::string body = "", std::optional<std::string> retry = {}) {
  FetchError e;
  e.kind = FetchFailure::http_status;
  e.status = code;
  e.body = std::move(body);
  e.retry_after = std::move(retry);
  return e;
}

FetchError kind(FetchFailure k, std::string body = "") {
  FetchError e;
  e.kind = k;
  e.body = std::move(body);
  return e;
}

TEST(ProviderAnswers, EachProvidersWordsAndStatuses) {
  using S = Speaker;
  using H = Heard;
  struct Case {
    const char* name;
    Speaker speaker;
    std::optional<FetchError> failure;  // nullopt: the body came with 2xx
    std::string body;
    Heard heard;
    std::string said;
  };
  const std::string denied =
      R"({"error_message":"The provided API key is invalid. ","status":"REQUEST_DENIED"})";
  const Case cases[] = {
      {"metadata OK", S::streetview_metadata, {}, R"({"status":"OK"})", H::fine, "OK"},
      {"metadata ZERO_RESULTS",
       S::streetview_metadata,
       {},
       R"({"status":"ZERO_RESULTS"})",
       H::fine,
       "ZERO_RESULTS"},
      {"metadata NOT_FOUND",
       S::streetview_metadata,
       {},
       R"({"status":"NOT_FOUND"})",
       H::fine,
       "NOT_FOUND"},
      {"metadata REQUEST_DENIED",
       S::streetview_metadata,
       {},
       denied,
       H::refused,
       "The provided API key is invalid. "},
      {"metadata REQUEST_DENIED sent with 403", S::streetview_metadata, status(403, denied), "",
       H::refused, "The provided API key is invalid. "},
      {"metadata REQUEST_DENIED without words",
       S::streetview_metadata,
       {},
       R"({"status":"REQUEST_DENIED"})",
       H::refused,
       "REQUEST_DENIED"},
      {"metadata OVER_QUERY_LIMIT",
       S::streetview_metadata,
       {},
       R"({"status":"OVER_QUERY_LIMIT"})",
       H::throttled,
       "OVER_QUERY_LIMIT"},
      {"metadata UNKNOWN_ERROR",
       S::streetview_metadata,
       {},
       R"({"status":"UNKNOWN_ERROR"})",
       H::in_trouble,
       "UNKNOWN_ERROR"},
      {"metadata 500 with a fine body", S::streetview_metadata,
       status(500, R"({"status":"ZERO_RESULTS"})"), "", H::in_trouble, "HTTP 500"},
      {"metadata not JSON", S::streetview_metadata, {}, "<html>", H::fine, ""},
      {"view 403", S::streetview_image, status(403, "rejected"), "", H::refused, "HTTP 403"},
      {"view 429", S::streetview_image, status(429), "", H::throttled, "HTTP 429"},
      {"view 503", S::streetview_image, status(503), "", H::in_trouble, "HTTP 503"},
      {"view 404", S::streetview_image, status(404), "", H::fine, "HTTP 404"},
      {"Graph 190 with 401", S::mapillary_graph,
       status(401, R"({"error":{"message":"Invalid OAuth access token","code":190}})"), "",
       H::refused, "Invalid OAuth access token"},
      // The Graph API's error object as Meta documents it ("Handling Errors":
      // message, type, code, fbtrace_id), under the statuses Mapillary's
      // users report: an invalid token answered with 500 (mapillary_issues
      // #1644), the application's request limit (code 4) with 403.
      {"Graph 190 under 500", S::mapillary_graph,
       status(500, R"({"error":{"message":"Invalid OAuth access token - Cannot parse access )"
                   R"(token","type":"OAuthException","code":190,"fbtrace_id":"AWxTmXCv7TnKF"}})"),
       "", H::refused, "Invalid OAuth access token - Cannot parse access token"},
      {"Graph 4 under 403", S::mapillary_graph,
       status(403, R"({"error":{"message":"(#4) Application request limit reached",)"
                   R"("type":"OAuthException","is_transient":true,"code":4,)"
                   R"("fbtrace_id":"AbW8ETyM3cVx"}})"),
       "", H::throttled, "(#4) Application request limit reached"},
      {"Graph 368", S::mapillary_graph, status(403, R"({"error":{"code":368}})"), "", H::refused,
       "code 368"},
      {"Graph 4", S::mapillary_graph, status(400, R"({"error":{"code":4,"message":"Too many"}})"),
       "", H::throttled, "Too many"},
      {"Graph 17", S::mapillary_graph, status(400, R"({"error":{"code":17}})"), "", H::throttled,
       "code 17"},
      {"Graph 613 as text", S::mapillary_graph, status(400, R"({"error":{"code":"613"}})"), "",
       H::throttled, "code 613"},
      {"Graph 429 without a code", S::mapillary_graph, status(429, "{}"), "", H::throttled,
       "HTTP 429"},
      {"Graph 1", S::mapillary_graph, status(500, R"({"error":{"code":1}})"), "", H::in_trouble,
       "code 1"},
      {"Graph 2", S::mapillary_graph, status(503, R"({"error":{"code":2}})"), "", H::in_trouble,
       "code 2"},
      {"Graph 100: a bad request", S::mapillary_graph, status(400, R"({"error":{"code":100}})"), "",
       H::fine, "HTTP 400"},
      {"Graph data", S::mapillary_graph, {}, R"({"data":[]})", H::fine, ""},
      {"thumbnail 403: expired", S::mapillary_thumbnail, status(403), "", H::stale_address,
       "HTTP 403"},
      {"thumbnail 410: expired", S::mapillary_thumbnail, status(410), "", H::stale_address,
       "HTTP 410"},
      {"thumbnail 429", S::mapillary_thumbnail, status(429), "", H::throttled, "HTTP 429"},
      {"Baidu status 101",
       S::baidu_panorama,
       {},
       R"({"status":101,"message":"AK missing"})",
       H::refused,
       "AK missing (status 101)"},
      {"Baidu status 200 in place of an image", S::baidu_panorama,
       kind(FetchFailure::not_an_image, R"({"status":200})"), "", H::refused, "status 200"},
      {"Baidu status 240", S::baidu_panorama, {}, R"({"status":240})", H::refused, "status 240"},
      {"Baidu status 302: daily quota",
       S::baidu_panorama,
       {},
       R"({"status":302})",
       H::quota_spent,
       "status 302"},
      {"Baidu status 301: total quota",
       S::baidu_panorama,
       {},
       R"({"status":"301"})",
       H::quota_spent,
       "status 301"},
      {"Baidu status 401: concurrency",
       S::baidu_panorama,
       {},
       R"({"status":401})",
       H::throttled,
       "status 401"},
      {"Baidu status 601", S::baidu_panorama, {}, R"({"status":601})", H::in_trouble, "status 601"},
      {"Baidu status 402: no panorama",
       S::baidu_panorama,
       {},
       R"({"status":402})",
       H::fine,
       "status 402"},
      {"Baidu probe image", S::baidu_panorama, {}, std::string(600, 'p'), H::fine, ""},
      {"Baidu 502", S::baidu_panorama, status(502, "<html>"), "", H::in_trouble, "HTTP 502"},
      {"tile 401", S::tile, status(401), "", H::refused, "HTTP 401"},
      {"tile 498", S::tile, status(498), "", H::refused, "HTTP 498"},
      {"tile 499", S::tile, status(499), "", H::refused, "HTTP 499"},
      {"tile 429", S::tile, status(429), "", H::throttled, "HTTP 429"},
      {"tile 404", S::tile, status(404), "", H::fine, "HTTP 404"},
      {"no connection", S::tile, kind(FetchFailure::no_connection), "", H::in_trouble,
       "no connection"},
      {"time-out", S::streetview_metadata, kind(FetchFailure::timed_out), "", H::in_trouble,
       "timed out"},
      {"TLS", S::mapillary_graph, kind(FetchFailure::tls), "", H::in_trouble, "TLS"},
      {"a redirect this client will not follow", S::tile, kind(FetchFailure::refused), "", H::fine,
       ""},
      {"too large", S::tile, kind(FetchFailure::too_large), "", H::fine, ""},
      {"cancelled", S::tile, kind(FetchFailure::cancelled), "", H::fine, ""},
      {"not an image from a tile server", S::tile,
       kind(FetchFailure::not_an_image, R"({"status":302})"), "", H::fine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hearing h = hear(c.speaker, c.failure ? &*c.failure : nullptr, c.body);
    EXPECT_EQ(static_cast<int>(h.heard), static_cast<int>(c.heard));
    if (!c.said.empty() || c.heard != Heard::fine) {
      EXPECT_EQ(h.said.find(c.said) == std::string::npos ? h.said : c.said, c.said);
    }
  }
}

TEST(ProviderAnswers, RetryAfterInSecondsOrAsADate) {
  EXPECT_EQ(retry_after_seconds("120"), 120.0);
  EXPECT_EQ(retry_after_seconds(" 0 "), 0.0);
  EXPECT_EQ(retry_after_seconds("Sun, 06 Nov 1994 08:49:37 GMT"), 0.0);  // past
  EXPECT_EQ(retry_after_seconds("99999999999999999999"), 1e9);
  for (const char* bad : {"", "-5", "soon", "1.5", "Sun, 06 Nov 1994"})
    EXPECT_EQ(retry_after_seconds(bad), std::nullopt) << bad;
  std::time_t later = std::time(nullptr) + 3600;
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  const auto wait = retry_after_seconds(text);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(*wait, 3600, 5);
  // Carried from a 429 reply.
  const FetchError e = status(429, "", "7");
  EXPECT_EQ(hear(Speaker::tile, &e).retry_after, 7.0);
}

}  // namespace
}  // namespace quillmer
