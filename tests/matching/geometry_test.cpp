#include "matching/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "matching/compare.h"
#include "platform/codec.h"

namespace quillmer {
namespace {

RgbImage photo(const std::string& name) {
  auto img = decode_image_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/" + name);
  if (!img) throw std::runtime_error("cannot decode fixture " + name);
  return *img;
}

RgbImage flat(int w, int h, std::uint8_t v) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.assign(static_cast<std::size_t>(w) * h * 3, v);
  return img;
}

using Quad = std::array<std::array<double, 2>, 4>;

// The projective map of the unit square onto the quadrilateral q (corners
// clockwise from the top left), by Heckbert's closed form: (s, t) in the
// square to a point in q's pixels.
struct QuadMap {
  double a, b, d, e, g, h, x0, y0;
  explicit QuadMap(const Quad& q) {
    const double x1 = q[1][0], y1 = q[1][1], x2 = q[2][0], y2 = q[2][1];
    const double x3 = q[3][0], y3 = q[3][1];
    x0 = q[0][0];
    y0 = q[0][1];
    const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double den = dx1 * dy2 - dx2 * dy1;
    g = (sx * dy2 - dx2 * sy) / den;
    h = (dx1 * sy - sx * dy1) / den;
    a = x1 - x0 + g * x1;
    b = x3 - x0 + h * x3;
    d = y1 - y0 + g * y1;
    e = y3 - y0 + h * y3;
  }
  std::array<double, 2> operator()(double s, double t) const {
    const double w = g * s + h * t + 1;
    return {(a * s + b * t + x0) / w, (d * s + e * t + y0) / w};
  }
};

// The quadrilateral q of src seen as a side × side square: a projective
// warp, sampled bilinearly.
RgbImage warp_quad(const RgbImage& src, const Quad& q, int side) {
  const QuadMap map(q);
  RgbImage out = flat(side, side, 0);
  for (int v = 0; v < side; ++v)
    for (int u = 0; u < side; ++u) {
      const auto p = map((u + 0.5) / side, (v + 0.5) / side);
      const double x = std::clamp(p[0] - 0.5, 0.0, src.width - 1.001);
      const double y = std::clamp(p[1] - 0.5, 0.0, src.height - 1.001);
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      const double fx = x - ix, fy = y - iy;
      for (int c = 0; c < 3; ++c) {
        const double top = src.pixel(ix, iy)[c] * (1 - fx) + src.pixel(ix + 1, iy)[c] * fx;
        const double bottom =
            src.pixel(ix, iy + 1)[c] * (1 - fx) + src.pixel(ix + 1, iy + 1)[c] * fx;
        out.rgb[(static_cast<std::size_t>(v) * side + u) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  return out;
}

TEST(Geometry, ScoresPairsOfImages) {
  const RgbImage ref = photo("reference.jpg");  // 1024 × 768
  // The scene from another viewpoint: corners moved by up to about 10 % of
  // the view and turned, squeezed into a 640-pixel square; and a closer view
  // of its middle, which holds fewer of the reference's keypoints.
  const RgbImage warped = warp_quad(ref, {{{60, 40}, {990, 90}, {950, 740}, {20, 700}}}, 640);
  const RgbImage closer = warp_quad(ref, {{{230, 120}, {850, 190}, {800, 690}, {170, 610}}}, 640);
  struct Case {
    const char* name;
    RgbImage ref, cand;
    double min, max;
  };
  const Case cases[] = {
      {"the same scene under a known warp", ref, warped, 0.5, 1.0},
      {"a closer view of the same scene under a known warp", ref, closer, 0.25, 1.0},
      {"the same image", ref, ref, 1.0, 1.0},
      {"the provider's view of the same place", ref, photo("match_640.jpg"), 0.5, 1.0},
      {"two unrelated photographs", ref, photo("other_640.jpg"), 0.0, 0.0},
      {"two unrelated photographs, small candidate", ref, photo("other_256.jpg"), 0.0, 0.0},
      {"a photograph against a textureless image", ref, flat(640, 640, 128), 0.0, 0.0},
      {"two textureless images", flat(800, 600, 90), flat(640, 640, 90), 0.0, 0.0},
      {"a one-pixel image", flat(1, 1, 40), ref, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const double s = geometry_similarity(c.ref, c.cand);
    EXPECT_GE(s, c.min) << c.name;
    EXPECT_LE(s, c.max) << c.name;
  }
}

// Each detector with each estimator: a known warp of a photograph found,
// unrelated photographs not, and features of two detectors never compared.
TEST(Geometry, EveryDetectorAndEstimatorFindsAKnownWarp) {
  using D = GeometryOptions::Detector;
  using E = GeometryOptions::Estimator;
  const RgbImage ref = photo("reference.jpg");  // 1024 × 768
  const RgbImage warped = warp_quad(ref, {{{60, 40}, {990, 90}, {950, 740}, {20, 700}}}, 640);
  const RgbImage other = photo("other_640.jpg");
  for (D d : {D::orb, D::akaze, D::sift})
    for (E e : {E::ransac, E::magsac}) {
      GeometryOptions opt;
      opt.detector = d;
      opt.estimator = e;
      const std::string name = "detector " + std::to_string(static_cast<int>(d)) + ", estimator " +
                               std::to_string(static_cast<int>(e));
      const GeometryFeatures rf = geometry_features(ref, opt);
      ASSERT_GT(rf.size(), 50u) << name;
      EXPECT_EQ(rf.descriptors.size(), rf.size() * static_cast<std::size_t>(rf.descriptor_bytes))
          << name;
      EXPECT_EQ(rf.binary, d != D::sift) << name;
      EXPECT_GE(geometry_inliers(rf, geometry_features(warped, opt), opt), 40) << name;
      EXPECT_EQ(geometry_similarity(ref, other, opt), 0.0) << name;
      // The same pair once more: the same count.
      EXPECT_EQ(geometry_inliers(rf, geometry_features(warped, opt), opt),
                geometry_inliers(rf, geometry_features(warped, opt), opt))
          << name;
    }
  GeometryOptions sift;
  sift.detector = D::sift;
  EXPECT_EQ(geometry_inliers(geometry_features(ref), geometry_features(warped, sift)), 0);
}

// A scene in depth seen from a camera moved sideways: the photograph's
// upper part taken as far away and its lower part as near, so that the near
// part moves four times as far across the view. No one homography holds for
// both parts; one fundamental matrix does.
RgbImage moved_sideways(const RgbImage& ref, int side) {
  const int far = 40, near = 160, w = ref.width - near, h = ref.height;
  const auto view = [&](int shift) {
    return warp_quad(ref,
                     {{{double(shift), 0},
                       {double(shift + w), 0},
                       {double(shift + w), double(h)},
                       {double(shift), double(h)}}},
                     side);
  };
  RgbImage out = view(far);
  const RgbImage lower = view(near);
  const std::size_t row = static_cast<std::size_t>(side) * 3;
  std::copy(lower.rgb.begin() + static_cast<std::ptrdiff_t>(row * side * 2 / 5), lower.rgb.end(),
            out.rgb.begin() + static_cast<std::ptrdiff_t>(row * side * 2 / 5));
  return out;
}

TEST(Geometry, FindsASceneInDepthSeenFromElsewhere) {
  using Model = GeometryOptions::Model;
  const RgbImage ref = photo("reference.jpg");
  const RgbImage moved = moved_sideways(ref, 640);
  const RgbImage other = photo("other_640.jpg");
  GeometryOptions plane;
  plane.model = Model::homography;
  GeometryOptions depth;
  depth.model = Model::fundamental;
  GeometryOptions both;
  both.model = Model::both;
  const GeometryFeatures rf = geometry_reference_features(ref);
  const GeometryFeatures mf = geometry_features(moved);
  const GeometryCount count = geometry_count(rf, mf, both);
  // The fundamental matrix takes in both parts, a homography one of them.
  EXPECT_GT(count.fundamental, count.homography * 3 / 2);
  const GeometryCount on_plane = geometry_count(rf, mf, plane);
  EXPECT_EQ(count, (GeometryCount{count.matches, on_plane.homography,
                                  geometry_count(rf, mf, depth).fundamental,
                                  on_plane.homography_overlap}));
  // Either way the place is found, and an unrelated photograph is not.
  for (const auto& opt : {GeometryOptions{}, plane, depth, both}) {
    EXPECT_GE(geometry_similarity(ref, moved, opt), 0.5) << static_cast<int>(opt.model);
    EXPECT_EQ(geometry_similarity(ref, other, opt), 0.0) << static_cast<int>(opt.model);
  }
}

// The score: 0 up to the chance level, which grows with the number of
// ratio-test matches, then a straight line to 1 over the span, 1 beyond;
// each estimated model with its own chance level, the best of them. The
// homography's inliers count in proportion to the views' overlap below the
// full overlap.
TEST(Geometry, ScoreIsClampedAboveAChanceLevelThatGrowsWithTheMatches) {
  using Model = GeometryOptions::Model;
  GeometryOptions h;
  h.model = Model::homography;
  h.chance_inliers = 10;
  h.chance_per_match = 0.1;
  h.full_span = 20;
  h.fundamental_chance_inliers = 20;
  h.fundamental_chance_per_match = 0.5;
  h.full_overlap = 0.5;
  GeometryOptions f = h;
  f.model = Model::fundamental;
  GeometryOptions both = h;
  both.model = Model::both;
  struct Case {
    const char* name;
    const GeometryOptions& opt;
    GeometryCount count;  // matches, homography inliers, fundamental inliers, overlap
    double score;
  };
  const Case cases[] = {
      {"nothing", h, {0, 0, 0}, 0.0},
      {"at the chance level of few matches", h, {20, 12, 0}, 0.0},
      {"above it", h, {20, 17, 0}, 0.25},
      {"the same inliers among many matches", h, {200, 17, 0}, 0.0},
      {"many inliers among many matches", h, {200, 45, 0}, 0.75},
      {"beyond the span", h, {200, 400, 0}, 1.0},
      {"fundamental inliers count only where estimated", h, {100, 0, 100}, 0.0},
      {"at the fundamental matrix's chance level", f, {40, 0, 40}, 0.0},
      {"above it", f, {40, 50, 50}, 0.5},
      {"both, the fundamental matrix the better", both, {40, 19, 50}, 0.5},
      {"both, the homography the better", both, {40, 24, 40}, 0.5},
      {"views sharing the full overlap", h, {200, 45, 0, 0.5}, 0.75},
      {"views sharing less: fewer inliers count", h, {200, 45, 0, 0.375}, 0.1875},
      {"a strip in common: at chance level", h, {200, 45, 0, 0.125}, 0.0},
      {"the fundamental matrix's inliers count whole", both, {40, 24, 50, 0.1}, 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(geometry_score(c.count, c.opt), c.score) << c.name;
  // A span of 0: anything above chance scores 1.
  GeometryOptions step = h;
  step.full_span = 0;
  EXPECT_EQ(geometry_score({20, 15, 0}, step), 1.0);
  EXPECT_EQ(geometry_score({20, 12, 0}, step), 0.0);
  // A full overlap of 0: the overlap is not counted.
  GeometryOptions any_overlap = h;
  any_overlap.full_overlap = 0;
  EXPECT_DOUBLE_EQ(geometry_score({200, 45, 0, 0.1}, any_overlap), 0.75);
}

// How much of one view the other holds. A closer view of the scene lies
// wholly within the reference and the reference wholly within a view from
// farther off: both overlap fully, however little of the other image they
// fill. A neighbouring view that shares only a corner of the reference, a
// quarter of its own frame, finds many agreeing matches there, but it
// overlaps the reference in that quarter only and scores below them.
TEST(Geometry, ScoresAViewThatSharesOnlyACornerBelowViewsOfTheWholeScene) {
  const RgbImage ref = photo("reference.jpg");  // 1024 × 768
  const RgbImage other = photo("other_640.jpg");
  // `inset` (w × h) drawn over a copy of `base` with its top left at (x, y).
  const auto pasted = [](RgbImage base, const RgbImage& inset, int x, int y) {
    for (int v = 0; v < inset.height; ++v)
      for (int u = 0; u < inset.width; ++u)
        for (int c = 0; c < 3; ++c)
          base.rgb[(static_cast<std::size_t>(y + v) * base.width + x + u) * 3 + c] =
              inset.pixel(u, v)[c];
    return base;
  };
  const RgbImage closer = warp_quad(ref, {{{260, 190}, {760, 190}, {760, 690}, {260, 690}}}, 640);
  const RgbImage farther =
      pasted(other, warp_quad(ref, {{{0, 0}, {1024, 0}, {1024, 768}, {0, 768}}}, 400), 120, 120);
  // The reference's top right corner, 320 pixels square, at its own scale
  // in the candidate's bottom left quarter, the rest another scene: the
  // candidate's frame reaches past the reference's top and right edges.
  const RgbImage corner =
      pasted(other, warp_quad(ref, {{{704, 0}, {1024, 0}, {1024, 320}, {704, 320}}}, 320), 0, 320);
  struct Case {
    const char* name;
    const RgbImage& cand;
    double min_overlap, max_overlap;
  };
  const Case cases[] = {
      {"a closer view", closer, 0.9, 1.0},
      {"a view from farther off", farther, 0.9, 1.0},
      {"a neighbouring view sharing a corner", corner, 0.15, 0.35},
  };
  const GeometryFeatures rf = geometry_reference_features(ref);
  GeometryOptions whole;
  whole.full_overlap = 0;
  for (const auto& c : cases) {
    const GeometryCount count = geometry_count(rf, geometry_features(c.cand));
    EXPECT_GE(count.homography, 30) << c.name;
    EXPECT_GE(count.homography_overlap, c.min_overlap) << c.name;
    EXPECT_LE(count.homography_overlap, c.max_overlap) << c.name;
  }
  const GeometryCount near = geometry_count(rf, geometry_features(closer));
  const GeometryCount far = geometry_count(rf, geometry_features(farther));
  const GeometryCount side = geometry_count(rf, geometry_features(corner));
  // Counted whole, the corner's matches score as high as the scene's; they
  // count half (a span so wide that no score reaches 1 shows it) and rank
  // below the scene.
  EXPECT_GE(geometry_score(side, whole), std::min(geometry_score(near), geometry_score(far)));
  GeometryOptions wide;
  wide.full_span = 1000;
  GeometryOptions wide_whole = wide;
  wide_whole.full_overlap = 0;
  EXPECT_LT(geometry_score(side, wide), geometry_score(side, wide_whole) / 2);
  EXPECT_LT(geometry_score(side), geometry_score(near));
  EXPECT_LT(geometry_score(side), geometry_score(far));
  EXPECT_EQ(geometry_score(near), geometry_score(near, whole));
}

// The same inputs give the same count of inliers on every call, whatever
// ran before on the thread, and on threads running side by side.
TEST(Geometry, IsDeterministicAcrossCallsAndThreads) {
  const RgbImage ref = photo("reference.jpg");
  const RgbImage cand = photo("match_640.jpg");
  const RgbImage other = photo("other_640.jpg");
  const GeometryFeatures rf = geometry_features(ref);
  const int first = geometry_inliers(rf, geometry_features(cand));
  ASSERT_GT(first, GeometryOptions{}.chance_inliers);
  EXPECT_EQ(geometry_inliers(rf, geometry_features(other)),
            geometry_inliers(rf, geometry_features(other)));
  EXPECT_EQ(geometry_inliers(rf, geometry_features(cand)), first);

  std::array<std::vector<int>, 2> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        // Other work between the calls moves the thread's random state on.
        if ((k + t) % 2) geometry_inliers(rf, geometry_features(other));
        seen[t].push_back(geometry_inliers(rf, geometry_features(cand)));
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, std::vector<int>(4, first));
}

// The agreeing correspondences of a known warp: each candidate point, taken
// back through the warp, lands on its reference point.
TEST(Geometry, GivesTheAgreeingCorrespondences) {
  const RgbImage ref = photo("reference.jpg");  // 1024 × 768
  const Quad q = {{{60, 40}, {990, 90}, {950, 740}, {20, 700}}};
  const QuadMap map(q);
  const RgbImage cand = warp_quad(ref, q, 640);

  const GeometryMatch m = geometry_match(ref, cand);
  EXPECT_EQ(m.score, geometry_similarity(ref, cand));
  EXPECT_EQ(m.score, geometry_score(m.count));
  ASSERT_EQ(m.inliers.size(), std::min<std::size_t>(m.inlier_count, kGeometryDrawnInliers));
  ASSERT_GE(m.inliers.size(), 30u);
  std::vector<double> errors;
  double min_x = 1, max_x = 0, min_y = 1, max_y = 0;
  for (const auto& c : m.inliers) {
    for (float v : {c.ref_x, c.ref_y, c.cand_x, c.cand_y}) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
    const auto p = map(c.cand_x, c.cand_y);
    errors.push_back(std::hypot(p[0] - c.ref_x * ref.width, p[1] - c.ref_y * ref.height));
    min_x = std::min<double>(min_x, c.ref_x);
    max_x = std::max<double>(max_x, c.ref_x);
    min_y = std::min<double>(min_y, c.ref_y);
    max_y = std::max<double>(max_y, c.ref_y);
  }
  // In reference pixels: one pixel of the working image is about 2 of them.
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() / 2], 4.0);
  EXPECT_LT(errors.back(), 12.0);
  // Spread over the reference, not bunched in one part of it.
  EXPECT_GT(max_x - min_x, 0.5);
  EXPECT_GT(max_y - min_y, 0.5);

  // A smaller cap keeps as many; the same pair gives the same list again.
  EXPECT_EQ(geometry_match(ref, cand, {}, 5).inliers.size(), 5u);
  EXPECT_EQ(geometry_match(ref, cand).inliers, m.inliers);

  // Unrelated photographs: a score of 0 and nothing to draw.
  const GeometryMatch none = geometry_match(ref, photo("other_640.jpg"));
  EXPECT_EQ(none.score, 0.0);
  EXPECT_TRUE(none.inliers.empty());
}

TEST(Geometry, JoinsTheWeightedScoreOnlyWhenWeighted) {
  const RgbImage ref = photo("reference.jpg");
  const RgbImage cand = photo("match_640.jpg");
  Weights on;
  on.geometry = Number::integer(50);

  const Comparison off = compare_images(PreparedReference(ref), cand, Weights{});
  ASSERT_EQ(off.scores.size(), 4u);
  EXPECT_EQ(off.scores.back().first, "template");
  EXPECT_FALSE(off.correspondences);

  const Comparison c = compare_images(PreparedReference(ref, on), cand, on);
  ASSERT_EQ(c.scores.size(), 5u);
  EXPECT_EQ(c.scores.back().first, "geometry");
  const double g = c.scores.back().second.value();
  EXPECT_EQ(g, geometry_similarity(ref, cand));
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(c.scores[k], off.scores[k]);
  EXPECT_DOUBLE_EQ(c.score.value(), (off.score.value() * 100 + g * 50) / 150);
  // The correspondences come with the score, as geometry_match gives them.
  ASSERT_TRUE(c.correspondences);
  EXPECT_FALSE(c.correspondences->empty());
  EXPECT_EQ(*c.correspondences, geometry_match(ref, cand).inliers);
  // The plain form agrees with the prepared one.
  const Comparison plain = compare_images(ref, cand, on);
  EXPECT_EQ(plain.score.value(), c.score.value());
  EXPECT_EQ(plain.correspondences, c.correspondences);

  // Geometry alone.
  Weights alone{{Number::integer(0), Number::integer(0), Number::integer(0), Number::integer(0)},
                Number::real(2.5)};
  const Comparison only = compare_images(ref, cand, alone);
  ASSERT_EQ(only.scores.size(), 1u);
  EXPECT_EQ(only.score.value(), g);
  EXPECT_EQ(only.correspondences, c.correspondences);
  // Run and scored 0: nothing to draw.
  const Comparison unrelated = compare_images(ref, photo("other_640.jpg"), alone);
  EXPECT_EQ(unrelated.score.value(), 0.0);
  EXPECT_EQ(unrelated.correspondences, std::vector<Correspondence>{});

  // A reference prepared without keypoints cannot serve the measure.
  EXPECT_THROW(compare_images(PreparedReference(ref), cand, on), std::invalid_argument);
}

// A faint scene: the photograph's contrast squeezed into a few grey levels
// around a pale one. At the usual threshold ORB finds too few corners in
// it; with the faint retry it is looked at again and finds more.
TEST(Geometry, FaintSceneIsDetectedAgainAtTheLowerThreshold) {
  RgbImage faint = photo("match_640.jpg");
  for (auto& v : faint.rgb) v = static_cast<std::uint8_t>(200 + v / 32);
  GeometryOptions usual;
  usual.faint_below = 0;
  GeometryOptions retry;
  retry.faint_below = 150;
  retry.faint_fast_threshold = 2;
  const std::size_t before = geometry_features(faint, usual).size();
  const std::size_t after = geometry_features(faint, retry).size();
  EXPECT_LT(before, 150u);
  EXPECT_GT(after, before);
  // A photograph with texture enough keeps what the usual threshold found.
  const RgbImage textured = photo("match_640.jpg");
  EXPECT_EQ(geometry_features(textured, retry).xy, geometry_features(textured, usual).xy);
}

}  // namespace
}  // namespace quillmer
