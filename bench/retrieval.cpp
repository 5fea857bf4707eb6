// Retrieval benchmark: does the true candidate rank first among distractors?
//
// Built from the photographs of Debian's wallpaper packages (nothing is
// downloaded; fixed seeds, so every run builds the same set). The
// photographs are split in two halves by name, alternately in sorted order
// within each package:
// the tuning half, on which the geometry measure's settings are chosen, and
// the checking half, on which nothing is chosen and which says how well the
// chosen settings carry over.
//
// Each query is a crop of one photograph, as a user's photo. Its true
// candidates are the same scene changed in one way each, on top of a light
// change that every view gets (corners moved up to ±2 %, a little light,
// colour and blur, JPEG at quality 85 to 95), squeezed square as the
// providers' images are:
//   mild         corners moved up to ±4 %, turned up to ±2°, 0.85 to 1.15 × the view
//   crop         a third to a half of the photo's area, off centre
//   perspective  the scene as a plane turned 20° to 35° about the vertical (yaw),
//                up to ±5° about the horizontal
//   scale        seen from twice as far (1.8 to 2.2 × the view)
//   light        another exposure (× 0.5 to 0.7 or × 1.4 to 1.8, gamma 0.7 to 1.4)
//                and white balance (each channel × 0.8 to 1.2)
//   jpeg         JPEG at quality 60 to 85 after a blur of up to 1.2 px
//   fov          a field of view wider (1.3 to 1.6 ×) or narrower (0.65 to 0.8 ×)
//   mixed        15° to 25° of yaw, 1.3 to 1.6 × the view, light and JPEG 70 to 85 at once
// Distractors, the same for every change of a query: views of other
// photographs of the same half (a pool, less those of the query's
// photograph) and hard ones, views of other parts of the same photograph
// (at most a tenth of either region in common).
//
// Every candidate is scored with the four whole-image measures (weights
// 30/30/20/20, the service's defaults), the geometry measure alone, and both
// (+50 geometry). The table gives Recall@1, Recall@5 and the median rank of
// the true candidate (ties count against it) per size, half and change,
// "strong" being every change but mild; "lost" counts the queries that the
// four measures put first and both do not. Then the thread CPU time per
// candidate of the four measures and of the geometry measure (its
// candidate's features, then matching and estimation). Then the real pairs
// (kRealPairs below), each query's rank of its partner by the three scores
// and the partner's counts, and per share how many queries put the partner
// first.
//
// Run by hand (about 10 minutes of one core's time with the defaults, the
// 640 size taking twice the 256's; more on a busy machine, where each
// --sizes in a process of its own shares the work out):
//   scripts/install-deps --bench
//   cmake --build build-release --target retrieval && build-release/bench/retrieval
// Options for subsets and tuning: --half tuning|checking|both (the real
// pairs' share too), --queries N (a half), --pool N, --same N, --sizes
// 640,256, --changes mild,crop,..., --synthetic 0|1, --real 0|1; the
// measure: --detector orb|akaze|sift, --estimator ransac|magsac, --model
// homography|fundamental|both, --features N, --ref-features N, --ratio R,
// --ransac PX, --side PX, --fast T, --faint-below N, --faint-fast T,
// --levels N, --iterations N, --harris 0|1, --akaze-threshold T, --chance N,
// --per-match F, --f-chance N, --f-per-match F, --span N, --full-overlap F; --sweep 1 adds
// Recall@1 of both for a grid of chance levels and spans, from the same
// counts; --misses 1 lists the queries that both do not put first (with
// their rank by the four measures alone); --dump FILE writes every
// candidate's four-measure score and counts, a line each, and --counts FILE
// makes the tables again from such a file in seconds, reading no
// photograph, with the score's settings given (its CPU times are the run's).
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUILLMER_BENCH_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "matching/compare.h"
#include "matching/geometry.h"
#include "platform/codec.h"

namespace {

using namespace quillmer;

// The photographs of lomiri-wallpapers-16.04 and -20.04 (scenes, animals,
// plants, landscapes). The drawings and abstract patterns that these
// packages also hold are left out, and so are ukui-wallpapers,
// gnome-backgrounds and sway-backgrounds, which hold drawings only.
constexpr const char* kLomiriPhotos[] = {
    "Bridge_by_Sander_Klootwijk.jpg",
    "Dragonfly_by_Bolly.jpg",
    "Infinite-Sea_by_Aury88.jpg",
    "Kleiber_by_Lukas_Baubkus.jpg",
    "Picture_0B_by_freespace.jpg",
    "Picture_1A_by_freespace.jpg",
    "Wine_by_Jakkub_Mede.jpg",
    "aitzgorri_by_Aitzol_Berasategi.jpg",
    "free_by_Peter_Nerlich.jpg",
    "friends_by_Aitzol_Berasategi.jpg",
    "greentock_by_Peter_Nerlich.jpg",
    "life_by_Aitzol_Berasategi.jpg",
    "picosdeeuropa_by_Aitzol_Berasategi.jpg",
    "seeding_by_Clements_Engelhardt.jpg",
    "sunset_by_Aitzol_Berasategi.jpg",
};

// The photographs of enlightenment-data (plants, trees, mountains, skies,
// lanterns; 3840 × 2160), some of them dark and hazy. Each is an Edje file
// whose image is stored as a plain JPEG stream; the drawings and patterns
// beside them are left out.
constexpr const char* kEnlightenmentPhotos[] = {
    "Bamboo.edj",          "Foggy-Trees.edj",  "God-Rays.edj",       "Green-Maple.edj",
    "Lichen-Branches.edj", "Mountain.edj",     "Peaks.edj",          "Red-Maple.edj",
    "Sea-of-Lanterns.edj", "Snow-Trees.edj",   "Spruce-Needles.edj", "Sunset-Clouds.edj",
    "Sunset-Hills.edj",    "White-Flower.edj", "Yellow-Flower.edj",
};

struct PhotoSource {
  const char* package;
  const char* dir;
  std::span<const char* const> names;
  bool edje;  // the photograph is the largest colour JPEG stream inside the file
};
const PhotoSource kSources[] = {
    {"lomiri-wallpapers-16.04, lomiri-wallpapers-20.04", "/usr/share/backgrounds/", kLomiriPhotos,
     false},
    {"enlightenment-data", "/usr/share/enlightenment/data/backgrounds/", kEnlightenmentPhotos,
     true},
};
constexpr int kPhotoSide = 2048;  // photographs are shrunk to this longest side first

enum Change { kMildChange, kCrop, kPerspective, kScale, kLight, kJpeg, kFov, kMixed, kChanges };
constexpr const char* kChangeNames[kChanges] = {"mild",  "crop", "perspective", "scale",
                                                "light", "jpeg", "fov",         "mixed"};

struct Options {
  int half = -1;  // 0 tuning, 1 checking, -1 both
  int queries = 150;
  int pool = 150;
  int same = 30;
  std::vector<int> sizes = {640, 256};
  std::vector<int> changes;  // empty: all
  bool sweep = false;
  bool misses = false;
  bool synthetic = true;  // the two halves of changed views
  bool real = true;       // the real pairs
  std::string dump;       // a file that gets every candidate's counts
  std::string counts;     // tables made from such a file, nothing measured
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

// A photograph and its half and quarter sizes, for views that shrink a lot.
struct Photo {
  std::string name;
  std::array<cv::Mat, 3> levels;
};

// The frame size and colour components of the JPEG stream at `p` (just
// past its start-of-image marker), or nothing when its headers do not read.
struct JpegFrame {
  int width = 0, height = 0, components = 0;
};
std::optional<JpegFrame> jpeg_frame(const std::uint8_t* p, const std::uint8_t* end) {
  while (end - p >= 4) {
    if (p[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = p[1];
    const int length = (p[2] << 8) | p[3];
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (end - p < 10) return std::nullopt;
      return JpegFrame{(p[7] << 8) | p[8], (p[5] << 8) | p[6], p[9]};
    }
    if (marker == 0xDA || length < 2) return std::nullopt;
    p += 2 + length;
  }
  return std::nullopt;
}

// The largest colour JPEG stream among a file's bytes: an Edje file keeps
// each image's pixels as one, beside its smaller sizes and alpha planes.
std::optional<RgbImage> embedded_jpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const std::uint8_t* const end = bytes.data() + bytes.size();
  const std::array<std::uint8_t, 3> soi = {0xFF, 0xD8, 0xFF};
  std::vector<const std::uint8_t*> starts;
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), soi.begin(), soi.end())) != bytes.end(); ++it)
    starts.push_back(bytes.data() + (it - bytes.begin()));
  std::span<const std::uint8_t> best;
  long best_area = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::uint8_t* stop = k + 1 < starts.size() ? starts[k + 1] : end;
    const auto frame = jpeg_frame(starts[k] + 2, stop);
    if (!frame || frame->components != 3) continue;
    // The stream ends at its last end-of-image marker before the next one;
    // one without is cut short and left.
    const std::uint8_t* e = stop;
    while (e - starts[k] > 4 && !(e[-2] == 0xFF && e[-1] == 0xD9)) --e;
    if (e - starts[k] <= 4) continue;
    const long area = static_cast<long>(frame->width) * frame->height;
    if (area > best_area)
      best = {starts[k], static_cast<std::size_t>(e - starts[k])}, best_area = area;
  }
  if (best.empty()) return std::nullopt;
  return decode_image(best);
}

