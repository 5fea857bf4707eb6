/*
 * Checks the cost and size estimate for a search request by comparing whole JSON replies as text,
 * so number forms such as 0 against 0.0 count as well as values. Request bodies are assembled from
 * string fragments, parsed and passed to estimate, whose mode field selects the kind of reply.
 * Three outcomes are kept apart: a reply, an ordinary exception for a request that cannot be
 * computed, and a Refusal with status 400 for one whose work would not end or would be too large.
 * The last test holds the other side of that limit, where large work is still answered.
 */
#include "planning/estimate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/number.h"
#include "platform/refusal.h"

namespace quillmer {
namespace {

using nlohmann::json;

// The estimate of a request body, as the reply text would carry it.
std::string est(const std::string& body) { return json_text(estimate(json::parse(body))); }

// Gives only the "bounds" member, so callers add the outer braces and further fields. Numbers are
// passed as text because "10" parses as an integer and "10.0" as a double, and both forms need
// covering.
std::string bounds(const std::string& s, const std::string& w, const std::string& n,
                   const std::string& e) {
  return R"("bounds":{"south":)" + s + R"(,"west":)" + w + R"(,"north":)" + n + R"(,"east":)" + e +
         "}";
}

// A list of n headings, of which only the length counts.
std::string headings(int n) {
  // The entries are zeros joined by commas, so n = 3 gives [0,0,0] and n = 0 gives an empty list.
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out + "]";
}

// For a refused request, reply holds the expected message instead of a JSON text.
struct Case {
  std::string body, reply;
};

void expect_replies(const Case* begin, const Case* end) {
  // The body is printed on a mismatch, since the loop gives no other sign of which row failed.
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(est(c->body), c->reply) << c->body;
}

TEST(Estimate, Mapillary) {
  const std::string note =
      R"(,"note":"Free. Count depends on coverage.","search_note":"A box dense with images )"
      R"(takes more search requests than its sub-boxes: each full answer is asked again in )"
      R"(quarters.")";
  // In these rows est_images is 500 times sub_boxes, for example 126 × 500 = 63000 for one degree
  // by one degree. An area of zero or below still counts as one box.
  const Case cases[] = {
      {"{" + bounds("10.0", "20.0", "10.05", "20.1") + "}",
       R"({"cost":0,"est_images":500)" + note + R"(,"sub_boxes":1})"},
      // 0.1 × 0.08 lands just above the threshold.
      {"{" + bounds("10.0", "20.0", "10.08", "20.1") + R"(,"mode":"mapillary"})",
       R"({"cost":0,"est_images":1000)" + note + R"(,"sub_boxes":2})"},
      {"{" + bounds("10.0", "20.0", "10.2", "20.1") + "}",
       R"({"cost":0,"est_images":1500)" + note + R"(,"sub_boxes":3})"},
      {"{" + bounds("10.0", "20.0", "11.0", "21.0") + "}",
       R"({"cost":0,"est_images":63000)" + note + R"(,"sub_boxes":126})"},
      {"{" + bounds("10", "20", "11", "21") + "}",
       R"({"cost":0,"est_images":63000)" + note + R"(,"sub_boxes":126})"},
      // Zero and negative areas, whole-number or not.
      {"{" + bounds("10", "20", "10", "21") + "}",
       R"({"cost":0,"est_images":500)" + note + R"(,"sub_boxes":1})"},
      {"{" + bounds("11", "20", "10", "21") + "}",
       R"({"cost":0,"est_images":500)" + note + R"(,"sub_boxes":1})"},
      {"{" + bounds("10.0", "21.0", "11.0", "20.0") + "}",
       R"({"cost":0,"est_images":500)" + note + R"(,"sub_boxes":1})"},
      // Whole numbers multiply exactly, however large.
      {"{" + bounds("0", "-9223372036854775808", "-9223372036854775808", "9223372036854775807") +
           "}",
       R"({"cost":0,"est_images":500)" + note + R"(,"sub_boxes":1})"},
  };
  // In the last row the sides are -2^63 and 2^64 - 1, whose product needs about 127 bits. It is
  // negative, so the reply is again a single sub-box.
  expect_replies(std::begin(cases), std::end(cases));
}

