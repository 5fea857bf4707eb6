#include "engines/provider_env.h"

#include <utility>

#include "platform/json_depth.h"

namespace quillmer {

namespace {

// The hosts of every outside service and web site the engines use.
EngineEnv make_compiled_env() {
  EngineEnv env;
  ProviderHosts& h = env.hosts;
  h.mapillary_api = "graph.mapillary.com";
  h.streetview_api = "maps.googleapis.com";
  h.baidu_api = "api.map.baidu.com";
  h.esri_tiles = "server.arcgisonline.com";
  h.sentinel_tiles = "tiles.maps.eox.at";
  h.google_tiles = "khms0.google.com";
  h.mapillary_web = "www.mapillary.com";
  h.google_maps_web = "www.google.com";
  h.baidu_map_web = "map.baidu.com";

  // A build for a stand-in provider sends every API request to one
  // host:port; links in results keep pointing at the real web sites.
  const std::string redirect = QUILLMER_PROVIDER_HOST;
  if (!redirect.empty()) {
    for (std::string* api : {&h.mapillary_api, &h.streetview_api, &h.baidu_api, &h.esri_tiles,
                             &h.sentinel_tiles, &h.google_tiles})
      *api = redirect;
    // The stand-in runs on this machine, at an address the client refuses
    // to anything else.
    env.https.allowed_private_peers = {redirect};
  }
  // An empty ca_file lets the client use QUILLMER_CA_FILE or the system store.
  env.https.ca_file.clear();
  return env;
}

}  // namespace

const EngineEnv& compiled_engine_env() {
  static const EngineEnv env = make_compiled_env();
  return env;
}

HttpsOptions request_options(const EngineEnv& env, double timeout_seconds, Reply kind,
                             CancelToken cancel) {
  HttpsOptions o = env.https;
  const bool json = kind == Reply::json;
  o.timeout_seconds = timeout_seconds * env.timeout_scale;
  o.deadline_seconds = (json ? kJsonDeadlineSeconds : kImageDeadlineSeconds) * env.timeout_scale;
  o.max_body_bytes = json ? kJsonReplyBytes : kImageReplyBytes;
  o.cancel = std::move(cancel);
  return o;
}

Ask direct_ask(const EngineEnv& env, CancelToken cancel) {
  return [&env, cancel = std::move(cancel)](const ProviderRequest& r) {
    return https_fetch(r.url, request_options(env, r.timeout_seconds, r.kind, cancel));
  };
}

nlohmann::json parse_reply(std::string_view body) {
  if (!json_nesting_within(body)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string https_url(const std::string& host, const std::string& path_and_query) {
  return "https://" + host + path_and_query;
}

}  // namespace quillmer