// Both halves' photographs. Each package's are sorted by name, then go
// alternately to the tuning and the checking half, so that a package added
// later leaves the earlier ones' halves as they were.
std::array<std::vector<Photo>, 2> load_photos() {
  std::array<std::vector<Photo>, 2> out;
  for (const PhotoSource& source : kSources) {
    std::vector<std::string> names(source.names.begin(), source.names.end());
    std::sort(names.begin(), names.end());
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string path = std::string(source.dir) + names[k];
      const std::optional<RgbImage> img =
          source.edje ? embedded_jpeg(path) : decode_image_file(path);
      if (!img) {
        std::fprintf(stderr, "missing or unreadable: %s (package %s)\n", path.c_str(),
                     source.package);
        continue;
      }
      cv::Mat m = to_mat(*img);
      const double s = static_cast<double>(kPhotoSide) / std::max(m.cols, m.rows);
      Photo p{names[k], {}};
      cv::resize(m, p.levels[0], cv::Size(), s, s, cv::INTER_AREA);
      cv::pyrDown(p.levels[0], p.levels[1]);
      cv::pyrDown(p.levels[1], p.levels[2]);
      out[k % 2].push_back(std::move(p));
    }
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
  double sign() { return below(2) ? 1.0 : -1.0; }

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

// How a view looks: light, colour, blur and JPEG.
struct Look {
  double gain = 1, gamma = 1;
  std::array<double, 3> tint{1, 1, 1};
  double blur = 0;
  int quality = 90;
};

// The light change that every view gets.
Look base_look(Random& r) {
  Look l;
  l.gain = r.uniform(0.9, 1.1);
  l.gamma = r.uniform(0.9, 1.1);
  for (auto& t : l.tint) t = r.uniform(0.97, 1.03);
  l.blur = r.uniform(0.0, 0.8);
  l.quality = 85 + r.below(11);
  return l;
}

// Where a view looks: the photograph's points (level-0 pixels) that become
// the view's corners, clockwise from the top left.
using Quad = std::array<cv::Point2d, 4>;

// A view of g: `zoom` times its size, moved by (dx, dy) of its size, turned
// by `rotation` degrees, each corner moved up to `jitter` of its size.
Quad framed(Random& r, const Region& g, double zoom, double dx, double dy, double rotation,
            double jitter) {
  const double cx = g.x + g.w * (0.5 + dx), cy = g.y + g.h * (0.5 + dy);
  const double a = rotation * M_PI / 180.0;
  constexpr double kCorner[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
  Quad q;
  for (int k = 0; k < 4; ++k) {
    const double px = kCorner[k][0] * g.w * zoom + r.uniform(-jitter, jitter) * g.w;
    const double py = kCorner[k][1] * g.h * zoom + r.uniform(-jitter, jitter) * g.h;
    q[k] = {cx + px * std::cos(a) - py * std::sin(a), cy + px * std::sin(a) + py * std::cos(a)};
  }
  return q;
}

// The view of g by a camera with a 60° field of view across the region,
// looking at its centre, the scene being a plane turned by `yaw` degrees
// about the vertical and `pitch` about the horizontal: each of the view's
// corners is where its ray meets the plane.
Quad turned(const Region& g, double zoom, double yaw, double pitch) {
  const double f = 0.5 * g.w / std::tan(M_PI / 6);
  const double cy = std::cos(yaw * M_PI / 180), sy = std::sin(yaw * M_PI / 180);
  const double cp = std::cos(pitch * M_PI / 180), sp = std::sin(pitch * M_PI / 180);
  constexpr double kCorner[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
  Quad q;
  for (int k = 0; k < 4; ++k) {
    const double u = kCorner[k][0] * g.w * zoom, v = kCorner[k][1] * g.h * zoom;
    // The plane's point (X, Y) is at (X cy, Y cp, f + X sy + Y sp) in the
    // camera's frame, and on the ray t (u, v, f) when t u = X cy, t v = Y cp
    // and t f = f + X sy + Y sp: t (f - u sy / cy - v sp / cp) = f.
    const double t = f / (f - u * sy / cy - v * sp / cp);
    q[k] = {g.x + g.w / 2 + t * u / cy, g.y + g.h / 2 + t * v / cp};
  }
  return q;
}

// The quad of the photograph seen as a side × side square with the look l.
RgbImage render(const Photo& photo, Quad q, const Look& l, int side) {
  double w = 0;
  for (int k = 0; k < 4; ++k)
    w = std::max(w, std::hypot(q[k].x - q[(k + 1) % 4].x, q[k].y - q[(k + 1) % 4].y));
  // The pyramid level at which the warp shrinks by at most about two.
  int level = 0;
  while (level < 2 && w / (1 << (level + 1)) >= side) ++level;
  std::array<cv::Point2f, 4> src;
  for (int k = 0; k < 4; ++k)
    src[k] = cv::Point2f(static_cast<float>(q[k].x / (1 << level)),
                         static_cast<float>(q[k].y / (1 << level)));
  const auto s = static_cast<float>(side);
  const std::array<cv::Point2f, 4> dst = {cv::Point2f(0, 0), cv::Point2f(s, 0), cv::Point2f(s, s),
                                          cv::Point2f(0, s)};
  cv::Mat out;
  cv::warpPerspective(photo.levels[level], out, cv::getPerspectiveTransform(src.data(), dst.data()),
                      cv::Size(side, side), cv::INTER_AREA, cv::BORDER_REFLECT101);
  std::array<cv::Mat, 3> luts;
  for (int ch = 0; ch < 3; ++ch) {
    luts[ch] = cv::Mat(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v)
      luts[ch].at<std::uint8_t>(v) = cv::saturate_cast<std::uint8_t>(
          255.0 * std::pow(v / 255.0, l.gamma) * l.gain * l.tint[ch]);
  }
  cv::Mat lut;
  cv::merge(luts.data(), 3, lut);
  cv::LUT(out, lut, out);
  if (l.blur > 0.3) cv::GaussianBlur(out, out, cv::Size(), l.blur);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, out.data, out.cols, 0, out.rows, TJPF_RGB, &jpeg, &size, TJSAMP_420, l.quality,
              0);
  tjDestroy(tj);
  auto decoded = decode_image(std::span<const std::uint8_t>(jpeg, size));
  tjFree(jpeg);
  return decoded.value();
}

// The query's region g seen with one change.
RgbImage changed_view(Random& r, const Photo& photo, const Region& g, int change, int side) {
  Look l = base_look(r);
  const double dx = r.uniform(-0.05, 0.05), dy = r.uniform(-0.05, 0.05);
  Quad q;
  switch (change) {
    case kMildChange:
      q = framed(r, g, r.uniform(0.85, 1.15), dx, dy, r.uniform(-2, 2), 0.04);
      break;
    case kCrop: {
      const double s = std::sqrt(r.uniform(1.0 / 3, 0.5));
      q = framed(r, g, s, r.uniform(-1, 1) * (1 - s) / 2, r.uniform(-1, 1) * (1 - s) / 2, 0, 0.02);
      break;
    }
    case kPerspective:
      q = turned(g, 1.0, r.sign() * r.uniform(20, 35), r.uniform(-5, 5));
      break;
    case kScale:
      q = framed(r, g, r.uniform(1.8, 2.2), dx, dy, 0, 0.02);
      break;
    case kLight:
      q = framed(r, g, 1.0, dx, dy, 0, 0.02);
      l.gain = r.below(2) ? r.uniform(0.5, 0.7) : r.uniform(1.4, 1.8);
      l.gamma = r.uniform(0.7, 1.4);
      for (auto& t : l.tint) t = r.uniform(0.8, 1.2);
      break;
    case kJpeg:
      q = framed(r, g, 1.0, dx, dy, 0, 0.02);
      l.blur = r.uniform(0.0, 1.2);
      l.quality = 60 + r.below(26);
      break;
    case kFov:
      q = framed(r, g, r.below(2) ? r.uniform(1.3, 1.6) : r.uniform(0.65, 0.8), dx, dy, 0, 0.02);
      break;
    case kMixed: {
      Region wide = g;
      const double z = r.uniform(1.3, 1.6);
      wide.x -= g.w * (z - 1) / 2, wide.y -= g.h * (z - 1) / 2, wide.w *= z, wide.h *= z;
      q = turned(wide, 1.0, r.sign() * r.uniform(15, 25), r.uniform(-4, 4));
      l.gain = r.uniform(0.7, 1.3);
      l.gamma = r.uniform(0.8, 1.25);
      for (auto& t : l.tint) t = r.uniform(0.9, 1.1);
      l.quality = 70 + r.below(16);
      break;
    }
  }
  return render(photo, q, l, side);
}

// Another place: a view of region d with a moderate change.
RgbImage distractor_view(Random& r, const Photo& photo, const Region& d, int side) {
  Look l = base_look(r);
  l.gain = r.uniform(0.75, 1.25);
  l.quality = 60 + r.below(31);
  return render(photo, framed(r, d, r.uniform(0.8, 1.15), 0, 0, r.uniform(-4, 4), 0.06), l, side);
}

// One scored candidate: the weighted score of the four measures and the
// geometry measure's inlier count.
struct Scored {
  double four = 0;
  GeometryCount geo;
};

struct Query {
  int photo = 0;
  std::array<Scored, kChanges> truth;
  std::vector<Scored> distractors;
};

struct Cpu {
  double four = 0, features = 0, matching = 0;
  long four_n = 0, features_n = 0, matching_n = 0;
};

// The score the service gives a candidate with the page's weights: the four
// measures at their defaults (100 in all) and geometry at 50.
double combined(const Scored& s, const GeometryOptions& geo) {
  return (100.0 * s.four + 50.0 * geometry_score(s.geo, geo)) / 150.0;
}

// Rank of the true candidate (1 is first), ties counted against it.
template <class Score>
int rank_of(const Query& q, int change, Score score) {
  const double t = score(q.truth[change]);
  int r = 1;
  for (const auto& d : q.distractors) r += score(d) >= t;
  return r;
}

struct Tally {
  std::vector<int> ranks;
  double recall(int k) const {
    if (ranks.empty()) return 0;
    return 100.0 * std::count_if(ranks.begin(), ranks.end(), [k](int r) { return r <= k; }) /
           static_cast<double>(ranks.size());
  }
  double median() const {
    if (ranks.empty()) return 0;
    std::vector<int> v = ranks;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
};

struct Row {
  Tally four, geometry, both;
  int lost = 0, gained = 0;
};

// The table's rows for one size and half, with the score's clamp in geo.
std::vector<Row> tabulate(const std::vector<Query>& queries, const std::vector<int>& changes,
                          const GeometryOptions& geo) {
  std::vector<Row> rows(changes.size() + 1);  // the last: every strong change
  const auto four = [](const Scored& s) { return s.four; };
  const auto geometry = [&](const Scored& s) { return geometry_score(s.geo, geo); };
  const auto both = [&](const Scored& s) { return combined(s, geo); };
  for (const auto& q : queries)
    for (std::size_t k = 0; k < changes.size(); ++k) {
      const int c = changes[k];
      const int r4 = rank_of(q, c, four), rg = rank_of(q, c, geometry), rb = rank_of(q, c, both);
      for (Row* row : {&rows[k], c == kMildChange ? nullptr : &rows.back()}) {
        if (!row) continue;
        row->four.ranks.push_back(r4);
        row->geometry.ranks.push_back(rg);
        row->both.ranks.push_back(rb);
        row->lost += r4 == 1 && rb != 1;
        row->gained += r4 != 1 && rb == 1;
      }
    }
  return rows;
}

Options parse(int argc, char** argv) {
  Options o;
  const auto list = [](const char* v) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* s = v;; ++s) {
      if (*s == ',' || !*s) {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        if (!*s) break;
      } else {
        cur += *s;
      }
    }
    return out;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    const auto is = [v](const char* s) { return std::strcmp(v, s) == 0; };
    if (k == "--half")
      o.half = is("tuning") ? 0 : is("checking") ? 1 : -1;
    else if (k == "--queries")
      o.queries = std::atoi(v);
    else if (k == "--pool")
      o.pool = std::atoi(v);
    else if (k == "--same")
      o.same = std::atoi(v);
    else if (k == "--sweep")
      o.sweep = std::atoi(v) != 0;
    else if (k == "--misses")
      o.misses = std::atoi(v) != 0;
    else if (k == "--synthetic")
      o.synthetic = std::atoi(v) != 0;
    else if (k == "--real")
      o.real = std::atoi(v) != 0;
    else if (k == "--dump")
      o.dump = v;
    else if (k == "--counts")
      o.counts = v;
    else if (k == "--detector")
      o.geo.detector = is("sift")    ? GeometryOptions::Detector::sift
                       : is("akaze") ? GeometryOptions::Detector::akaze
                                     : GeometryOptions::Detector::orb;
    else if (k == "--estimator")
      o.geo.estimator =
          is("magsac") ? GeometryOptions::Estimator::magsac : GeometryOptions::Estimator::ransac;
    else if (k == "--model")
      o.geo.model = is("fundamental") ? GeometryOptions::Model::fundamental
                    : is("both")      ? GeometryOptions::Model::both
                                      : GeometryOptions::Model::homography;
    else if (k == "--features")
      o.geo.features = std::atoi(v);
    else if (k == "--ref-features")
      o.geo.reference_features = std::atoi(v);
    else if (k == "--per-match")
      o.geo.chance_per_match = std::atof(v);
    else if (k == "--f-chance")
      o.geo.fundamental_chance_inliers = std::atoi(v);
    else if (k == "--f-per-match")
      o.geo.fundamental_chance_per_match = std::atof(v);
    else if (k == "--ratio")
      o.geo.ratio = std::atof(v);
    else if (k == "--ransac")
      o.geo.ransac_px = std::atof(v);
    else if (k == "--side")
      o.geo.work_side = std::atoi(v);
    else if (k == "--fast")
      o.geo.fast_threshold = std::atoi(v);
    else if (k == "--faint-below")
      o.geo.faint_below = std::atoi(v);
    else if (k == "--faint-fast")
      o.geo.faint_fast_threshold = std::atoi(v);
    else if (k == "--levels")
      o.geo.levels = std::atoi(v);
    else if (k == "--iterations")
      o.geo.ransac_iterations = std::atoi(v);
    else if (k == "--harris")
      o.geo.harris = std::atoi(v) != 0;
    else if (k == "--akaze-threshold")
      o.geo.akaze_threshold = std::atof(v);
    else if (k == "--chance")
      o.geo.chance_inliers = std::atoi(v);
    else if (k == "--span")
      o.geo.full_span = std::atof(v);
    else if (k == "--full-overlap")
      o.geo.full_overlap = std::atof(v);
    else if (k == "--sizes") {
      o.sizes.clear();
      for (const auto& s : list(v)) o.sizes.push_back(std::atoi(s.c_str()));
    } else if (k == "--changes") {
      for (const auto& s : list(v))
        for (int c = 0; c < kChanges; ++c)
          if (s == kChangeNames[c]) o.changes.push_back(c);
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.changes.empty())
    for (int c = 0; c < kChanges; ++c) o.changes.push_back(c);
  return o;
}

const char* detector_name(GeometryOptions::Detector d) {
  switch (d) {
    case GeometryOptions::Detector::orb:
      return "ORB";
    case GeometryOptions::Detector::akaze:
      return "AKAZE";
    case GeometryOptions::Detector::sift:
      return "RootSIFT";
  }
  return "?";
}

// Scores one half's queries at one size.
std::vector<Query> run_half(const std::vector<Photo>& photos, int half, int side,
                            const Options& opt, Cpu& cpu) {
  const Weights four;  // the service's defaults: 30, 30, 20, 20, geometry off
  // The pool of other places, shared by the half's queries: its features
  // are made once, as a scan makes each candidate's once.
  Random pr(0x9001u + static_cast<std::uint64_t>(half) * 104729u);
  std::vector<std::pair<int, RgbImage>> pool;
  std::vector<GeometryFeatures> pool_features;
  for (int k = 0; k < opt.pool; ++k) {
    const int p = pr.below(static_cast<int>(photos.size()));
    const Region d = random_region(pr, photos[p].levels[0], 0.3, 0.6, pr.uniform(0.75, 1.33));
    pool.emplace_back(p, distractor_view(pr, photos[p], d, side));
    const double t = thread_cpu();
    pool_features.push_back(geometry_features(pool.back().second, opt.geo));
    cpu.features += thread_cpu() - t;
    ++cpu.features_n;
  }

  std::vector<Query> out;
  for (int qi = 0; qi < opt.queries; ++qi) {
    // The same scenes at every size.
    Random r(0x5eed0000u + static_cast<std::uint64_t>(qi) * 7919u +
             static_cast<std::uint64_t>(half) * 15485863u);
    Query q;
    q.photo = qi % static_cast<int>(photos.size());
    const Photo& photo = photos[q.photo];
    const Region g = random_region(r, photo.levels[0], 0.35, 0.55, 4.0 / 3.0);
    const cv::Rect crop(static_cast<int>(g.x), static_cast<int>(g.y), static_cast<int>(g.w),
                        static_cast<int>(g.h));
    const RgbImage ref = to_rgb(photo.levels[0](crop));
    const PreparedReference prepared(ref);
    const GeometryFeatures ref_features = geometry_reference_features(ref, opt.geo);

    const auto score = [&](const RgbImage& cand, const GeometryFeatures* features) {
      Scored s;
      double t = thread_cpu();
      s.four = compare_images(prepared, cand, four).score.value();
      cpu.four += thread_cpu() - t;
      ++cpu.four_n;
      GeometryFeatures made;
      if (!features) {
        t = thread_cpu();
        made = geometry_features(cand, opt.geo);
        cpu.features += thread_cpu() - t;
        ++cpu.features_n;
        features = &made;
      }
      t = thread_cpu();
      s.geo = geometry_count(ref_features, *features, opt.geo);
      cpu.matching += thread_cpu() - t;
      ++cpu.matching_n;
      return s;
    };

    for (int c : opt.changes) {
      Random cr(0xc0ffeeu + static_cast<std::uint64_t>(qi) * 31u + static_cast<std::uint64_t>(c) +
                static_cast<std::uint64_t>(half) * 7777u);
      q.truth[c] = score(changed_view(cr, photo, g, c, side), nullptr);
    }
    for (std::size_t k = 0; k < pool.size(); ++k)
      if (pool[k].first != q.photo)
        q.distractors.push_back(score(pool[k].second, &pool_features[k]));
    for (int k = 0; k < opt.same; ++k) {
      Region d{};
      for (int tries = 0; tries < 1000; ++tries) {
        d = random_region(r, photo.levels[0], 0.2, 0.45, r.uniform(0.75, 1.33));
        if (overlap(d, g) <= 0.1 * std::min(d.w * d.h, g.w * g.h)) break;
      }
      q.distractors.push_back(score(distractor_view(r, photo, d, side), nullptr));
    }
    out.push_back(std::move(q));
  }
  return out;
}

// The real pairs: one place or object photographed twice, apart in
// viewpoint, time or light, by whoever took the photographs, not by this
// program; found in Debian packages' data and documentation. Each photograph
// of a pair is a query with the other as its true candidate, shrunk to the
// candidates' size (its own shape kept) and encoded as JPEG at quality 90,
// as a provider's image; its distractors are views of the wallpaper
// photographs of both halves and every other real photograph. The pairs are
// split in two shares as the wallpapers are: settings are chosen on the
// tuning share only. A third share holds the one aerial pair found, a
// satellite's view of one place twelve years apart, which is only reported:
// Landsat 7 and Landsat 8 panchromatic bands (15 m pixels) of 1.2 km of
// land, 82 pixels square, read with OpenCV's image files module where the
// benchmark was built with it, stretched from their 16 bits to 8.
struct RealPair {
  const char* what;
  const char* package;
  const char* a;
  const char* b;
  int share;  // 0 tuning, 1 checking, 2 aerial
};
const RealPair kRealPairs[] = {
    {"rooftops of a town from two standpoints, 19 s apart", "octave-vlfeat",
     "/usr/share/octave/site/m/vlfeat/data/roofs1.jpg",
     "/usr/share/octave/site/m/vlfeat/data/roofs2.jpg", 0},
    {"a motorcycle in a workshop, a stereo pair", "python3-skimage",
     "/usr/lib/python3/dist-packages/skimage/data/motorcycle_left.png",
     "/usr/lib/python3/dist-packages/skimage/data/motorcycle_right.png", 0},
    {"a cube on a table, a hand-held camera's frames 0 and 150", "visp-images-data",
     "/usr/share/visp-images-data/ViSP-images/mbt/cube/image0000.pgm",
     "/usr/share/visp-images-data/ViSP-images/mbt/cube/image0150.pgm", 0},
    {"a calibration board held up in a room, a stereo pair", "mrpt-common",
     "/usr/share/mrpt/datasets/stereo-calib/0_left.jpg",
     "/usr/share/mrpt/datasets/stereo-calib/0_right.jpg", 0},
    {"a river in a canyon from a trail, panned, 6 s apart", "octave-vlfeat",
     "/usr/share/octave/site/m/vlfeat/data/river1.jpg",
     "/usr/share/octave/site/m/vlfeat/data/river2.jpg", 1},
    {"posters and a target on a wall, a moving camera's frames 1 and 400", "visp-images-data",
     "/usr/share/visp-images-data/ViSP-images/mire-2/image.0001.pgm",
     "/usr/share/visp-images-data/ViSP-images/mire-2/image.0400.pgm", 1},
    {"a castle model on a desk, a moving camera's frames 0 and 29", "visp-images-data",
     "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/castel/image_0000.pgm",
     "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/castel/image_0029.pgm", 1},
    {"a dotted cube on comic-book pages, a moving camera's frames 0 and 79", "visp-images-data",
     "/usr/share/visp-images-data/ViSP-images/cube/image.0000.pgm",
     "/usr/share/visp-images-data/ViSP-images/cube/image.0079.pgm", 1},
    {"farmland and a town from a satellite, 30 July 2001 and 7 July 2013", "r-cran-satellite",
     "/usr/lib/R/site-library/satellite/extdata/LE07_L1TP_195025_20010730_20170204_01_T1_B8.TIF",
     "/usr/lib/R/site-library/satellite/extdata/LC08_L1TP_195025_20130707_20170503_01_T1_B8.TIF",
     2},
};
constexpr const char* kShareNames[3] = {"tuning", "checking", "aerial"};
// Where scripts/install-deps --bench unpacks the packages it does not install.
constexpr const char* kBenchData = "/var/cache/quillmer-bench";

// A binary PGM (P5, 8 bits), as grey RGB.
std::optional<RgbImage> read_pgm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic;
  const auto number = [&in](int& v) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    in >> v;
  };
  number(w);
  number(h);
  number(maxval);
  if (!in || magic != "P5" || w <= 0 || h <= 0 || maxval != 255) return std::nullopt;
  in.get();
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
  if (!in.read(reinterpret_cast<char*>(grey.data()), static_cast<std::streamsize>(grey.size())))
    return std::nullopt;
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.resize(grey.size() * 3);
  for (std::size_t k = 0; k < grey.size(); ++k)
    img.rgb[3 * k] = img.rgb[3 * k + 1] = img.rgb[3 * k + 2] = grey[k];
  return img;
}