// The rows fit simple arithmetic. Coarse images are points × headings × 0.6 cut to a whole number,
// as 30 × 2 × 0.6 = 36, and cost is total_images × 0.007 rounded to two places, as 777 × 0.007 =
// 5.439 gives 5.44.
TEST(Estimate, Google) {
  const std::string small = bounds("40.0", "116.0", "40.01", "116.01");
  // South equals north, yet that still makes one row. With 5 points, each heading adds 3 coarse
  // images, which lets the rows below step closely around the allowance.
  const std::string five = bounds("40", "116", "40", "116.0105");  // one row of 5 points
  // A fine radius of 50 with a spacing of 30 gives offsets -50, -20, 10 and 40, so 4 a side and 16
  // points. A radius of 100 with a spacing of 20 gives 11 a side and 121 points.
  const Case cases[] = {
      {"{" + small + R"(,"mode":"google"})",
       R"({"coarse_images":72,"coarse_points":30,"cost":5.44,"fine_images":705,"free_pct":100,"total_images":777})"},
      {"{" + bounds("40.0", "116.0", "40.5", "116.5") + R"(,"mode":"google"})",
       R"({"coarse_images":142624,"coarse_points":59427,"cost":10782.43,"fine_images":1397723,"free_pct":1.9,"total_images":1540347})"},
      // Inverted boxes have no points.
      {"{" + bounds("40.01", "116.0", "40.0", "116.01") + R"(,"mode":"google"})",
       R"({"coarse_images":0,"coarse_points":0,"cost":0.0,"fine_images":0,"free_pct":100,"total_images":0})"},
      {"{" + bounds("40.0", "116.01", "40.01", "116.0") + R"(,"mode":"google"})",
       R"({"coarse_images":0,"coarse_points":0,"cost":0.0,"fine_images":0,"free_pct":100,"total_images":0})"},
      // Fine grids of 16 and 121 points.
      {"{" + small + R"(,"mode":"google","fine_radius":50,"fine_spacing":30})",
       R"({"coarse_images":72,"coarse_points":30,"cost":2.11,"fine_images":230,"free_pct":100,"total_images":302})"},
      {"{" + small + R"(,"mode":"google","fine_radius":100,"fine_spacing":20})",
       R"({"coarse_images":72,"coarse_points":30,"cost":12.7,"fine_images":1742,"free_pct":100,"total_images":1814})"},
      // Heading lists count their entries; text its characters, objects
      // their members.
      {"{" + small + R"(,"mode":"google","coarse_headings":[0,180],"fine_headings":{"a":1}})",
       R"({"coarse_images":36,"coarse_points":30,"cost":0.87,"fine_images":88,"free_pct":100,"total_images":124})"},
      {"{" + small + R"(,"mode":"google","coarse_headings":"ab","fine_headings":"\u00e9"})",
       R"({"coarse_images":36,"coarse_points":30,"cost":0.87,"fine_images":88,"free_pct":100,"total_images":124})"},
      // The allowance: 28571 images are covered in full (the integer 100),
      // one more gives the double 100.0.
      {"{" + five + R"(,"mode":"google","fine_radius":0,"coarse_headings":)" + headings(9523) +
           R"(,"fine_headings":)" + headings(7) + "}",
       R"({"coarse_images":28569,"coarse_points":5,"cost":200.0,"fine_images":2,"free_pct":100,"total_images":28571})"},
      {"{" + five + R"(,"mode":"google","coarse_headings":)" + headings(9524) +
           R"(,"fine_headings":[]})",
       R"({"coarse_images":28572,"coarse_points":5,"cost":200.0,"fine_images":0,"free_pct":100.0,"total_images":28572})"},
      {"{" + five + R"(,"mode":"google","coarse_headings":)" + headings(10000) +
           R"(,"fine_headings":[]})",
       R"({"coarse_images":30000,"coarse_points":5,"cost":210.0,"fine_images":0,"free_pct":95.2,"total_images":30000})"},
  };
  // Around the allowance, 9523 headings give 28569 coarse images and 2 fine ones, costing 199.997,
  // while 9524 headings give 28572 images, costing 200.004. Both costs print as 200.0, so only 100
  // against 100.0 shows which side was taken. At 30000 images the share is 200 / 210, or 95.2.
  expect_replies(std::begin(cases), std::end(cases));
}

TEST(Estimate, BaiduUsesOnlyTheBoundsAndTheCoarseSpacing) {
  // There are two coarse images for each point here, and the cost is the integer 0, not 0.0 as in
  // the empty google replies.
  const std::string want =
      R"({"coarse_images":60,"coarse_points":30,"cost":0,"fine_images":588,"note":"Free (Baidu API).","total_images":648})";
  const std::string small = bounds("40.0", "116.0", "40.01", "116.01");
  // The second row sends a zero fine spacing, a number and a null as headings, values that make
  // google mode refuse or fail, and must still get the plain reply. Doubling the spacing to 400
  // leaves 9 points, and 588 / 30 × 9 = 176.4 is cut to 176.
  const Case cases[] = {
      {"{" + small + R"(,"mode":"baidu"})", want},
      {"{" + small +
           R"(,"mode":"baidu","fine_radius":1,"fine_spacing":0,"coarse_headings":5,"fine_headings":null})",
       want},
      {"{" + small + R"(,"mode":"baidu","coarse_spacing":400})",
       R"({"coarse_images":18,"coarse_points":9,"cost":0,"fine_images":176,"note":"Free (Baidu API).","total_images":194})"},
  };
  expect_replies(std::begin(cases), std::end(cases));
}

TEST(Estimate, Satellite) {
  // Fine tiles come to coarse tiles × 4^(fine zoom - coarse zoom) / 10, cut to a whole number.
  // Zooms 14 and 18 give 9 × 256 / 10 = 230.4, so 230; zooms 14.5 and 17.25 give 9 × 45.25 / 10,
  // so 40; zooms 14 and 12 give less than one, so 0.
  const Case cases[] = {
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") + R"(,"mode":"satellite"})",
       R"({"coarse_tiles":9,"cost":0,"fine_tiles":230,"total_tiles":239})"},
      // Swapped bounds: absolute differences give the same counts.
      {"{" + bounds("48.87", "2.31", "48.85", "2.28") + R"(,"mode":"satellite"})",
       R"({"coarse_tiles":9,"cost":0,"fine_tiles":230,"total_tiles":239})"},
      {"{" + bounds("48.858", "2.294", "48.8581", "2.2941") + R"(,"mode":"satellite"})",
       R"({"coarse_tiles":1,"cost":0,"fine_tiles":25,"total_tiles":26})"},
      // A fine zoom below the coarse one makes the factor a fraction.
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") +
           R"(,"mode":"satellite","coarse_zoom":14,"fine_zoom":12})",
       R"({"coarse_tiles":9,"cost":0,"fine_tiles":0,"total_tiles":9})"},
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") +
           R"(,"mode":"satellite","coarse_zoom":14.0,"fine_zoom":18.0})",
       R"({"coarse_tiles":9,"cost":0,"fine_tiles":230,"total_tiles":239})"},
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") +
           R"(,"mode":"satellite","coarse_zoom":14.5,"fine_zoom":17.25})",
       R"({"coarse_tiles":9,"cost":0,"fine_tiles":40,"total_tiles":49})"},
      // The tiling's edges pass unclamped.
      {"{" + bounds("-85.06", "-180", "89.9", "180") +
           R"(,"mode":"satellite","coarse_zoom":3,"fine_zoom":3})",
       R"({"coarse_tiles":117,"cost":0,"fine_tiles":11,"total_tiles":128})"},
  };
  // The last row shows what unclamped edges mean: longitude 180 at zoom 3 lands on column 8, so
  // columns 0 to 8 make 9 where the tiling has 8, and 9 × 13 rows give 117.
  expect_replies(std::begin(cases), std::end(cases));
}

