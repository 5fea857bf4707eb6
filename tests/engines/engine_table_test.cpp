#include <gtest/gtest.h>

#include "engines/engines.h"

namespace quillmer {
namespace {

TEST(EngineTable, PicksByExactModeAndFallsBackToMapillary) {
  const std::pair<const char*, EngineFn> cases[] = {
      {"mapillary", &run_mapillary}, {"google", &run_google},        {"baidu", &run_baidu},
      {"satellite", &run_satellite}, {"Google", &run_mapillary},     {"google ", &run_mapillary},
      {"", &run_mapillary},          {"streetview", &run_mapillary},
  };
  for (const auto& [mode, engine] : cases) EXPECT_EQ(engine_for(mode), engine) << mode;
}

TEST(CompiledEnv, NamesEveryHostAndLeavesTheTrustStoreToTheClient) {
  const EngineEnv& env = compiled_engine_env();
  const ProviderHosts& h = env.hosts;
  for (const std::string* host : {&h.mapillary_api, &h.streetview_api, &h.baidu_api, &h.esri_tiles,
                                  &h.sentinel_tiles, &h.google_tiles})
    EXPECT_FALSE(host->empty());
  // Links always point at the real web sites.
  EXPECT_EQ(h.mapillary_web, "www.mapillary.com");
  EXPECT_EQ(h.google_maps_web, "www.google.com");
  EXPECT_EQ(h.baidu_map_web, "map.baidu.com");
  EXPECT_TRUE(env.https.ca_file.empty());
  EXPECT_EQ(env.timeout_scale, 1.0);
  // Either every API request is redirected to one host:port, or each
  // service keeps its own host.
  const bool redirected = h.mapillary_api == h.esri_tiles;
  if (redirected) {
    for (const std::string* host :
         {&h.streetview_api, &h.baidu_api, &h.sentinel_tiles, &h.google_tiles})
      EXPECT_EQ(*host, h.mapillary_api);
  } else {
    EXPECT_EQ(h.mapillary_api, "graph.mapillary.com");
    EXPECT_EQ(h.streetview_api, "maps.googleapis.com");
    EXPECT_EQ(h.baidu_api, "api.map.baidu.com");
  }
  // The stand-in provider is the one non-public peer the engines may reach.
  EXPECT_EQ(env.https.allowed_private_peers,
            redirected ? std::vector<std::string>{h.mapillary_api} : std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmer
