// Retrieval benchmark: does the true candidate rank first among distractors?
//
// Built from the photographs of Debian's lomiri-wallpapers-16.04 and
// lomiri-wallpapers-20.04 packages (nothing is downloaded; fixed seeds, so
// every run builds the same set). For each query:
//   - the reference: a crop of one photograph, as a user's photo;
//   - the true candidate: the same scene seen from another viewpoint, a
//     perspective warp of the crop's corners (mild: corners moved up to
//     ±4 %, rotation up to ±2°; strong: up to ±14 % and ±8°), a crop change,
//     then light, colour, blur and JPEG changes, squeezed square as the
//     providers' images are;
//   - 230 distractors made the same way from other places: 210 from the
//     other photographs and 20 from other parts of the same one.
// Every candidate is scored with the four whole-image measures (weights
// 30/30/20/20, the service's defaults), with the geometry measure alone, and
// with both (+50 geometry); the table gives Recall@1, Recall@5 and the median
// rank of the true candidate (ties count against it), at 640 and 256 pixels,
// with the thread CPU time per candidate of the four measures and of the
// geometry measure, and the reference's share of the geometry measure.
//
// Run by hand (a few minutes on one core):
//   cmake --build build-release --target retrieval && build-release/bench/retrieval
// Options for tuning the geometry measure: --queries N (28), --model
// homography|fundamental, --features N, --ratio R, --ransac PX, --side PX,
// --fast T, --levels N, --iterations N, --harris 0|1, --sizes 640,256.
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "matching/compare.h"
#include "matching/geometry.h"
#include "platform/codec.h"