// A single-band image of any depth (a satellite's GeoTIFF), its values
// stretched linearly from their least to their greatest over 0 to 255, as
// grey RGB.
std::optional<RgbImage> read_band(const std::string& path) {
#ifdef QUILLMER_BENCH_IMGCODECS
  const cv::Mat band = cv::imread(path, cv::IMREAD_ANYDEPTH | cv::IMREAD_GRAYSCALE);
  if (band.empty()) return std::nullopt;
  double lo = 0, hi = 0;
  cv::minMaxLoc(band, &lo, &hi);
  cv::Mat grey, rgb;
  band.convertTo(grey, CV_8U, hi > lo ? 255.0 / (hi - lo) : 1.0,
                 hi > lo ? -lo * 255.0 / (hi - lo) : 0);
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  return to_rgb(rgb);
#else
  (void)path;
  return std::nullopt;
#endif
}

// A real photograph, installed or unpacked.
std::optional<RgbImage> read_real(const std::string& path) {
  for (const std::string& p : {path, std::string(kBenchData) + path}) {
    if (!std::ifstream(p)) continue;
    if (p.ends_with(".pgm")) return read_pgm(p);
    if (p.ends_with(".TIF")) return read_band(p);
    return decode_image_file(p);
  }
  return std::nullopt;
}

