// How each provider's answers are heard: the body's own code first, then
// the HTTP status, then the client's failure kind. The replies below are the
// providers' own, as their documentation shows them or as users recorded
// them; each names its source.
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

// A body that came with 200 where an image was asked for.
FetchError in_place_of_an_image(std::string body) {
  FetchError e = kind(FetchFailure::not_an_image, std::move(body));
  e.status = 200;
  return e;
}

struct Case {
  const char* name;
  Speaker speaker;
  std::optional<FetchError> failure;  // nullopt: the body came with 2xx
  std::string body;
  Heard heard;
  std::string said;  // found within what was heard; empty: not checked
};

void expect_heard(const Case& c) {
  SCOPED_TRACE(c.name);
  const Hearing h = hear(c.speaker, c.failure ? &*c.failure : nullptr, c.body);
  EXPECT_EQ(static_cast<int>(h.heard), static_cast<int>(c.heard));
  if (!c.said.empty()) {
    EXPECT_NE(h.said.find(c.said), std::string::npos) << h.said;
  }
}

using S = Speaker;
using H = Heard;

TEST(ProviderAnswers, StreetViewMetadataAndImages) {
  const Case cases[] = {
      // A metadata reply as a user recorded it
      // (https://github.com/robolyst/streetview/issues/10), with the fields
      // that "Street View Image Metadata" lists
      // (https://developers.google.com/maps/documentation/streetview/metadata).
      {"metadata OK",
       S::streetview_metadata,
       {},
       R"({
   "copyright" : "© 2017 Google",
   "date" : "2016-05",
   "location" : {
      "lat" : 48.85783227207914,
      "lng" : 2.295226175151347
   },
   "pano_id" : "tu510ie_z4ptBZYo2BGEJg",
   "status" : "OK"
})",
       H::fine,
       "OK"},
      // The other status codes of that page; it shows no more of their
      // bodies than the status itself.
      {"metadata ZERO_RESULTS",
       S::streetview_metadata,
       {},
       R"({
   "status" : "ZERO_RESULTS"
})",
       H::fine,
       "ZERO_RESULTS"},
      {"metadata NOT_FOUND",
       S::streetview_metadata,
       {},
       R"({"status" : "NOT_FOUND"})",
       H::fine,
       "NOT_FOUND"},
      {"metadata INVALID_REQUEST",
       S::streetview_metadata,
       {},
       R"({"status" : "INVALID_REQUEST"})",
       H::fine,
       "INVALID_REQUEST"},
      {"metadata OVER_QUERY_LIMIT",
       S::streetview_metadata,
       {},
       R"({"status" : "OVER_QUERY_LIMIT"})",
       H::throttled,
       "OVER_QUERY_LIMIT"},
      {"metadata UNKNOWN_ERROR (temporary, says the page)",
       S::streetview_metadata,
       {},
       R"({"status" : "UNKNOWN_ERROR"})",
       H::in_trouble,
       "UNKNOWN_ERROR"},
      {"metadata REQUEST_DENIED without words",
       S::streetview_metadata,
       {},
       R"({"status" : "REQUEST_DENIED"})",
       H::refused,
       "REQUEST_DENIED"},
      // A Maps web service's denial as a maintainer of Google's client
      // library quoted it (https://github.com/googlemaps/google-maps-services-js/issues/507).
      {"metadata REQUEST_DENIED with error_message",
       S::streetview_metadata,
       {},
       R"({
   "error_message" : "The provided API key is invalid.",
   "results" : [],
   "status" : "REQUEST_DENIED"
})",
       H::refused,
       "The provided API key is invalid."},
      // "Error Messages in Street View Static API"
      // (https://developers.google.com/maps/documentation/streetview/error-messages):
      // an invalid key is 403 FORBIDDEN with a message, worded as users
      // recorded it for the Static Maps API beside it
      // (https://github.com/datamade/my-reps/issues/19); a bad parameter is
      // 400 BAD REQUEST.
      {"image 403 with its text", S::streetview_image,
       status(403,
              "The Google Maps Platform server rejected your request. You must use an API key to "
              "authenticate each request to Google Maps Platform APIs. For additional "
              "information, please refer to http://g.co/dev/maps-no-account"),
       "", H::refused, "HTTP 403"},
      {"image 400", S::streetview_image, status(400), "", H::fine, "HTTP 400"},
      // With return_error_code=true no imagery is 404 NOT FOUND in place of
      // the grey picture ("Streetview request and response",
      // https://developers.google.com/maps/documentation/streetview/request-streetview);
      // no body is documented.
      {"image 404 with return_error_code", S::streetview_image, status(404), "", H::fine,
       "HTTP 404"},
      // Google documents no status for going too fast or for an outage: plain
      // statuses.
      {"image 429", S::streetview_image, status(429), "", H::throttled, "HTTP 429"},
      {"image 503", S::streetview_image, status(503), "", H::in_trouble, "HTTP 503"},
      // Ours: a body that says all is well does not hide a 5xx, and a body
      // that is no JSON says nothing.
      {"metadata 500 with a fine body", S::streetview_metadata,
       status(500, R"({"status" : "ZERO_RESULTS"})"), "", H::in_trouble, "HTTP 500"},
      {"metadata not JSON", S::streetview_metadata, {}, "<html>", H::fine, ""},
  };
  for (const Case& c : cases) expect_heard(c);
}