namespace {

using namespace quillmer;

// The photographs of the two packages; the drawings and abstract patterns
// that they also hold are left out.
constexpr const char* kPhotos[] = {
    "Bridge_by_Sander_Klootwijk.jpg",     "Dragonfly_by_Bolly.jpg",
    "Kleiber_by_Lukas_Baubkus.jpg",       "Picture_0B_by_freespace.jpg",
    "Picture_1A_by_freespace.jpg",        "Wine_by_Jakkub_Mede.jpg",
    "aitzgorri_by_Aitzol_Berasategi.jpg", "free_by_Peter_Nerlich.jpg",
    "friends_by_Aitzol_Berasategi.jpg",   "greentock_by_Peter_Nerlich.jpg",
    "life_by_Aitzol_Berasategi.jpg",      "picosdeeuropa_by_Aitzol_Berasategi.jpg",
    "seeding_by_Clements_Engelhardt.jpg", "sunset_by_Aitzol_Berasategi.jpg",
};
constexpr const char* kPhotoDir = "/usr/share/backgrounds/";
constexpr int kPhotoSide = 2048;  // photographs are shrunk to this longest side first
constexpr int kOtherDistractors = 210;
constexpr int kSameDistractors = 20;

struct Options {
  int queries = 28;
  std::vector<int> sizes = {640, 256};
  GeometryOptions geo;
};

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

cv::Mat to_mat(const RgbImage& img) {
  cv::Mat m(img.height, img.width, CV_8UC3);
  std::memcpy(m.data, img.rgb.data(), img.rgb.size());
  return m;
}

RgbImage to_rgb(const cv::Mat& m) {
  RgbImage img;
  img.width = m.cols;
  img.height = m.rows;
  img.rgb.resize(static_cast<std::size_t>(m.cols) * m.rows * 3);
  cv::Mat view(m.rows, m.cols, CV_8UC3, img.rgb.data());
  m.copyTo(view);
  return img;
}

// A photograph and its half and quarter sizes, for warps that shrink a lot.
struct Photo {
  std::string name;
  std::array<cv::Mat, 3> levels;
};

std::vector<Photo> load_photos() {
  std::vector<Photo> out;
  for (const char* name : kPhotos) {
    auto img = decode_image_file(std::string(kPhotoDir) + name);
    if (!img) continue;
    cv::Mat m = to_mat(*img);
    const double s = static_cast<double>(kPhotoSide) / std::max(m.cols, m.rows);
    Photo p{name, {}};
    cv::resize(m, p.levels[0], cv::Size(), s, s, cv::INTER_AREA);
    cv::pyrDown(p.levels[0], p.levels[1]);
    cv::pyrDown(p.levels[1], p.levels[2]);
    out.push_back(std::move(p));
  }
  return out;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : g_(seed) {}
  double uniform(double a, double b) {
    return a + (b - a) * (static_cast<double>(g_() >> 11) * (1.0 / 9007199254740992.0));
  }
  int below(int n) { return static_cast<int>(g_() % static_cast<std::uint64_t>(n)); }

 private:
  std::mt19937_64 g_;
};

struct Region {
  double x, y, w, h;  // in level-0 pixels
};

double overlap(const Region& a, const Region& b) {
  const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0.0;
}

Region random_region(Random& r, const cv::Mat& photo, double min_frac, double max_frac,
                     double aspect) {
  Region g;
  g.w = photo.cols * r.uniform(min_frac, max_frac);
  g.h = std::min(g.w / aspect, photo.rows * 0.9);
  g.w = std::min(g.w, g.h * aspect);
  g.x = r.uniform(0, photo.cols - g.w);
  g.y = r.uniform(0, photo.rows - g.h);
  return g;
}

struct Change {
  double corners;   // each corner moved up to this fraction of the region's size
  double rotation;  // degrees, either way
};
constexpr Change kMild{0.04, 2.0};
constexpr Change kStrong{0.14, 8.0};
constexpr Change kDistractor{0.06, 4.0};

// The region seen from another viewpoint, squeezed into side × side pixels,
// with crop, light, colour, blur and JPEG changes.
RgbImage view_of(Random& r, const Photo& photo, const Region& g, const Change& c, int side) {
  const double cx = g.x + g.w / 2, cy = g.y + g.h / 2;
  // Crop: the view takes in a little more or less of the scene, off centre.
  const double zoom = r.uniform(0.8, 1.15);
  const double dx = r.uniform(-0.1, 0.1) * g.w, dy = r.uniform(-0.1, 0.1) * g.h;
  const double a = r.uniform(-c.rotation, c.rotation) * M_PI / 180.0;
  std::array<cv::Point2f, 4> src;
  const double corner[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
  for (int k = 0; k < 4; ++k) {
    double px = corner[k][0] * g.w * zoom + r.uniform(-c.corners, c.corners) * g.w;
    double py = corner[k][1] * g.h * zoom + r.uniform(-c.corners, c.corners) * g.h;
    const double rx = px * std::cos(a) - py * std::sin(a), ry = px * std::sin(a) + py * std::cos(a);
    src[k] = cv::Point2f(static_cast<float>(cx + dx + rx), static_cast<float>(cy + dy + ry));
  }
  // The pyramid level at which the warp shrinks by at most about two.
  int level = 0;
  while (level < 2 && g.w / (1 << (level + 1)) >= side) ++level;
  for (auto& p : src) p *= 1.0f / static_cast<float>(1 << level);
  const std::array<cv::Point2f, 4> dst = {
      cv::Point2f(0, 0), cv::Point2f(static_cast<float>(side), 0),
      cv::Point2f(static_cast<float>(side), static_cast<float>(side)),
      cv::Point2f(0, static_cast<float>(side))};
  cv::Mat h = cv::getPerspectiveTransform(src.data(), dst.data());
  cv::Mat out;
  cv::warpPerspective(photo.levels[level], out, h, cv::Size(side, side), cv::INTER_AREA,
                      cv::BORDER_REFLECT101);
  // Light (gain and gamma) and colour (a gain per channel).
  const double gain = r.uniform(0.75, 1.25), gamma = r.uniform(0.8, 1.25);
  std::array<double, 3> tint;
  for (auto& t : tint) t = r.uniform(0.92, 1.08);
  std::array<cv::Mat, 3> luts;
  for (int ch = 0; ch < 3; ++ch) {
    luts[ch] = cv::Mat(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v)
      luts[ch].at<std::uint8_t>(v) =
          cv::saturate_cast<std::uint8_t>(255.0 * std::pow(v / 255.0, gamma) * gain * tint[ch]);
  }
  cv::Mat lut;
  cv::merge(luts.data(), 3, lut);
  cv::LUT(out, lut, out);
  const double sigma = r.uniform(0.0, 1.2);
  if (sigma > 0.3) cv::GaussianBlur(out, out, cv::Size(), sigma);
  // JPEG round trip.
  const int quality = 60 + r.below(31);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, out.data, out.cols, 0, out.rows, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  tjDestroy(tj);
  auto decoded = decode_image(std::span<const std::uint8_t>(jpeg, size));
  tjFree(jpeg);
  return decoded.value();
}

struct Candidate {
  double four = 0;  // weighted score of the four measures
  double geometry = 0;
};

// Rank of the true candidate (1 is first), ties counted against it.
int rank_of(const Candidate& truth, const std::vector<Candidate>& distractors,
            double Candidate::*score) {
  int r = 1;
  for (const auto& d : distractors) r += d.*score >= truth.*score;
  return r;
}

double both(const Candidate& c) { return (100.0 * c.four + 50.0 * c.geometry) / 150.0; }

struct Tally {
  std::vector<int> ranks;
  void add(int r) { ranks.push_back(r); }
  double recall(int k) const {
    return 100.0 * std::count_if(ranks.begin(), ranks.end(), [k](int r) { return r <= k; }) /
           static_cast<double>(ranks.size());
  }
  double median() const {
    std::vector<int> v = ranks;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
};

struct Result {
  Tally four, geometry, five;
  int lost = 0;               // first with the four measures, not first with all five
  int gained = 0;             // the reverse
  int distractor_passes = 0;  // distractors with a geometry score above 0
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--queries")
      o.queries = std::atoi(v);
    else if (k == "--model")
      o.geo.model = std::strcmp(v, "fundamental") == 0 ? GeometryOptions::Model::fundamental
                                                       : GeometryOptions::Model::homography;
    else if (k == "--features")
      o.geo.features = std::atoi(v);
    else if (k == "--ratio")
      o.geo.ratio = std::atof(v);
    else if (k == "--ransac")
      o.geo.ransac_px = std::atof(v);
    else if (k == "--side")
      o.geo.work_side = std::atoi(v);
    else if (k == "--fast")
      o.geo.fast_threshold = std::atoi(v);
    else if (k == "--levels")
      o.geo.levels = std::atoi(v);
    else if (k == "--iterations")
      o.geo.ransac_iterations = std::atoi(v);
    else if (k == "--harris")
      o.geo.harris = std::atoi(v) != 0;
    else if (k == "--sizes") {
      o.sizes.clear();
      for (char* s = argv[i + 1]; *s;) {
        o.sizes.push_back(static_cast<int>(std::strtol(s, &s, 10)));
        if (*s == ',') ++s;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const std::vector<Photo> photos = load_photos();
  if (photos.size() < 2) {
    std::fprintf(stderr,
                 "photographs missing: apt-get install lomiri-wallpapers-16.04 "
                 "lomiri-wallpapers-20.04\n");
    return 1;
  }
  std::printf(
      "%zu photographs, %d queries, %d distractors each; geometry: %s, %d features, "
      "ratio %.2f, RANSAC %.1f px / %d iterations, working side %d, %d levels, FAST %d, %s\n",
      photos.size(), opt.queries, kOtherDistractors + kSameDistractors,
      opt.geo.model == GeometryOptions::Model::homography ? "homography" : "fundamental",
      opt.geo.features, opt.geo.ratio, opt.geo.ransac_px, opt.geo.ransac_iterations,
      opt.geo.work_side, opt.geo.levels, opt.geo.fast_threshold,
      opt.geo.harris ? "Harris" : "FAST score");

  Weights four;  // the service's defaults: 30, 30, 20, 20, geometry off
  std::vector<double> ref_share;
  std::printf("\n%-5s %-7s %-14s %8s %8s %8s\n", "size", "change", "scorer", "R@1 %", "R@5 %",
              "median");
  for (int side : opt.sizes) {
    std::array<Result, 2> res;  // mild, strong
    double cpu_four = 0, cpu_geo = 0;
    long scored = 0;
    for (int q = 0; q < opt.queries; ++q) {
      Random r(0x5eed0000u + static_cast<std::uint64_t>(q) * 7919u +
               static_cast<std::uint64_t>(side));
      const int p = q % static_cast<int>(photos.size());
      const Photo& photo = photos[p];
      const Region g = random_region(r, photo.levels[0], 0.35, 0.55, 4.0 / 3.0);
      const cv::Rect crop(static_cast<int>(g.x), static_cast<int>(g.y), static_cast<int>(g.w),
                          static_cast<int>(g.h));
      const RgbImage ref = to_rgb(photo.levels[0](crop));
      const PreparedReference prepared(ref);
      double t0 = thread_cpu();
      const GeometryFeatures ref_features = geometry_features(ref, opt.geo);
      ref_share.push_back(thread_cpu() - t0);

      auto score = [&](const RgbImage& cand) {
        Candidate c;
        double t = thread_cpu();
        c.four = compare_images(prepared, cand, four).score.value();
        double u = thread_cpu();
        c.geometry = geometry_score(
            geometry_inliers(ref_features, geometry_features(cand, opt.geo), opt.geo));
        double v = thread_cpu();
        cpu_four += u - t;
        cpu_geo += v - u;
        ++scored;
        return c;
      };

      std::array<Candidate, 2> truth = {score(view_of(r, photo, g, kMild, side)),
                                        score(view_of(r, photo, g, kStrong, side))};
      std::vector<Candidate> distractors;
      for (int k = 0; k < kOtherDistractors; ++k) {
        int o = r.below(static_cast<int>(photos.size()) - 1);
        if (o >= p) ++o;
        const Region d = random_region(r, photos[o].levels[0], 0.3, 0.6, r.uniform(0.75, 1.33));
        distractors.push_back(score(view_of(r, photos[o], d, kDistractor, side)));
      }
      for (int k = 0; k < kSameDistractors; ++k) {
        // Another part of the same photograph: at most a tenth of either
        // region in common.
        Region d{};
        for (int tries = 0; tries < 1000; ++tries) {
          d = random_region(r, photo.levels[0], 0.2, 0.45, r.uniform(0.75, 1.33));
          if (overlap(d, g) <= 0.1 * std::min(d.w * d.h, g.w * g.h)) break;
        }
        distractors.push_back(score(view_of(r, photo, d, kDistractor, side)));
      }
      for (int c = 0; c < 2; ++c) {
        Result& out = res[c];
        const int r4 = rank_of(truth[c], distractors, &Candidate::four);
        out.four.add(r4);
        out.geometry.add(rank_of(truth[c], distractors, &Candidate::geometry));
        int r5 = 1;
        for (const auto& d : distractors) r5 += both(d) >= both(truth[c]);
        out.five.add(r5);
        out.lost += r4 == 1 && r5 != 1;
        out.gained += r4 != 1 && r5 == 1;
      }
      for (const auto& d : distractors) res[0].distractor_passes += d.geometry > 0;
    }
    const char* names[2] = {"mild", "strong"};
    for (int c = 0; c < 2; ++c) {
      const Result& out = res[c];
      const std::pair<const char*, const Tally*> rows[] = {
          {"four", &out.four}, {"geometry", &out.geometry}, {"four+geometry", &out.five}};
      for (const auto& [name, t] : rows)
        std::printf("%-5d %-7s %-14s %8.1f %8.1f %8.1f\n", side, names[c], name, t->recall(1),
                    t->recall(5), t->median());
      std::printf("%-5d %-7s five vs four: %d queries lost, %d gained\n", side, names[c], out.lost,
                  out.gained);
    }
    std::printf("%-5d distractors with geometry above 0: %d of %zu\n", side,
                res[0].distractor_passes,
                static_cast<std::size_t>(opt.queries) * (kOtherDistractors + kSameDistractors));
    std::printf("%-5d CPU per candidate: four measures %.2f ms, geometry %.2f ms (%.2f×)\n\n", side,
                1e3 * cpu_four / scored, 1e3 * cpu_geo / scored, cpu_geo / cpu_four);
  }
  std::sort(ref_share.begin(), ref_share.end());
  std::printf(
      "geometry's reference share, 0.4 to 1 megapixel references: median %.1f ms, "
      "max %.1f ms\n",
      1e3 * ref_share[ref_share.size() / 2], 1e3 * ref_share.back());
  // The largest photograph at full size, as a phone's photo might be.
  if (auto big = decode_image_file(std::string(kPhotoDir) + "Kleiber_by_Lukas_Baubkus.jpg")) {
    const double t = thread_cpu();
    const GeometryFeatures f = geometry_features(*big, opt.geo);
    std::printf("geometry's reference share, %d × %d reference: %.1f ms (%zu keypoints)\n",
                big->width, big->height, 1e3 * (thread_cpu() - t), f.size());
  }
  return 0;
}