struct RealPhotos {
  std::array<RgbImage, 2> photo;  // a and b of each pair
};

std::vector<RealPhotos> load_real() {
  std::vector<RealPhotos> out;
  for (const RealPair& pair : kRealPairs) {
    RealPhotos r;
    bool read = true;
    for (int k = 0; k < 2 && read; ++k) {
      const char* path = k ? pair.b : pair.a;
      auto img = read_real(path);
      if (!img) {
        std::fprintf(stderr, "missing or unreadable: %s (package %s)\n", path, pair.package);
        // Without the image files module the aerial pair is left out.
        if (pair.share != 2) return {};
        read = false;
        continue;
      }
      r.photo[k] = std::move(*img);
    }
    if (read) out.push_back(std::move(r));
  }
  return out;
}

// A photograph as a provider's image: its longest side `side`, JPEG at 90.
RgbImage as_candidate(const RgbImage& img, int side) {
  cv::Mat m = to_mat(img);
  const double s = static_cast<double>(side) / std::max(m.cols, m.rows);
  cv::resize(m, m,
             cv::Size(std::max(1, static_cast<int>(std::lround(m.cols * s))),
                      std::max(1, static_cast<int>(std::lround(m.rows * s)))),
             0, 0, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, m.data, m.cols, 0, m.rows, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
  tjDestroy(tj);
  auto decoded = decode_image(std::span<const std::uint8_t>(jpeg, size));
  tjFree(jpeg);
  return decoded.value();
}

struct RealQuery {
  int pair = 0, which = 0;  // the query is photo `which` of pair `pair`
  Scored truth;
  std::vector<Scored> distractors;
};

std::vector<RealQuery> run_real(const std::array<std::vector<Photo>, 2>& halves,
                                const std::vector<RealPhotos>& real, int side, const Options& opt,
                                Cpu& cpu) {
  const Weights four;
  // Views of the wallpapers of both halves, made once for every query.
  Random pr(0x7ea1u);
  std::vector<RgbImage> pool;
  for (int k = 0; k < opt.pool; ++k) {
    const auto& photos = halves[k % 2];
    const Photo& photo = photos[pr.below(static_cast<int>(photos.size()))];
    const Region d = random_region(pr, photo.levels[0], 0.3, 0.6, pr.uniform(0.75, 1.33));
    pool.push_back(distractor_view(pr, photo, d, side));
  }
  std::vector<std::array<RgbImage, 2>> cands;
  for (const auto& r : real)
    cands.push_back({as_candidate(r.photo[0], side), as_candidate(r.photo[1], side)});
  // Every candidate's features once, as a scan makes them.
  const auto features = [&](const RgbImage& img) {
    const double t = thread_cpu();
    GeometryFeatures f = geometry_features(img, opt.geo);
    cpu.features += thread_cpu() - t;
    ++cpu.features_n;
    return f;
  };
  std::vector<GeometryFeatures> pool_features;
  for (const auto& img : pool) pool_features.push_back(features(img));
  std::vector<std::array<GeometryFeatures, 2>> cand_features;
  for (const auto& c : cands) cand_features.push_back({features(c[0]), features(c[1])});

  std::vector<RealQuery> out;
  for (std::size_t p = 0; p < real.size(); ++p) {
    if (opt.half >= 0 && kRealPairs[p].share != opt.half) continue;
    for (int w = 0; w < 2; ++w) {
      const RgbImage& ref = real[p].photo[w];
      const PreparedReference prepared(ref);
      const GeometryFeatures ref_features = geometry_reference_features(ref, opt.geo);
      const auto score = [&](const RgbImage& cand, const GeometryFeatures& f) {
        Scored s;
        double t = thread_cpu();
        s.four = compare_images(prepared, cand, four).score.value();
        cpu.four += thread_cpu() - t;
        ++cpu.four_n;
        t = thread_cpu();
        s.geo = geometry_count(ref_features, f, opt.geo);
        cpu.matching += thread_cpu() - t;
        ++cpu.matching_n;
        return s;
      };
      RealQuery q;
      q.pair = static_cast<int>(p);
      q.which = w;
      q.truth = score(cands[p][1 - w], cand_features[p][1 - w]);
      for (std::size_t k = 0; k < pool.size(); ++k)
        q.distractors.push_back(score(pool[k], pool_features[k]));
      for (std::size_t o = 0; o < real.size(); ++o)
        if (o != p)
          for (int k = 0; k < 2; ++k)
            q.distractors.push_back(score(cands[o][k], cand_features[o][k]));
      out.push_back(std::move(q));
    }
  }
  return out;
}
// A candidate's counts as the table's notes give them.
std::string counts(const GeometryCount& c) {
  char overlap[32];
  std::snprintf(overlap, sizeof overlap, " (overlap %.2f)", c.homography_overlap);
  return std::to_string(c.matches) + " matches, " + std::to_string(c.homography) + " H" +
         (c.homography > 0 ? overlap : "") + " / " + std::to_string(c.fundamental) + " F inliers";
}

const char* model_name(GeometryOptions::Model m) {
  switch (m) {
    case GeometryOptions::Model::homography:
      return "homography";
    case GeometryOptions::Model::fundamental:
      return "fundamental matrix";
    case GeometryOptions::Model::both:
      return "homography and fundamental matrix";
  }
  return "?";
}

void print_cpu(const char* what, int side, const Cpu& cpu) {
  const double four_ms = 1e3 * cpu.four / std::max(1L, cpu.four_n);
  const double feat_ms = 1e3 * cpu.features / std::max(1L, cpu.features_n);
  const double match_ms = 1e3 * cpu.matching / std::max(1L, cpu.matching_n);
  std::printf(
      "%-5d %sCPU per candidate: four measures %.2f ms, geometry %.2f ms (features %.2f, "
      "matching and estimation %.2f), %.2f×\n\n",
      side, what, four_ms, feat_ms + match_ms, feat_ms, match_ms, (feat_ms + match_ms) / four_ms);
}

void dump_counts(std::FILE* f, const char* set, int side, int part, std::size_t query,
                 const char* what, const Scored& s) {
  if (!f) return;
  std::fprintf(f, "%s %d %d %zu %s %.6f %d %d %d %.6f\n", set, side, part, query, what, s.four,
               s.geo.matches, s.geo.homography, s.geo.fundamental, s.geo.homography_overlap);
}

// Every photograph's name in its half, as load_photos splits them, for a
// table made from counts, where no photograph is read.
std::array<std::vector<std::string>, 2> photo_names() {
  std::array<std::vector<std::string>, 2> out;
  for (const PhotoSource& source : kSources) {
    std::vector<std::string> names(source.names.begin(), source.names.end());
    std::sort(names.begin(), names.end());
    for (std::size_t k = 0; k < names.size(); ++k) out[k % 2].push_back(names[k]);
  }
  return out;
}

// The scored candidates of a run, by size: each half's queries and the real
// pairs' queries.
struct Runs {
  std::map<int, std::array<std::vector<Query>, 2>> synthetic;
  std::map<int, std::vector<RealQuery>> real;
};

// The scored candidates that --dump wrote, read back for their tables.
std::optional<Runs> read_counts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Runs runs;
  const std::array<std::vector<std::string>, 2> names = photo_names();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string set, what;
    int side = 0, part = 0, matches = 0, h = 0, f = 0;
    std::size_t query = 0;
    double four = 0;
    if (!(fields >> set >> side >> part >> query >> what >> four >> matches >> h >> f))
      return std::nullopt;
    // The views' overlap, which earlier runs did not write, counts as whole.
    double overlap = 1;
    if (!(fields >> overlap)) overlap = 1;
    const Scored s{four, GeometryCount{matches, h, f, overlap}};
    if (set == "synthetic" && (part == 0 || part == 1)) {
      auto& queries = runs.synthetic[side][part];
      if (queries.size() <= query) queries.resize(query + 1);
      Query& q = queries[query];
      q.photo = static_cast<int>(query % names[part].size());
      if (what == "distractor") {
        q.distractors.push_back(s);
        continue;
      }
      const auto c = std::find(std::begin(kChangeNames), std::end(kChangeNames), what);
      if (c == std::end(kChangeNames)) return std::nullopt;
      q.truth[c - std::begin(kChangeNames)] = s;
    } else if (set == "real") {
      // Query 2 k + w is photograph w of pair k.
      auto& queries = runs.real[side];
      if (queries.size() <= query) queries.resize(query + 1);
      RealQuery& q = queries[query];
      q.pair = static_cast<int>(query / 2);
      q.which = static_cast<int>(query % 2);
      if (q.pair >= static_cast<int>(std::size(kRealPairs)) || kRealPairs[q.pair].share != part)
        return std::nullopt;
      if (what == "distractor")
        q.distractors.push_back(s);
      else
        q.truth = s;
    } else {
      return std::nullopt;
    }
  }
  return runs;
}