TEST(Estimate, ModeFallsBackOrGivesNothing) {
  // Only an absent mode falls back to mapillary. An explicit null, a number or an unknown name
  // gives an empty object and no exception, even though the bounds are good.
  const std::string b = bounds("10.0", "20.0", "10.05", "20.1");
  EXPECT_EQ(est("{" + b + R"(,"mode":"street"})"), "{}");
  EXPECT_EQ(est("{" + b + R"(,"mode":5})"), "{}");
  EXPECT_EQ(est("{" + b + R"(,"mode":null})"), "{}");
  EXPECT_EQ(est("{" + b + "}"), est("{" + b + R"(,"mode":"mapillary"})"));
}

// Requests that cannot be computed fail with an ordinary exception, which
// the HTTP layer answers with its server-error page.
TEST(Estimate, MalformedRequestsFail) {
  const std::string b = bounds("40.0", "116.0", "40.01", "116.01");
  // Keep each body valid JSON: parsing happens inside the same try block, so a parse error would
  // pass for the expected failure.
  const std::string bodies[] = {
      "[]",
      R"({"mode":"google"})",
      R"({"bounds":[40,116,41,117]})",
      R"({"bounds":{"south":40,"west":116,"north":41}})",
      R"({"bounds":{"south":40,"west":116,"north":41,"east":"117"},"mode":"google"})",
      R"({"bounds":{"south":40,"west":116,"north":true,"east":117},"mode":"satellite"})",
      R"({"bounds":{"south":null,"west":116,"north":41,"east":117},"mode":"baidu"})",
      "{" + b + R"(,"mode":"google","coarse_spacing":"200"})",
      "{" + b + R"(,"mode":"google","fine_radius":null})",
      "{" + b + R"(,"mode":"google","coarse_headings":4})",
      "{" + b + R"(,"mode":"google","fine_headings":true})",
      "{" + b + R"(,"mode":"google","fine_headings":null})",
      "{" + b + R"(,"mode":"satellite","coarse_zoom":"14"})",
      // No tile north of +90 or at -90.
      "{" + bounds("-90", "2.28", "48.87", "2.31") + R"(,"mode":"satellite"})",
      "{" + bounds("48.85", "2.28", "95", "2.31") + R"(,"mode":"satellite"})",
  };
  for (const auto& body : bodies) {
    // Refusal is caught first so that it is told apart even if it derives from std::exception. The
    // empty handler after it is the passing path.
    try {
      estimate(json::parse(body));
      ADD_FAILURE() << "no failure for " << body;
    } catch (const Refusal& e) {
      ADD_FAILURE() << "refused instead of failing: " << body << ": " << e.message;
    } catch (const std::exception&) {
    }
  }
}

