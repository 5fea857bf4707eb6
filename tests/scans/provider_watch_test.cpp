// What a scan does after each answer, for runs of answers in a row.
#include "scans/provider_watch.h"

#include <gtest/gtest.h>

namespace quillmer {
namespace {

Hearing heard(Heard h, std::string said = "", std::optional<double> retry = {}) {
  return {h, std::move(said), retry};
}

ProviderRequest request(Speaker s) { return {"https://x/", Reply::image, 15, s}; }

TEST(ProviderWatch, RunsInARowStopTheScanWhileAnAnswerBetweenStartsThemAgain) {
  ProviderWatch watch("Esri", "");
  const ProviderRequest tile = request(Speaker::tile);
  // Two refused tiles, a tile served, two refused again: a tile may be
  // forbidden alone, and the scan goes on.
  for (Heard h : {Heard::refused, Heard::refused, Heard::fine, Heard::refused, Heard::refused})
    EXPECT_EQ(watch.after(tile, heard(h, "HTTP 403"), 1), std::nullopt);
  EXPECT_THROW(watch.after(tile, heard(Heard::refused, "HTTP 403"), 1), ProviderStop);

  // Five failures, an answer, five more: isolated, each counts as no image.
  ProviderWatch down("Esri", "");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(down.after(tile, heard(Heard::in_trouble, "HTTP 503"), 1), std::nullopt);
      EXPECT_TRUE(down.in_trouble());
    }
    EXPECT_EQ(down.after(tile, heard(Heard::stale_address), 1), std::nullopt);
    EXPECT_FALSE(down.in_trouble());
  }
  try {
    for (int i = 0; i < 6; ++i) down.after(tile, heard(Heard::in_trouble, "no connection"), 1);
    FAIL() << "six failures in a row did not stop the scan";
  } catch (const ProviderStop& stop) {
    EXPECT_FALSE(stop.key_refused);
    EXPECT_STREQ(stop.what(),
                 "Esri is not answering (no connection, 6 requests in a row). Resume the scan "
                 "once it is back; it asks again for what it missed.");
  }
}

TEST(ProviderWatch, ThrottlingIsWaitedOutWithinItsBound) {
  WatchRules rules;
  rules.wait_scale = 0.5;
  ProviderWatch watch("Google", "", rules);
  const ProviderRequest view = request(Speaker::streetview_image);
  // Retry-After as given, scaled; without one, a back-off that doubles from
  // 1 s up to 60 s, each wait jittered down to no less than half.
  EXPECT_EQ(watch.after(view, heard(Heard::throttled, "HTTP 429", 7.0), 1), 3.5);
  for (int tries = 1; tries < 8; ++tries) {
    const double base = std::min(60.0, std::pow(2.0, tries - 1)) * 0.5;
    const auto wait = watch.after(view, heard(Heard::throttled, "HTTP 429"), tries);
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, base / 2);
    EXPECT_LE(*wait, base);
  }
  EXPECT_THROW(watch.after(view, heard(Heard::throttled, "HTTP 429"), 8), ProviderStop);
  // A search the scan rests on is asked again after a failure too.
  EXPECT_TRUE(watch.after(request(Speaker::mapillary_graph), heard(Heard::in_trouble, "HTTP 500"),
                          1, /*insist=*/true));
}

TEST(ProviderWatch, MessagesTellTheProvidersWordsOnOneShortLineWithoutTheKey) {
  const std::string key = "AIzaSyD-secret-key-1234";
  ProviderWatch watch("Google", key);
  try {
    watch.after(request(Speaker::streetview_metadata),
                heard(Heard::refused, "The key\n" + key + " is\tinvalid " + std::string(400, 'x')),
                1);
    FAIL();
  } catch (const ProviderStop& stop) {
    const std::string message = stop.what();
    EXPECT_TRUE(stop.key_refused);
    EXPECT_EQ(message.rfind("Google refused the API key: The key (the key) is invalid xxx", 0), 0u)
        << message;
    EXPECT_EQ(message.find(key), std::string::npos);
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_LT(message.size(), 260u);
  }
  EXPECT_THROW(
      try {
        watch.after(request(Speaker::baidu_panorama), heard(Heard::quota_spent, "status 302"), 1);
      } catch (const ProviderStop& stop) {
        EXPECT_STREQ(stop.what(),
                     "Google says the API key's quota is used up (status 302). Resume the scan "
                     "once it is renewed.");
        EXPECT_FALSE(stop.key_refused);
        throw;
      },
      ProviderStop);
}

}  // namespace
}  // namespace quillmer
