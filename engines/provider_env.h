// Where the engines' requests go and how: the providers' hosts, the client
// options of each kind of reply, and the one way a request goes out.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engines/provider_answers.h"
#include "platform/https_client.h"

namespace quillmer {

// Where the engines send their requests; the service always uses
// compiled_engine_env(). Tests point it at a fake provider on loopback.
struct ProviderHosts {
  std::string mapillary_api;   // image search
  std::string streetview_api;  // metadata and static views
  std::string baidu_api;       // panorama probes and views
  std::string esri_tiles;
  std::string sentinel_tiles;
  std::string google_tiles;
  // Link hosts written into results; never redirected.
  std::string mapillary_web;
  std::string google_maps_web;
  std::string baidu_map_web;
};

struct EngineEnv {
  ProviderHosts hosts;
  // ca_file and allowed_private_peers; time-outs, deadlines, body ceilings
  // and the cancel token are set per request.
  HttpsOptions https;
  double timeout_scale = 1.0;  // multiplies every time-out (tests shorten them)
  double wait_scale = 1.0;     // multiplies every wait a provider asks for (tests shorten them)
};

// The compiled-in hosts (QUILLMER_PROVIDER_HOST replacing every API host
// when set, and then the one non-public peer allowed) and trust store
// (QUILLMER_CA_FILE).
const EngineEnv& compiled_engine_env();

// What a provider reply holds; its body ceiling and whole-transfer deadline
// follow from that.
enum class Reply { json, image };
inline constexpr std::size_t kJsonReplyBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kImageReplyBytes = 16u * 1024 * 1024;
inline constexpr double kJsonDeadlineSeconds = 60;
inline constexpr double kImageDeadlineSeconds = 120;

// One request to a provider.
struct ProviderRequest {
  std::string url;
  Reply kind = Reply::image;
  double timeout_seconds = 15;      // before the environment's scale
  Speaker speaker = Speaker::tile;  // how its answer is heard
};

// Client options for one request: the environment's trust store and allowed
// peers, the time-out and the reply kind's deadline scaled by the
// environment, the kind's body ceiling, and the cancel token given.
HttpsOptions request_options(const EngineEnv& env, double timeout_seconds,
                             Reply kind = Reply::image, CancelToken cancel = {});

// Sends one request and hands back what came of it. The runner's carries
// the scan's cancel token; direct_ask() none.
using Ask = std::function<HttpsResult(const ProviderRequest&)>;
Ask direct_ask(const EngineEnv& env, CancelToken cancel = {});

// A provider reply body as JSON: discarded when it does not parse or nests
// deeper than kMaxJsonDepth (the engines copy and compare parts of replies,
// which recurses once per level). Never throws.
nlohmann::json parse_reply(std::string_view body);

// "https://" + host + path_and_query.
std::string https_url(const std::string& host, const std::string& path_and_query);

}  // namespace quillmer