// Requests whose walks would not end or would run far too long are refused
// at once with a message naming the cause.
TEST(Estimate, RefusesWhatWouldHangOrRunAway) {
  const std::string b = bounds("40.0", "116.0", "40.01", "116.01");
  // Points worth keeping: latitudes 89 and 91 average exactly 90, so the limits themselves are
  // refused. The message names the offending field for a bad spacing, while sheer size gives "Area
  // too large" in every mode used here. A coarse zoom of 1000 would mean 2^1000 tiles a side,
  // about 10^301, beyond any 64-bit count.
  const Case cases[] = {
      {"{" + b + R"(,"mode":"google","coarse_spacing":0})", "coarse_spacing must be above 0"},
      {"{" + b + R"(,"mode":"google","coarse_spacing":-200.5})", "coarse_spacing must be above 0"},
      {"{" + b + R"(,"mode":"google","fine_spacing":0.0})", "fine_spacing must be above 0"},
      {"{" + b + R"(,"mode":"google","fine_spacing":-30})", "fine_spacing must be above 0"},
      {"{" + b + R"(,"mode":"baidu","coarse_spacing":0})", "coarse_spacing must be above 0"},
      {"{" + bounds("89", "0", "91", "1") + R"(,"mode":"google"})",
       "bounds: mid-latitude must lie between -90 and 90"},
      {"{" + bounds("-100", "0", "-80", "1") + R"(,"mode":"baidu"})",
       "bounds: mid-latitude must lie between -90 and 90"},
      {"{" + bounds("120.5", "0", "150", "1") + R"(,"mode":"google"})",
       "bounds: mid-latitude must lie between -90 and 90"},
      {"{" + bounds("0", "0", "80", "0") + R"(,"mode":"google","coarse_spacing":0.0001})",
       "Area too large"},
      {"{" + bounds("0", "-180", "0", "180") + R"(,"mode":"baidu","coarse_spacing":1e-300})",
       "Area too large"},
      {"{" + b + R"(,"mode":"google","fine_radius":1e12})", "Area too large"},
      {"{" + bounds("-1e300", "0", "1e300", "1") + R"(,"mode":"google"})", "Area too large"},
      {"{" + bounds("0", "-1e300", "1e300", "1e300") + "}", "Area too large"},
      {"{" + bounds("0", "0", "4611686018427387904", "9223372036854775807") + "}",
       "Area too large"},
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") +
           R"(,"mode":"satellite","coarse_zoom":1000})",
       "Area too large"},
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") + R"(,"mode":"satellite","fine_zoom":1000})",
       "Area too large"},
      {"{" + bounds("48.85", "2.28", "48.87", "2.31") +
           R"(,"mode":"satellite","coarse_zoom":1e300,"fine_zoom":-1e300})",
       "Area too large"},
  };
  // Exceptions other than Refusal are not caught here, so an ordinary failure in place of a
  // refusal also fails the test.
  for (const auto& c : cases) {
    try {
      auto reply = estimate(json::parse(c.body));
      ADD_FAILURE() << "answered " << json_text(reply) << " for " << c.body;
    } catch (const Refusal& e) {
      EXPECT_EQ(e.status, 400) << c.body;
      EXPECT_EQ(e.message, c.reply) << c.body;
    }
  }
}

// For zooms 0 and 30 the fine count is a tenth of 4^30, or 115292150460684697.6. Doubles of that
// size lie 16 apart, so it becomes 115292150460684704. The total ends in 705, which no double can
// hold there, so the sum has to be made in integers.
TEST(Estimate, ReportsLargeButBoundedWorkAsItIs) {
  // Zooms far apart but still representable, and a spacing that only just
  // keeps the walks under the cap.
  EXPECT_EQ(
      est("{" + bounds("48.85", "2.28", "48.87", "2.31") +
          R"(,"mode":"satellite","coarse_zoom":0,"fine_zoom":30})"),
      R"({"coarse_tiles":1,"cost":0,"fine_tiles":115292150460684704,"total_tiles":115292150460684705})");
  // Negative zooms are allowed: the gap is 2, so 1 × 16 / 10 = 1.6 is cut to 1.
  EXPECT_EQ(est("{" + bounds("48.85", "2.28", "48.87", "2.31") +
                R"(,"mode":"satellite","coarse_zoom":-3,"fine_zoom":-1})"),
            R"({"coarse_tiles":1,"cost":0,"fine_tiles":1,"total_tiles":2})");
  // One degree is about 111 km, so a spacing of 0.012 gives roughly 9.3 million steps a side near
  // the equator and about 8.6 × 10^13 points.
  auto reply = estimate(json::parse("{" + bounds("0", "0", "1", "1") +
                                    R"(,"mode":"google","coarse_spacing":0.012})"));
  // A lower bound is enough here. Reading the count as a 64-bit integer matters, because it is far
  // above what 32 bits hold.
  EXPECT_GT(reply["coarse_points"].get<std::int64_t>(), 80'000'000'000'000);
}

}  // namespace
}  // namespace quillmer
