#include "matching/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/simd.h"

namespace quillmer {

namespace {

constexpr int kDescriptorBytes = 32;
// Inliers at or below this count are what RANSAC finds among unrelated
// images; the score starts above it and is full kFullSpan inliers later.
constexpr int kChanceInliers = 8;
constexpr double kFullSpan = 32.0;
// RANSAC's samples come from a generator started from this fixed state on
// every call, so a score does not depend on what ran before on the thread.
constexpr std::uint64_t kRansacSeed = 0x9e3779b97f4a7c15ull;

// Every OpenCV call here runs on its caller's thread, as the other measures
// do: a scan is one thread, and scans already run side by side.
void run_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(0); });
}

// The image brought to its working size and turned grey. One that shrinks is
// shrunk first: a photograph of many megapixels is read once, by the
// shrinking, and only the small image is converted.
cv::Mat working_grey(const RgbImage& img, const GeometryOptions& opt) {
  const cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  const int longest = std::max(img.width, img.height);
  const double scale = std::min(opt.max_enlarge, static_cast<double>(opt.work_side) / longest);
  const int w = std::max(1, static_cast<int>(std::lround(img.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(img.height * scale)));
  cv::Mat small = rgb, grey;
  // An image that is enlarged (or kept) is turned grey first, so that only
  // one channel is resampled.
  if (scale >= 1.0) {
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    if (grey.cols != w || grey.rows != h)
      cv::resize(grey, grey, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    return grey;
  }
  // Shrinking by a whole factor takes OpenCV's fast path (blocks averaged),
  // so a large photograph goes there first, less its last few rows and
  // columns, and only the rest of the way by the general resampling.
  if (const int k = static_cast<int>(1.0 / scale); k >= 2) {
    const cv::Rect whole(0, 0, img.width - img.width % k, img.height - img.height % k);
    cv::resize(rgb(whole), small, cv::Size(whole.width / k, whole.height / k), 0, 0,
               cv::INTER_AREA);
  }
  if (small.cols != w || small.rows != h)
    cv::resize(small, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

}  // namespace

GeometryFeatures geometry_features(const RgbImage& img, const GeometryOptions& opt) {
  run_single_threaded();
  GeometryFeatures out;
  cv::Mat grey = working_grey(img, opt);
  out.width = grey.cols;
  out.height = grey.rows;
  auto orb = cv::ORB::create(opt.features, 1.2f, opt.levels, 31, 0, 2,
                             opt.harris ? cv::ORB::HARRIS_SCORE : cv::ORB::FAST_SCORE, 31,
                             opt.fast_threshold);
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  orb->detectAndCompute(grey, cv::noArray(), kps, desc);
  if (kps.empty() || desc.rows != static_cast<int>(kps.size())) return out;
  out.xy.reserve(kps.size() * 2);
  for (const auto& k : kps) {
    out.xy.push_back(k.pt.x);
    out.xy.push_back(k.pt.y);
  }
  out.descriptors.resize(kps.size() * kDescriptorBytes);
  for (int r = 0; r < desc.rows; ++r)
    std::copy_n(desc.ptr<std::uint8_t>(r), kDescriptorBytes,
                out.descriptors.begin() + static_cast<std::ptrdiff_t>(r) * kDescriptorBytes);
  return out;
}

namespace {

// A ratio-test match: a reference keypoint, a candidate keypoint and the
// Hamming distance of their descriptors.
struct Match {
  int ref = 0, cand = 0, distance = 0;
};

QUILLMER_INLINE int hamming(const std::uint8_t* a, const std::uint8_t* b) {
  int d = 0;
  for (int k = 0; k < kDescriptorBytes; k += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    d += __builtin_popcountll(x ^ y);
  }
  return d;
}

// Each candidate keypoint's nearest reference descriptor, kept when it is
// closer than `ratio` times the second nearest; a tie for the nearest never
// passes, so which of the tied keypoints is named does not matter.
QUILLMER_INLINE void ratio_matches_impl(const GeometryFeatures& ref, const GeometryFeatures& cand,
                                        double ratio, std::vector<Match>& out) {
  const std::size_t nr = ref.size(), nc = cand.size();
  const std::uint8_t* rd = ref.descriptors.data();
  for (std::size_t c = 0; c < nc; ++c) {
    const std::uint8_t* q = cand.descriptors.data() + c * kDescriptorBytes;
    int d0 = 1 << 30, d1 = 1 << 30, best = -1;
    for (std::size_t r = 0; r < nr; ++r) {
      const int d = hamming(q, rd + r * kDescriptorBytes);
      if (d < d0) {
        d1 = d0;
        d0 = d;
        best = static_cast<int>(r);
      } else if (d < d1) {
        d1 = d;
      }
    }
    if (best >= 0 && d0 < ratio * d1) out.push_back({best, static_cast<int>(c), d0});
  }
}

#if QUILLMER_X86
__attribute__((target("popcnt"))) void ratio_matches_popcnt(const GeometryFeatures& ref,
                                                            const GeometryFeatures& cand,
                                                            double ratio, std::vector<Match>& out) {
  ratio_matches_impl(ref, cand, ratio, out);
}
#endif

void ratio_matches_plain(const GeometryFeatures& ref, const GeometryFeatures& cand, double ratio,
                         std::vector<Match>& out) {
  ratio_matches_impl(ref, cand, ratio, out);
}

std::vector<Match> ratio_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                                 double ratio) {
  std::vector<Match> out;
#if QUILLMER_X86
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt) {
    ratio_matches_popcnt(ref, cand, ratio, out);
    return out;
  }
#endif
  ratio_matches_plain(ref, cand, ratio, out);
  return out;
}

struct Point {
  double x, y;
};

// The points moved so that their centre is at the origin and their mean
// distance from it is √2; returns the scale applied.
double normalise(std::vector<Point>& pts) {
  double cx = 0, cy = 0;
  for (const auto& p : pts) cx += p.x, cy += p.y;
  cx /= static_cast<double>(pts.size());
  cy /= static_cast<double>(pts.size());
  double mean = 0;
  for (const auto& p : pts) mean += std::hypot(p.x - cx, p.y - cy);
  mean /= static_cast<double>(pts.size());
  const double scale = mean > 0 ? std::sqrt(2.0) / mean : 1.0;
  for (auto& p : pts) p = {(p.x - cx) * scale, (p.y - cy) * scale};
  return scale;
}

// The homography (h[8] = 1) taking the four points s to the four points d,
// by Gaussian elimination on its eight equations; false when they do not
// fix one.
bool homography_of_four(const Point* s, const Point* d, double h[9]) {
  double m[8][9];
  for (int k = 0; k < 4; ++k) {
    const double x = s[k].x, y = s[k].y, u = d[k].x, v = d[k].y;
    double* r0 = m[2 * k];
    double* r1 = m[2 * k + 1];
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[3] = 0, r0[4] = 0, r0[5] = 0;
    r0[6] = -x * u, r0[7] = -y * u, r0[8] = u;
    r1[0] = 0, r1[1] = 0, r1[2] = 0, r1[3] = x, r1[4] = y, r1[5] = 1;
    r1[6] = -x * v, r1[7] = -y * v, r1[8] = v;
  }
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 8; ++r)
      if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
    if (std::abs(m[pivot][c]) < 1e-10) return false;
    if (pivot != c)
      for (int k = c; k < 9; ++k) std::swap(m[c][k], m[pivot][k]);
    const double inv = 1.0 / m[c][c];
    for (int r = c + 1; r < 8; ++r) {
      const double f = m[r][c] * inv;
      if (f == 0) continue;
      for (int k = c; k < 9; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int c = 7; c >= 0; --c) {
    double v = m[c][8];
    for (int k = c + 1; k < 8; ++k) v -= m[c][k] * h[k];
    h[c] = v / m[c][c];
  }
  h[8] = 1;
  return std::isfinite(h[0] + h[1] + h[2] + h[3] + h[4] + h[5] + h[6] + h[7]);
}

// Twice the signed area of the triangle a, b, c.
double turn(const Point& a, const Point& b, const Point& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// A sample of four correspondences that a homography can join: no three
// points on a line on either side, and every triangle of them turning the
// same way on both sides or every one the other way (a homography keeps
// the order of the points around them, or mirrors all of it).
bool usable_sample(const Point* s, const Point* d) {
  static constexpr int kTriangles[4][3] = {{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}};
  int flipped = 0;
  for (const auto& t : kTriangles) {
    const double a = turn(s[t[0]], s[t[1]], s[t[2]]), b = turn(d[t[0]], d[t[1]], d[t[2]]);
    if (std::abs(a) < 1e-6 || std::abs(b) < 1e-6) return false;
    flipped += (a < 0) != (b < 0);
  }
  return flipped == 0 || flipped == 4;
}

// A small generator of its own (splitmix64), started from a fixed state on
// every call: the samples, and so the count, depend on the matches alone.
class SampleDraw {
 public:
  explicit SampleDraw(std::uint64_t seed) : state_(seed) {}
  std::uint32_t below(std::uint32_t n) {
    state_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>((z >> 32) * n >> 32);
  }

 private:
  std::uint64_t state_;
};

// RANSAC on a homography from the reference's points to the candidate's:
// random samples of four, each model counted by the points it carries to
// within `px` of their partners, the best one kept. The number of samples
// adapts to the best model's share of inliers (enough to find an all-inlier
// sample with 99.5 % confidence), up to `max_iterations`. Marks the best
// model's inliers in `inlier` and returns their count.
int ransac_homography(std::vector<Point> from, std::vector<Point> to, double px, int max_iterations,
                      std::vector<std::uint8_t>& inlier) {
  const std::size_t n = from.size();
  inlier.assign(n, 0);
  if (n < 4) return 0;
  normalise(from);
  const double to_scale = normalise(to);
  const double limit = px * to_scale * px * to_scale;
  constexpr double kConfidence = 0.995;
  SampleDraw draw(kRansacSeed);
  std::vector<std::uint8_t> mask(n);
  int best = 0;
  long needed = max_iterations;
  for (long iteration = 0; iteration < needed; ++iteration) {
    // A usable sample of four distinct correspondences, in at most a
    // thousand draws.
    std::array<std::uint32_t, 4> pick{};
    Point s[4], d[4];
    bool found = false;
    for (int attempt = 0; attempt < 1000 && !found; ++attempt) {
      for (int k = 0; k < 4; ++k) {
        bool repeat;
        do {
          pick[k] = draw.below(static_cast<std::uint32_t>(n));
          repeat = std::find(pick.begin(), pick.begin() + k, pick[k]) != pick.begin() + k;
        } while (repeat);
        s[k] = from[pick[k]];
        d[k] = to[pick[k]];
      }
      found = usable_sample(s, d);
    }
    if (!found) break;
    double h[9];
    if (!homography_of_four(s, d, h)) continue;
    int count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const Point& p = from[k];
      const double w = h[6] * p.x + h[7] * p.y + h[8];
      bool ok = false;
      if (w != 0) {
        const double dx = (h[0] * p.x + h[1] * p.y + h[2]) / w - to[k].x;
        const double dy = (h[3] * p.x + h[4] * p.y + h[5]) / w - to[k].y;
        ok = dx * dx + dy * dy <= limit;
      }
      mask[k] = ok;
      count += ok;
    }
    if (count <= best) continue;
    best = count;
    inlier = mask;
    if (static_cast<std::size_t>(best) == n) break;
    const double all_in = std::pow(static_cast<double>(best) / static_cast<double>(n), 4);
    const double samples = std::log(1 - kConfidence) / std::log(1 - all_in);
    if (std::isfinite(samples) && samples < static_cast<double>(needed))
      needed = static_cast<long>(std::ceil(samples));
  }
  return best >= 4 ? best : 0;
}

// The matches that agree with the model; `agreeing` gets them only when
// asked for (nullptr otherwise), the count is returned either way.
int agreeing_matches(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt, std::vector<Match>* agreeing) {
  // Too few keypoints on either side cannot pass the chance level.
  if (ref.size() < 2 || cand.size() <= static_cast<std::size_t>(kChanceInliers)) return 0;
  const std::vector<Match> matches = ratio_matches(ref, cand, opt.ratio);
  // Fewer matches than the chance level score 0 whatever RANSAC finds.
  if (matches.size() <= static_cast<std::size_t>(kChanceInliers)) return 0;

  std::vector<std::uint8_t> mask;
  int count = 0;
  if (opt.model == GeometryOptions::Model::homography) {
    std::vector<Point> from, to;
    for (const auto& m : matches) {
      from.push_back({ref.xy[2 * m.ref], ref.xy[2 * m.ref + 1]});
      to.push_back({cand.xy[2 * m.cand], cand.xy[2 * m.cand + 1]});
    }
    count = ransac_homography(std::move(from), std::move(to), opt.ransac_px, opt.ransac_iterations,
                              mask);
  } else {
    run_single_threaded();
    std::vector<cv::Point2f> from, to;
    for (const auto& m : matches) {
      from.emplace_back(ref.xy[2 * m.ref], ref.xy[2 * m.ref + 1]);
      to.emplace_back(cand.xy[2 * m.cand], cand.xy[2 * m.cand + 1]);
    }
    cv::theRNG().state = kRansacSeed;
    const cv::Mat model = cv::findFundamentalMat(from, to, cv::FM_RANSAC, opt.ransac_px, 0.995,
                                                 opt.ransac_iterations, mask);
    if (model.empty() || mask.size() != from.size()) return 0;
    count = static_cast<int>(std::count_if(mask.begin(), mask.end(), [](auto v) { return v; }));
  }
  if (agreeing)
    for (std::size_t k = 0; k < mask.size(); ++k)
      if (mask[k]) agreeing->push_back(matches[k]);
  return count;
}

// Up to `cap` of the agreeing matches, spread over the reference: its
// working image cut into a grid, each cell gives its closest match, then
// its second closest, and so on, until the cap is reached.
std::vector<Correspondence> spread(std::vector<Match> agreeing, const GeometryFeatures& ref,
                                   const GeometryFeatures& cand, std::size_t cap) {
  constexpr int kGrid = 6;
  const auto frac = [](float v, int side) {
    return side > 0 ? std::clamp(v / static_cast<float>(side), 0.0f, 1.0f) : 0.0f;
  };
  const auto cell = [&](const Match& m) {
    const int gx =
        std::min(kGrid - 1, static_cast<int>(frac(ref.xy[2 * m.ref], ref.width) * kGrid));
    const int gy =
        std::min(kGrid - 1, static_cast<int>(frac(ref.xy[2 * m.ref + 1], ref.height) * kGrid));
    return gy * kGrid + gx;
  };
  // Closest first; the keypoints' order breaks ties, so the choice is the
  // same on every run.
  std::sort(agreeing.begin(), agreeing.end(), [](const Match& a, const Match& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.cand < b.cand;
  });
  std::vector<int> seen(kGrid * kGrid, 0);
  std::vector<std::pair<int, std::size_t>> order;  // (turn within its cell, closeness)
  for (std::size_t k = 0; k < agreeing.size(); ++k)
    order.emplace_back(seen[cell(agreeing[k])]++, k);
  std::sort(order.begin(), order.end());
  std::vector<Correspondence> out;
  for (std::size_t k = 0; k < order.size() && out.size() < cap; ++k) {
    const Match& m = agreeing[order[k].second];
    out.push_back({frac(ref.xy[2 * m.ref], ref.width), frac(ref.xy[2 * m.ref + 1], ref.height),
                   frac(cand.xy[2 * m.cand], cand.width),
                   frac(cand.xy[2 * m.cand + 1], cand.height)});
  }
  return out;
}

}  // namespace

int geometry_inliers(const GeometryFeatures& ref, const GeometryFeatures& cand,
                     const GeometryOptions& opt) {
  return agreeing_matches(ref, cand, opt, nullptr);
}

GeometryMatch geometry_match(const GeometryFeatures& ref, const GeometryFeatures& cand,
                             const GeometryOptions& opt, std::size_t max_inliers) {
  std::vector<Match> agreeing;
  GeometryMatch out;
  out.inlier_count = agreeing_matches(ref, cand, opt, &agreeing);
  out.score = geometry_score(out.inlier_count);
  if (out.score > 0) out.inliers = spread(std::move(agreeing), ref, cand, max_inliers);
  return out;
}

GeometryMatch geometry_match(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt,
                             std::size_t max_inliers) {
  return geometry_match(geometry_features(ref, opt), geometry_features(cand, opt), opt,
                        max_inliers);
}

double geometry_score(int inliers) {
  return std::clamp((inliers - kChanceInliers) / kFullSpan, 0.0, 1.0);
}

double geometry_similarity(const RgbImage& ref, const RgbImage& cand, const GeometryOptions& opt) {
  return geometry_score(
      geometry_inliers(geometry_features(ref, opt), geometry_features(cand, opt), opt));
}

}  // namespace quillmer
