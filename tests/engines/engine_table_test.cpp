// The table that picks an engine by mode, seen by what each engine asks its
// provider first. Result links carry the compiled-in web hosts: the fake
// provider's environment keeps them, so every engine test checks them.
#include <gtest/gtest.h>

#include "engines/modes.h"
#include "engines/providers.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

TEST(EngineTable, PicksByExactModeAndFallsBackToMapillary) {
  FakeProvider fake;
  fake.set_scenario(photo_scenario());  // no coverage anywhere
  const std::pair<const char*, const char*> cases[] = {
      {"mapillary", "/images?"},
      {"google", "/maps/api/streetview/metadata?"},
      {"baidu", "/panorama/v2?"},
      {"satellite", "/ArcGIS/rest/services/World_Imagery/MapServer/tile/14/"},
      {"Google", "/images?"},
      {"google ", "/images?"},
      {"", "/images?"},
      {"streetview", "/images?"},
  };
  ScanParams params;
  params.rate_limit = whole(0);
  params.api_key = "k";  // an empty token is refused
  for (const auto& [mode, first_request] : cases) {
    SCOPED_TRACE(mode);
    fake.clear_requests();
    RecordingSink sink;
    run_scan(sink, reference(), mode, box(whole(40), whole(116), whole(40), whole(116)), params,
             sweep_for(mode), fake.env());
    EXPECT_TRUE(sink.completed);
    ASSERT_FALSE(fake.requests().empty());
    EXPECT_EQ(fake.requests()[0].rfind(first_request, 0), 0u) << fake.requests()[0];
  }
}

TEST(CompiledEnv, OnlyTheStandInProviderMayBeAPrivatePeer) {
  const EngineEnv& env = compiled_engine_env();
  const ProviderHosts& h = env.hosts;
  // Either every API request goes to one stand-in host:port, the one
  // non-public peer the engines may reach, or none may be reached.
  const bool redirected = h.mapillary_api == h.esri_tiles;
  EXPECT_EQ(env.https.allowed_private_peers,
            redirected ? std::vector<std::string>{h.mapillary_api} : std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmer::testing