// One half's table at one size, with its sweep and misses where asked for.
void report_half(const std::vector<Query>& queries, int side, int h, const std::string* names,
                 const Options& opt) {
  const GeometryOptions& g = opt.geo;
  const char* half_names[2] = {"tuning", "checking"};
  const std::vector<Row> rows = tabulate(queries, opt.changes, g);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    if (row.four.ranks.empty()) continue;
    std::printf(
        "%-5d %-8s %-11s | %5.1f %5.1f %5.1f | %5.1f %5.1f %5.1f | %5.1f %5.1f %5.1f | %d %d\n",
        side, half_names[h], k < opt.changes.size() ? kChangeNames[opt.changes[k]] : "strong",
        row.four.recall(1), row.four.recall(5), row.four.median(), row.geometry.recall(1),
        row.geometry.recall(5), row.geometry.median(), row.both.recall(1), row.both.recall(5),
        row.both.median(), row.lost, row.gained);
  }
  if (opt.sweep) {
    std::printf("%-5d %-8s sweep, both R@1 mild/strong (lost):", side, half_names[h]);
    for (int chance : {6, 8, 10, 12, 15, 20})
      for (double span : {16.0, 24.0, 32.0, 48.0, 64.0}) {
        GeometryOptions s = g;
        s.chance_inliers = chance;
        s.full_span = span;
        const std::vector<Row> sw = tabulate(queries, opt.changes, s);
        const Row& mild = sw.front();
        const Row& strong = sw.back();
        std::printf("%s c%d s%.0f: %.1f/%.1f (%d)", (chance == 6 && span == 16) ? "\n  " : "; ",
                    chance, span, mild.both.recall(1), strong.both.recall(1), strong.lost);
      }
    std::printf("\n");
  }
  const auto both = [&](const Scored& s) { return combined(s, g); };
  if (opt.misses)
    for (std::size_t qi = 0; qi < queries.size(); ++qi)
      for (int c : opt.changes) {
        const Query& q = queries[qi];
        const int rb = rank_of(q, c, both);
        if (rb == 1) continue;
        const auto best =
            std::max_element(q.distractors.begin(), q.distractors.end(),
                             [&](const Scored& a, const Scored& b) { return both(a) < both(b); });
        std::printf(
            "%-5d %-8s miss: query %zu (%s), %s: rank %d (four alone %d); four %.3f, %s; best "
            "distractor four %.3f, %s\n",
            side, half_names[h], qi, names[q.photo].c_str(), kChangeNames[c], rb,
            rank_of(q, c, [](const Scored& s) { return s.four; }), q.truth[c].four,
            counts(q.truth[c].geo).c_str(), best->four, counts(best->geo).c_str());
      }
  std::size_t passes = 0, n = 0;
  for (const auto& q : queries)
    for (const auto& d : q.distractors) passes += geometry_score(d.geo, g) > 0, ++n;
  std::printf("%-5d %-8s distractors with geometry above 0: %zu of %zu\n", side, half_names[h],
              passes, n);
}