TEST(ProviderAnswers, MapillaryGraphErrorsAndReplies) {
  const Case cases[] = {
      // The error response of Meta's "Handling Errors"
      // (https://developers.facebook.com/docs/graph-api/guides/error-handling),
      // word for word; the page names no HTTP status, and Graph errors come
      // as 4xx.
      {"190: the token expired or is invalid", S::mapillary_graph, status(400, R"({
  "error": {
    "message": "Message describing the error",
    "type": "OAuthException",
    "code": 190,
    "error_subcode": 460,
    "error_user_title": "A title",
    "error_user_msg": "A message",
    "fbtrace_id": "EJplcsCHuLu"
  }
})"),
       "", H::refused, "Message describing the error"},
      // Mapillary's answer to a bad or outdated token, as recorded in
      // https://github.com/Stefal/mapillary_download/issues/4 (its opaque
      // sentry_block_data shortened).
      {"368 for an outdated token", S::mapillary_graph,
       status(400, R"({"error": {"message": "Veuillez vous connecter pour voir cette page.", )"
                   R"("type": "OAuthException", "code": 368, "error_data": {"sentry_block_data": )"
                   R"("Aej24p-bf0W3cKKCcH26Nz_zQr1Ozs33o96R", "help_center_id": 0, "is_silent": )"
                   R"(false}, "error_subcode": 1348007, "error_user_msg": "", "fbtrace_id": )"
                   R"("AyM--aqHldjdS_IpeXNw2Vv"}, "sequence_id": "JN12Zqej4b5cTELxoCOtzX"})"),
       "", H::refused, "Veuillez vous connecter pour voir cette page."},
      // The request limits of Meta's "Rate Limits"
      // (https://developers.facebook.com/docs/graph-api/overview/rate-limiting):
      // code 4 for the application, 17 for the user, 32 for a page, 613 a
      // custom limit. The application's limit as recorded in
      // https://github.com/NikolayRys/Likely/issues/88, under the 403 that
      // https://github.com/python-social-auth/social-core/issues/859 reports
      // for it.
      {"4: the application's request limit under 403", S::mapillary_graph, status(403, R"({
   "error": {
      "message": "(#4) Application request limit reached",
      "type": "OAuthException",
      "is_transient": true,
      "code": 4,
      "fbtrace_id": "Ap5Jr2xVCxj"
   }
})"),
       "", H::throttled, "(#4) Application request limit reached"},
      // Reassembled from the type, code, message and trace id that Bugsnag
      // recorded in https://github.com/hellowin/kanca/issues/227; the status
      // was not recorded.
      {"17: the user's request limit", S::mapillary_graph,
       status(400, R"({"error":{"message":"(#17) User request limit reached",)"
                   R"("type":"OAuthException","code":17,"fbtrace_id":"BeXy4eBASSE"}})"),
       "", H::throttled, "(#17) User request limit reached"},
      // https://github.com/facebookarchive/Facebook-For-OpenCart/issues/28;
      // the status was not recorded.
      {"32: the page's request limit", S::mapillary_graph,
       status(400, R"({"error":{"message":"(#32) Page request limit reached",)"
                   R"("type":"OAuthException","code":32,"fbtrace_id":"HpoLLNVSn5z"}})"),
       "", H::throttled, "(#32) Page request limit reached"},
      // https://github.com/arsduo/koala/issues/328, with its HTTP 400.
      {"613: a custom rate limit", S::mapillary_graph,
       status(400, R"({"error":{"message":"(#613) Calls to graph_post_search_get have exceeded )"
                   R"(the rate of 10000 calls per 1 seconds.","type":"OAuthException",)"
                   R"("code":613}})"),
       "", H::throttled, "(#613) Calls to graph_post_search_get"},
      // Codes 1 and 2 are temporary, says "Handling Errors". Neither record
      // kept its status; 400 here, so that the body alone decides.
      // https://github.com/facebookarchive/php-graph-sdk/issues/948
      {"1: an unknown error", S::mapillary_graph,
       status(400,
              R"({"error":{"code":1,"message":"An unknown error occurred","error_subcode":99}})"),
       "", H::in_trouble, "An unknown error occurred"},
      // https://github.com/facebook/facebook-java-business-sdk/issues/319
      {"2: the service", S::mapillary_graph,
       status(400, R"({"error":{"message":"An unexpected error has occurred. Please retry your )"
                   R"(request later.","type":"OAuthException","is_transient":true,"code":2}})"),
       "", H::in_trouble, "Please retry your request later."},
      // A bad parameter: Mapillary's own reply as recorded in
      // https://github.com/JOSM/Mapillary/issues/197, under Graph's 400.
      {"100: a bad parameter", S::mapillary_graph,
       status(400,
              R"({"error":{"message":"Unsupported get request. Object with ID '97' does not )"
              R"(exist, cannot be loaded due to missing permissions, or does not support this )"
              R"(operation","type":"MLYApiException","code":100,"error_subcode":33,)"
              R"("fbtrace_id":"APMZFBxB5wNOzE8znAEo-a5"}})"),
       "", H::fine, "HTTP 400"},
      // Collections come as {"data": [ {...}, ...]} (Mapillary's API
      // documentation, as the Python SDK quotes it:
      // https://mapillary.github.io/mapillary-python-sdk/docs/mapillary.config.api/mapillary.config.api.entities);
      // an empty one as recorded in https://github.com/mapillary/mapillary-js/issues/460.
      {"data",
       S::mapillary_graph,
       {},
       R"({"data": [{"id": "550092599700936", "computed_geometry": {"type": "Point", )"
       R"("coordinates": [0, 0]}}]})",
       H::fine,
       ""},
      {"no data",
       S::mapillary_graph,
       {},
       R"({
   "data": [
   ]
})",
       H::fine,
       ""},
      // The old API once answered an invalid token with 500 and an HTML page
      // (https://github.com/mapillary/mapillary_issues/issues/1644): that
      // says nothing of the token.
      {"500 and an HTML page", S::mapillary_graph,
       status(500,
              "<!DOCTYPE html>\n<html>\n<head>\n  <title>We're sorry, but something went "
              "wrong"),
       "", H::in_trouble, "HTTP 500"},
      // Ours, from no provider's record: a code written as text reads alike.
      {"613 written as text", S::mapillary_graph, status(400, R"({"error":{"code":"613"}})"), "",
       H::throttled, "code 613"},
      // Mapillary documents no body for going too fast: a plain status.
      {"429 without a code", S::mapillary_graph, status(429, "{}"), "", H::throttled, "HTTP 429"},
      // An expired signed thumbnail address on Meta's CDN, its body as
      // recorded in https://github.com/itsyouonline/identityserver/issues/389.
      {"thumbnail: URL signature expired", S::mapillary_thumbnail,
       status(403, "URL signature expired"), "", H::stale_address, "HTTP 403"},
      // No body documented for these: plain statuses.
      {"thumbnail 410", S::mapillary_thumbnail, status(410), "", H::stale_address, "HTTP 410"},
      {"thumbnail 429", S::mapillary_thumbnail, status(429), "", H::throttled, "HTTP 429"},
  };
  for (const Case& c : cases) expect_heard(c);
}

