#include "tests/support/fake_provider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engines/provider_env.h"
#include "engines/scan_params.h"
#include "engines/scan_sink.h"
#include "geo/geo.h"
#include "platform/codec.h"
#include "tests/support/test_tls.h"

namespace quillmer::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

double metres_between(double lat1, double lng1, double lat2, double lng2) {
  const double dy = (lat2 - lat1) * kMetresPerDegree;
  const double dx = (lng2 - lng1) * kMetresPerDegree * std::cos((lat1 + lat2) / 2 * kPi / 180);
  return std::sqrt(dx * dx + dy * dy);
}

// "a,b" as two doubles.
bool parse_pair(const std::string& s, double& a, double& b) {
  const auto comma = s.find(',');
  if (comma == std::string::npos) return false;
  try {
    std::size_t used = 0;
    a = std::stod(s.substr(0, comma), &used);
    if (used != comma) return false;
    const std::string rest = s.substr(comma + 1);
    b = std::stod(rest, &used);
    return used == rest.size();
  } catch (...) {
    return false;
  }
}

std::string content_type_of(const std::string& body) {
  if (body.size() >= 2 && body[0] == 'B' && body[1] == 'M') return "image/bmp";
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xff) return "image/jpeg";
  if (body.size() >= 4 && body.compare(1, 3, "PNG") == 0) return "image/png";
  return "application/octet-stream";
}

// Three integers read by `format` (ending in %n) from the whole of `path`.
bool scan_whole(const std::string& path, const char* format, long long& a, long long& b,
                long long& c) {
  int end = -1;
  return std::sscanf(path.c_str(), format, &a, &b, &c, &end) == 3 &&
         end == static_cast<int>(path.size());
}

void not_found(Response& res) {
  res.status = 404;
  res.set_content("not found", "text/plain");
}

void serve_photo(const FakeScenario& sc, const std::string& name, Response& res) {
  const std::string& pick = name.empty() ? sc.default_photo : name;
  auto it = sc.photos.find(pick);
  if (pick.empty() || it == sc.photos.end()) return not_found(res);
  res.set_content(it->second, content_type_of(it->second).c_str());
}

bool key_refused(const FakeScenario& sc, const Request& req, const char* param) {
  return !sc.api_key.empty() && req.get_param_value(param) != sc.api_key;
}

// Each provider's own refusal of a key or token. The Graph API sends its
// error codes under other HTTP statuses than their meaning suggests: an
// invalid token (code 190) has been seen answered with 500.
void refuse_mapillary(Response& res) {
  res.status = 500;
  res.set_content(R"({"error":{"message":"Invalid OAuth access token - Cannot parse access token",)"
                  R"("type":"OAuthException","code":190,"fbtrace_id":"AbCdEf"}})",
                  "application/json");
}

// No imagery here: Esri's tiles and Street View's views answer 404 when asked
// to (blankTile=false, return_error_code=true), otherwise a grey picture that
// says so ("Map data not yet available", "Sorry, we have no imagery here").
void no_imagery(const Request& req, const char* param, const char* asked, Response& res) {
  if (req.get_param_value(param) == asked) return not_found(res);
  res.set_content(placeholder_picture(), "image/jpeg");
}

// The named photo (the default one for an empty name), or no imagery.
void imagery_or_none(const FakeScenario& sc, const std::string& name, const Request& req,
                     const char* param, const char* asked, Response& res) {
  const std::string& pick = name.empty() ? sc.default_photo : name;
  if (pick.empty() || !sc.photos.count(pick)) return no_imagery(req, param, asked, res);
  serve_photo(sc, pick, res);
}

void refuse_streetview_image(Response& res) {
  res.status = 403;
  res.set_content(
      "The Google Maps Platform server rejected your request. The provided API key is invalid.",
      "text/plain");
}

void refuse_baidu(Response& res) {
  res.set_content(R"({"status":200,"message":"APP不存在，AK有误请检查再重试"})",
                  "application/json");
}

std::string view_for(const std::map<double, std::string>& views, const std::string& other,
                     double heading) {
  auto it = views.find(heading);
  return it != views.end() ? it->second : other;
}