// The real pairs' table at one size: each query's rank of its partner, then
// Recall@1 a share.
void report_real(const std::vector<RealQuery>& rq, int side, const Options& opt) {
  const GeometryOptions& g = opt.geo;
  const auto four = [](const Scored& s) { return s.four; };
  const auto geometry = [&](const Scored& s) { return geometry_score(s.geo, g); };
  const auto both = [&](const Scored& s) { return combined(s, g); };
  const auto rank = [](const RealQuery& q, auto score) {
    const double t = score(q.truth);
    int r = 1;
    for (const auto& d : q.distractors) r += score(d) >= t;
    return r;
  };
  std::printf("%-5s %-8s %-34s | %4s %4s %4s | %s\n", "size", "share", "real pair, query", "four",
              "geom", "both", "partner; best distractor by both");
  std::array<std::array<int, 4>, 3> firsts{};  // a share's queries, firsts of four, geom, both
  for (const RealQuery& q : rq) {
    if (q.distractors.empty()) continue;
    const RealPair& pair = kRealPairs[q.pair];
    const std::string path = q.which ? pair.b : pair.a;
    const std::string name =
        pair.package + std::string(":") + path.substr(path.find_last_of('/') + 1);
    const int r4 = rank(q, four), rg = rank(q, geometry), rb = rank(q, both);
    auto& f = firsts[pair.share];
    ++f[0], f[1] += r4 == 1, f[2] += rg == 1, f[3] += rb == 1;
    const auto best =
        std::max_element(q.distractors.begin(), q.distractors.end(),
                         [&](const Scored& a, const Scored& b) { return both(a) < both(b); });
    std::printf("%-5d %-8s %-34s | %4d %4d %4d | %s; %s\n", side, kShareNames[pair.share],
                name.c_str(), r4, rg, rb, counts(q.truth.geo).c_str(), counts(best->geo).c_str());
  }
  for (int sh = 0; sh < 3; ++sh)
    if (firsts[sh][0])
      std::printf("%-5d %-8s real pairs, partner first: four %d, geometry %d, both %d of %d\n",
                  side, kShareNames[sh], firsts[sh][1], firsts[sh][2], firsts[sh][3],
                  firsts[sh][0]);
}