TEST(ProviderAnswers, BaiduPanoramaStatuses) {
  const Case cases[] = {
      // The key check's reply, as recorded in front of another Baidu web
      // service (https://github.com/sjfkai/mapLocation/issues/44).
      {"220: referer check failed",
       S::baidu_panorama,
       {},
       R"({"status":220,"message":"APP Referer校验失败"})",
       H::refused,
       "APP Referer校验失败 (status 220)"},
      // The same shape with the words of the key check's status table
      // ("状态码定义", https://lbsyun.baidu.com/index.php?title=webapi%2Fappendix),
      // to which the panorama service's own table refers for its key codes.
      {"101: AK missing",
       S::baidu_panorama,
       {},
       R"({"status":101,"message":"AK参数不存在"})",
       H::refused,
       "AK参数不存在 (status 101)"},
      {"200: no such app, the AK is wrong, in place of an image", S::baidu_panorama,
       in_place_of_an_image(R"({"status":200,"message":"APP不存在,AK有误请检查再重试"})"), "",
       H::refused, "APP不存在,AK有误请检查再重试"},
      {"240: the app's service is disabled",
       S::baidu_panorama,
       {},
       R"({"status":240,"message":"APP 服务被禁用"})",
       H::refused,
       "APP 服务被禁用"},
      {"301: the total quota",
       S::baidu_panorama,
       {},
       R"({"status":301,"message":"永久配额超限,限制访问"})",
       H::quota_spent,
       "永久配额超限"},
      {"302: the daily quota, in place of an image", S::baidu_panorama,
       in_place_of_an_image(R"({"status":302,"message":"天配额超限,限制访问"})"), "",
       H::quota_spent, "天配额超限"},
      {"401: too many at once",
       S::baidu_panorama,
       {},
       R"({"status":401,"message":"当前并发量已经超过约定并发配额,限制访问"})",
       H::throttled,
       "(status 401)"},
      {"402: too many at once, the service's total too",
       S::baidu_panorama,
       {},
       R"({"status":402,"message":"当前并发量已经超过约定并发配额,并且服务总并发量也已经超过设定的总并发配额,限制访问"})",
       H::throttled,
       "(status 402)"},
      // The panorama service's own codes ("返回码说明" of the panorama
      // static image API, https://lbsyun.baidu.com/index.php?title=viewstatic);
      // it documents their numbers and meanings but no body, so the shape is
      // the key check's.
      {"402: maybe no panorama at this point",
       S::baidu_panorama,
       {},
       R"({"status":402,"message":"请求坐标转panoid服务,返回错误,可能是该点没有panoid"})",
       H::fine,
       "(status 402)"},
      {"509: ak is required",
       S::baidu_panorama,
       {},
       R"({"status":509,"message":"ak为必选参数,没有加ak时返回错误"})",
       H::refused,
       "(status 509)"},
      {"601: the street view service failed",
       S::baidu_panorama,
       {},
       R"({"status":601,"message":"请求街景服务失败"})",
       H::in_trouble,
       "请求街景服务失败"},
      {"0 with a probe's image", S::baidu_panorama, {}, std::string(600, 'p'), H::fine, ""},
      {"502 and an HTML page", S::baidu_panorama, status(502, "<html>"), "", H::in_trouble,
       "HTTP 502"},
  };
  for (const Case& c : cases) expect_heard(c);
}