void mapillary_search(const FakeScenario& sc, const Request& req, Response& res) {
  if (key_refused(sc, req, "access_token") || req.get_param_value("access_token").empty())
    return refuse_mapillary(res);
  std::vector<double> box;
  std::stringstream ss(req.get_param_value("bbox"));
  for (std::string part; std::getline(ss, part, ',');) box.push_back(std::atof(part.c_str()));
  if (box.size() != 4) {
    res.status = 400;
    return res.set_content(R"({"error":"bad bbox"})", "application/json");
  }
  // The Graph API lists at most `limit` images (2000 at most) of the box,
  // those nearest its edge first, and offers no further page.
  const long limit = std::min(2000L, std::atol(req.get_param_value("limit").c_str()));
  std::vector<std::pair<double, const nlohmann::json*>> inside;
  for (const auto& img : sc.mapillary)
    if (img.lng >= box[0] && img.lat >= box[1] && img.lng <= box[2] && img.lat <= box[3])
      inside.emplace_back(
          std::min({img.lng - box[0], box[2] - img.lng, img.lat - box[1], box[3] - img.lat}),
          &img.record);
  std::stable_sort(inside.begin(), inside.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json data = nlohmann::json::array();
  for (const auto& [edge, record] : inside) {
    if (static_cast<long>(data.size()) >= limit) break;
    data.push_back(*record);
  }
  res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
}

const FakeScenario::Panorama* nearest_panorama(const FakeScenario& sc, double lat, double lng) {
  const FakeScenario::Panorama* best = nullptr;
  double best_d = 0;
  for (const auto& p : sc.panoramas) {
    const double d = metres_between(lat, lng, p.lat, p.lng);
    if (d <= p.reach_m && (!best || d < best_d)) {
      best = &p;
      best_d = d;
    }
  }
  return best;
}

std::pair<double, double> panorama_location(const FakeScenario::Panorama& p) {
  if (p.omit_location || !p.location.is_object()) return {p.lat, p.lng};
  const auto& l = p.location;
  return {l.contains("lat") && l["lat"].is_number() ? l["lat"].get<double>() : p.lat,
          l.contains("lng") && l["lng"].is_number() ? l["lng"].get<double>() : p.lng};
}

void streetview_metadata(const FakeScenario& sc, const Request& req, Response& res) {
  if (key_refused(sc, req, "key"))
    return res.set_content(
        R"({"error_message":"The provided API key is invalid. ","status":"REQUEST_DENIED"})",
        "application/json");
  double lat, lng;
  const FakeScenario::Panorama* p = nullptr;
  if (parse_pair(req.get_param_value("location"), lat, lng)) p = nearest_panorama(sc, lat, lng);
  if (!p) return res.set_content(R"({"status":"ZERO_RESULTS"})", "application/json");
  nlohmann::json reply = {{"status", "OK"}};
  if (!p->omit_location)
    reply["location"] =
        p->location.is_null() ? nlohmann::json{{"lat", p->lat}, {"lng", p->lng}} : p->location;
  res.set_content(reply.dump(), "application/json");
}

void streetview_image(const FakeScenario& sc, const Request& req, Response& res) {
  if (key_refused(sc, req, "key")) return refuse_streetview_image(res);
  double lat, lng;
  if (!parse_pair(req.get_param_value("location"), lat, lng)) return not_found(res);
  const double heading = std::atof(req.get_param_value("heading").c_str());
  for (const auto& p : sc.panoramas) {
    const auto [plat, plng] = panorama_location(p);
    if (std::abs(plat - lat) < 1e-9 && std::abs(plng - lng) < 1e-9)
      return imagery_or_none(sc, view_for(p.views, p.other_views, heading), req,
                             "return_error_code", "true", res);
  }
  no_imagery(req, "return_error_code", "true", res);
}

const FakeScenario::BaiduSpot* covering_spot(const FakeScenario& sc, double bd_lat, double bd_lng) {
  const FakeScenario::BaiduSpot* best = nullptr;
  double best_d = 0;
  for (const auto& s : sc.baidu) {
    const auto [slat, slng] = wgs84_to_bd09(s.lat, s.lng);
    const double d = metres_between(bd_lat, bd_lng, slat, slng);
    if (d <= s.reach_m && (!best || d < best_d)) {
      best = &s;
      best_d = d;
    }
  }
  return best;
}

void baidu_panorama(const FakeScenario& sc, const Request& req, Response& res) {
  if (key_refused(sc, req, "ak")) return refuse_baidu(res);
  double bd_lng, bd_lat;
  const FakeScenario::BaiduSpot* spot = nullptr;
  if (parse_pair(req.get_param_value("location"), bd_lng, bd_lat))
    spot = covering_spot(sc, bd_lat, bd_lng);
  if (req.get_param_value("width") == "64") {
    const std::size_t n = spot ? sc.covered_probe_bytes : sc.uncovered_probe_bytes;
    return res.set_content(std::string(n, 'p'), "image/jpeg");
  }
  if (!spot) return not_found(res);
  const double heading = std::atof(req.get_param_value("heading").c_str());
  serve_photo(sc, view_for(spot->views, spot->other_views, heading), res);
}

// The Graph API's record of one image: the fields asked for of the record
// the scenario holds under that id.
void mapillary_image(const FakeScenario& sc, const std::string& id, const Request& req,
                     Response& res) {
  if (key_refused(sc, req, "access_token") || req.get_param_value("access_token").empty())
    return refuse_mapillary(res);
  for (const auto& img : sc.mapillary) {
    const auto found = img.record.find("id");
    if (found == img.record.end() || !found->is_string() || *found != id) continue;
    nlohmann::json reply = {{"id", id}};
    std::stringstream fields(req.get_param_value("fields"));
    for (std::string f; std::getline(fields, f, ',');)
      if (img.record.contains(f)) reply[f] = img.record[f];
    return res.set_content(reply.dump(), "application/json");
  }
  res.status = 400;
  res.set_content(R"({"error":{"message":"Unsupported get request.","code":100}})",
                  "application/json");
}

void tile(const FakeScenario& sc, std::int64_t z, std::int64_t x, std::int64_t y, Response& res,
          const Request* esri = nullptr) {
  auto it = sc.tiles.find({z, x, y});
  const std::string name = it == sc.tiles.end() ? std::string() : it->second;
  if (esri) return imagery_or_none(sc, name, *esri, "blankTile", "false", res);
  serve_photo(sc, name, res);
}

}  // namespace