void print_header(const Options& opt, std::size_t tuning, std::size_t checking) {
  const GeometryOptions& g = opt.geo;
  std::printf(
      "%zu + %zu photographs (tuning + checking), %d queries a half, %d pool and %d same-photo "
      "distractors\ngeometry: %s, %d features (reference %d), ratio %.2f, %s %s, %.1f px / %d "
      "iterations, working side %d, FAST %d (%d below %d keypoints), %d levels\nscore: "
      "clamp((inliers - chance) / %.0f), chance %d + %.2f × matches (fundamental matrix %d + "
      "%.2f × matches), homography inliers × min(1, overlap / %.2f)\n",
      tuning, checking, opt.queries, opt.pool, opt.same, detector_name(g.detector), g.features,
      g.reference_features > 0 ? g.reference_features : g.features, g.ratio,
      g.estimator == GeometryOptions::Estimator::magsac ? "MAGSAC++" : "RANSAC",
      model_name(g.model), g.ransac_px, g.ransac_iterations, g.work_side, g.fast_threshold,
      g.faint_fast_threshold, g.faint_below, g.levels, g.full_span, g.chance_inliers,
      g.chance_per_match, g.fundamental_chance_inliers, g.fundamental_chance_per_match,
      g.full_overlap);
}

void print_columns() {
  std::printf("\n%-5s %-8s %-11s | %-17s | %-17s | %-17s | %s\n", "size", "half", "change",
              "four R@1 R@5 med", "geom R@1 R@5 med", "both R@1 R@5 med", "lost gained");
}