TEST(ProviderAnswers, TileServers) {
  const Case cases[] = {
      // ArcGIS servers put the failure in the body, often under HTTP 200
      // (an ArcGIS server's replies as recorded in
      // https://raw.githubusercontent.com/api-evangelist/southern-california-edison/refs/heads/main/errors/southern-california-edison-error-codes.yml;
      // the 498 body as https://http.dev/498 shows it).
      {"498 in the body of a 200", S::tile,
       in_place_of_an_image(R"({"error":{"code":498,"message":"Invalid token.","details":[]}})"),
       "", H::refused, "Invalid token."},
      {"498 under HTTP 498", S::tile, status(498, R"({
  "error": {
    "code": 498,
    "message": "Invalid token.",
    "details": [
      "Token has expired."
    ]
  }
})"),
       "", H::refused, "Invalid token."},
      // https://github.com/CartoDB/cartodb/issues/6829
      {"499 in the body of a 200", S::tile,
       in_place_of_an_image(R"({"error":{"code":499,"message":"Token Required","details":[]}})"),
       "", H::refused, "Token Required"},
      // A stopped ArcGIS service, as a county server answers it
      // (https://webgis.co.davidson.nc.us/arcgis/rest/services/ArcMap_IMS/MapServer/18?f=pjson).
      {"500 in the body of a 200", S::tile,
       in_place_of_an_image(R"({ "error": { "code": 500, )"
                            R"("message": "Service )"
                            R"(ArcMap_IMS/MapServer not )"
                            R"(started ", "details": [] } })"),
       "", H::in_trouble, "Service ArcMap_IMS/MapServer not started"},
      // Google's and Bing's tile servers answer with plain statuses; no body
      // is relied on.
      {"403", S::tile, status(403), "", H::refused, "HTTP 403"},
      {"401", S::tile, status(401), "", H::refused, "HTTP 401"},
      {"429", S::tile, status(429), "", H::throttled, "HTTP 429"},
      {"404", S::tile, status(404), "", H::fine, "HTTP 404"},
      {"499 without a body", S::tile, status(499), "", H::refused, "HTTP 499"},
      // Another provider's words mean nothing from a tile server.
      {"a Baidu status from a tile server", S::tile,
       in_place_of_an_image(R"({"status":302,"message":"天配额超限,限制访问"})"), "", H::fine, ""},
  };
  for (const Case& c : cases) expect_heard(c);
}

TEST(ProviderAnswers, TheClientsOwnFailures) {
  const Case cases[] = {
      {"no connection", S::tile, kind(FetchFailure::no_connection), "", H::in_trouble,
       "no connection"},
      {"time-out", S::streetview_metadata, kind(FetchFailure::timed_out), "", H::in_trouble,
       "timed out"},
      {"TLS", S::mapillary_graph, kind(FetchFailure::tls), "", H::in_trouble, "TLS"},
      {"a redirect this client will not follow", S::tile, kind(FetchFailure::refused), "", H::fine,
       ""},
      {"too large", S::tile, kind(FetchFailure::too_large), "", H::fine, ""},
      {"cancelled", S::tile, kind(FetchFailure::cancelled), "", H::fine, ""},
      {"failed", S::baidu_panorama, kind(FetchFailure::failed), "", H::fine, ""},
  };
  for (const Case& c : cases) expect_heard(c);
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