std::string bmp_image(const RgbImage& img) {
  const std::uint32_t row = (static_cast<std::uint32_t>(img.width) * 3 + 3) & ~3u;
  const std::uint32_t data = row * static_cast<std::uint32_t>(img.height);
  std::string out;
  out.reserve(54 + data);
  out += "BM";
  put_le(out, 54 + data, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(img.width), 4);
  put_le(out, static_cast<std::uint32_t>(img.height), 4);  // positive: rows from the bottom
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, data, 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  for (int y = img.height - 1; y >= 0; --y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixel(x, y);
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
    }
    out.append(row - static_cast<std::uint32_t>(img.width) * 3, '\0');
  }
  return out;
}

RgbImage synthetic_photo(unsigned seed, int width, int height) {
  std::mt19937 rng(seed * 2654435761u + 12345u);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto colour = [&] { return std::array<double, 3>{u(rng) * 255, u(rng) * 255, u(rng) * 255}; };
  RgbImage img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<std::size_t>(width) * height * 3);

  // A sky-to-ground gradient in a random direction, a wave texture, and a
  // handful of solid shapes: enough structure for every measure to tell
  // one scene from another.
  const auto c0 = colour(), c1 = colour();
  const double angle = u(rng) * 2 * kPi;
  const double fx = 2 + u(rng) * 10, fy = 2 + u(rng) * 10, phase = u(rng) * 2 * kPi;
  const double wave = 30 + u(rng) * 50;
  struct Shape {
    bool round;
    double cx, cy, rx, ry;
    std::array<double, 3> c;
  };
  std::vector<Shape> shapes;
  for (int i = 0; i < 7; ++i)
    shapes.push_back(
        {u(rng) < 0.5, u(rng), u(rng), 0.05 + u(rng) * 0.25, 0.05 + u(rng) * 0.25, colour()});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double nx = static_cast<double>(x) / width, ny = static_cast<double>(y) / height;
      const double t =
          std::clamp(0.5 + (nx - 0.5) * std::cos(angle) + (ny - 0.5) * std::sin(angle), 0.0, 1.0);
      std::array<double, 3> c;
      for (int k = 0; k < 3; ++k) c[k] = c0[k] * (1 - t) + c1[k] * t;
      const double w = wave * std::sin(fx * nx * 2 * kPi + phase) * std::cos(fy * ny * 2 * kPi);
      for (int k = 0; k < 3; ++k) c[k] += w;
      for (const Shape& s : shapes) {
        const double dx = (nx - s.cx) / s.rx, dy = (ny - s.cy) / s.ry;
        const bool inside =
            s.round ? dx * dx + dy * dy <= 1 : std::abs(dx) <= 1 && std::abs(dy) <= 1;
        if (inside) c = s.c;
      }
      std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(c[k], 0.0, 255.0));
    }
  }
  return img;
}

std::vector<std::string> fixture_photos() {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(QUILLMER_TEST_DATA_DIR) / "photos";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".jpg") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The grey picture a provider sends in place of imagery it does not have,
// with a line of darker lettering across it (a JPEG of a few kilobytes).
const std::string& placeholder_picture() {
  static const std::string jpeg = [] {
    RgbImage img;
    img.width = img.height = 256;
    img.rgb.assign(256 * 256 * 3, 0xE4);
    for (int y = 120; y < 136; ++y)
      for (int x = 40; x < 216; ++x)
        if ((x / 3 + y / 4) % 3 == 0)
          for (int k = 0; k < 3; ++k)
            img.rgb[(static_cast<std::size_t>(y) * 256 + x) * 3 + k] = 0x80;
    return encode_jpeg(img, 75);
  }();
  return jpeg;
}