// The tables again from the counts of an earlier run (--counts FILE): no
// photograph is read and nothing is measured, so the score's settings and
// its combination can be looked at in seconds.
int report_counts(const Options& opt) {
  const std::optional<Runs> runs = read_counts(opt.counts);
  if (!runs) {
    std::fprintf(stderr, "cannot read the counts in %s\n", opt.counts.c_str());
    return 1;
  }
  const std::array<std::vector<std::string>, 2> names = photo_names();
  print_header(opt, names[0].size(), names[1].size());
  std::printf("(from the counts in %s)\n", opt.counts.c_str());
  print_columns();
  for (const auto& [side, halves] : runs->synthetic)
    for (int h = 0; h < 2; ++h)
      if (!halves[h].empty() && (opt.half < 0 || opt.half == h))
        report_half(halves[h], side, h, names[h].data(), opt);
  for (const auto& [side, rq] : runs->real) {
    std::vector<RealQuery> shown;
    for (const RealQuery& q : rq)
      if (opt.half < 0 || kRealPairs[q.pair].share == opt.half) shown.push_back(q);
    std::printf("\n");
    report_real(shown, side, opt);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!opt.counts.empty()) return report_counts(opt);
  const std::array<std::vector<Photo>, 2> halves = load_photos();
  if (halves[0].size() < 2 || halves[1].size() < 2) {
    std::fprintf(stderr,
                 "photographs missing: scripts/install-deps --bench (lomiri-wallpapers-16.04, "
                 "lomiri-wallpapers-20.04, enlightenment-data)\n");
    return 1;
  }
  std::vector<RealPhotos> real;
  if (opt.real) {
    real = load_real();
    if (real.empty()) {
      std::fprintf(stderr,
                   "real pairs missing: scripts/install-deps --bench (visp-images-data, "
                   "mrpt-common; octave-vlfeat and python3-skimage unpacked into %s)\n",
                   kBenchData);
      return 1;
    }
  }
  std::FILE* dump = opt.dump.empty() ? nullptr : std::fopen(opt.dump.c_str(), "w");
  const GeometryOptions& g = opt.geo;
  print_header(opt, halves[0].size(), halves[1].size());
  if (opt.synthetic) {
    std::printf("tuning: ");
    for (const auto& p : halves[0]) std::printf("%s ", p.name.c_str());
    std::printf("\nchecking: ");
    for (const auto& p : halves[1]) std::printf("%s ", p.name.c_str());
    std::printf("\n");
    print_columns();
  }
  for (int side : opt.sizes) {
    Cpu cpu;
    for (int h = 0; h < 2 && opt.synthetic; ++h) {
      if (opt.half >= 0 && opt.half != h) continue;
      const std::vector<Query> queries = run_half(halves[h], h, side, opt, cpu);
      for (std::size_t qi = 0; qi < queries.size() && dump; ++qi) {
        for (int c : opt.changes)
          dump_counts(dump, "synthetic", side, h, qi, kChangeNames[c], queries[qi].truth[c]);
        for (const auto& d : queries[qi].distractors)
          dump_counts(dump, "synthetic", side, h, qi, "distractor", d);
      }
      if (dump) std::fflush(dump);
      std::vector<std::string> names;
      for (const auto& p : halves[h]) names.push_back(p.name);
      report_half(queries, side, h, names.data(), opt);
      std::fflush(stdout);
    }
    if (opt.synthetic) print_cpu("", side, cpu);
    if (!opt.real) continue;

    Cpu real_cpu;
    const std::vector<RealQuery> rq = run_real(halves, real, side, opt, real_cpu);
    for (std::size_t k = 0; k < rq.size(); ++k) {
      // Numbered by pair and photograph, so that a subset reads back.
      const std::size_t n = 2 * static_cast<std::size_t>(rq[k].pair) + rq[k].which;
      dump_counts(dump, "real", side, kRealPairs[rq[k].pair].share, n, "partner", rq[k].truth);
      for (const auto& d : rq[k].distractors)
        dump_counts(dump, "real", side, kRealPairs[rq[k].pair].share, n, "distractor", d);
    }
    report_real(rq, side, opt);
    print_cpu("real pairs' ", side, real_cpu);
    std::fflush(stdout);
  }
  if (dump) std::fclose(dump);
  // The largest photograph at full size, as a phone's photo might be.
  if (auto big = decode_image_file(std::string(kSources[0].dir) + "Kleiber_by_Lukas_Baubkus.jpg")) {
    const double t = thread_cpu();
    const GeometryFeatures f = geometry_reference_features(*big, g);
    std::printf("geometry's reference share, %d × %d reference: %.1f ms (%zu keypoints)\n",
                big->width, big->height, 1e3 * (thread_cpu() - t), f.size());
  }
  return 0;
}