FakeProvider::FakeProvider() : FakeProvider(Options{}) {}

FakeProvider::FakeProvider(Options options) : scenario_(std::make_shared<FakeScenario>()) {
  if (options.cert_file.empty()) {
    const TestCertificates& certs = test_certificates();
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    ca_file_ = certs.ca_file;
  }
  StandInServer::Options serving;
  serving.bind = options.bind;
  serving.port = options.port;
  serving.cert_file = options.cert_file;
  serving.key_file = options.key_file;
  server_ = std::make_unique<StandInServer>(
      serving, [this](Request& req, Response& res) { handle(req, res); });
  port_ = server_->port();
}

FakeProvider::~FakeProvider() { stop(); }

void FakeProvider::stop() { server_->stop(); }

void FakeProvider::wait() { server_->wait(); }

void FakeProvider::set_scenario(FakeScenario scenario) {
  auto s = std::make_shared<const FakeScenario>(std::move(scenario));
  MutexLock lock(mu_);
  scenario_ = std::move(s);
}

std::string FakeProvider::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeProvider::url(const std::string& path_and_query) const {
  return "https://" + host() + path_and_query;
}

EngineEnv FakeProvider::env(double timeout_scale) const {
  EngineEnv e;
  e.hosts = compiled_engine_env().hosts;
  for (std::string* api : {&e.hosts.mapillary_api, &e.hosts.streetview_api, &e.hosts.baidu_api,
                           &e.hosts.esri_tiles, &e.hosts.sentinel_tiles, &e.hosts.google_tiles})
    *api = host();
  e.https.ca_file = ca_file_.empty() ? test_certificates().ca_file : ca_file_;
  e.https.allowed_private_peers = {host()};
  e.timeout_scale = timeout_scale;
  // A minute's back-off is 0.6 s here.
  e.wait_scale = 0.01;
  return e;
}

long FakeProvider::connections() const { return server_->accepted(); }

void FakeProvider::answer(const Request& req, Response& res) const {
  std::shared_ptr<const FakeScenario> sc;
  {
    MutexLock lock(mu_);
    sc = scenario_;
  }
  route(*sc, req, res);
}

std::vector<std::string> FakeProvider::requests() const {
  MutexLock lock(mu_);
  return log_;
}

void FakeProvider::clear_requests() {
  MutexLock lock(mu_);
  log_.clear();
}

bool FakeProvider::hold(std::chrono::milliseconds d) { return server_->hold(d); }

void FakeProvider::handle(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }
  std::shared_ptr<const FakeScenario> sc;
  {
    MutexLock lock(mu_);
    log_.push_back(req.target);
    sc = scenario_;
  }
  if (sc->intercept && sc->intercept(req, res)) return;
  try {
    route(*sc, req, res);
  } catch (const std::exception& e) {
    res.status = 500;
    res.set_content(e.what(), "text/plain");
  }
}

void FakeProvider::route(const FakeScenario& scenario, const Request& req, Response& res) {
  const FakeScenario* sc = &scenario;

  const std::string& path = req.path;
  if (path == "/images") return mapillary_search(*sc, req, res);
  if (path == "/maps/api/streetview/metadata") return streetview_metadata(*sc, req, res);
  if (path == "/maps/api/streetview") return streetview_image(*sc, req, res);
  if (path == "/panorama/v2") return baidu_panorama(*sc, req, res);
  long long z, x, y;
  if (scan_whole(path, "/ArcGIS/rest/services/World_Imagery/MapServer/tile/%lld/%lld/%lld%n", z, y,
                 x))
    return tile(*sc, z, x, y, res, &req);
  if (scan_whole(
          path,
          "/wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/%lld/%lld/%lld.jpg%n", z,
          y, x))
    return tile(*sc, z, x, y, res);
  if (scan_whole(path, "/kh/v=984&x=%lld&y=%lld&z=%lld%n", x, y, z)) return tile(*sc, z, x, y, res);
  const std::string photos = "/photos/";
  if (path.size() > photos.size() && path.compare(0, photos.size(), photos) == 0)
    return serve_photo(*sc, path.substr(photos.size()), res);
  if (path.size() > 1 && path.find('/', 1) == std::string::npos)
    return mapillary_image(*sc, path.substr(1), req, res);
  not_found(res);
}

}  // namespace quillmer::testing
