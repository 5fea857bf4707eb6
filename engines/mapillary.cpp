// Mapillary: one bounding-box image search (split into sub-boxes for a large
// box), then one pass over the thumbnails found.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <set>

#include "engines/providers.h"
#include "engines/sweep_rules.h"

namespace quillmer {

using nlohmann::json;

namespace {

constexpr const char* kFields =
    "id,thumb_1024_url,thumb_256_url,computed_geometry,compass_angle,captured_at";
constexpr double kSplitArea = 0.008;  // square degrees
constexpr double kSubBox = 0.08;      // degrees
constexpr const char* kNoImages = "No Mapillary images found in this area.";

// The smaller of two numbers, the first on a tie, each in its own form.
Number smaller(Number a, Number b) { return b.value() < a.value() ? b : a; }

// Sub-boxes a split search would request, or -1 beyond any sensible count.
double sub_box_count(const SearchBounds& b) {
  const double rows = b.north.value() > b.south.value()
                          ? std::ceil((b.north.value() - b.south.value()) / kSubBox)
                          : 0;
  const double cols =
      b.east.value() > b.west.value() ? std::ceil((b.east.value() - b.west.value()) / kSubBox) : 0;
  return rows * cols;
}

// The next corner of the split walk; refuses a step too small to move it.
Number step(Number v) {
  Number next = v + Number::real(kSubBox);
  if (next.value() == v.value()) throw ScanFailure("Search box too far out to be split");
  return next;
}

std::optional<std::string> text_member(const json& rec, const char* name) {
  auto it = rec.find(name);
  if (it == rec.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> thumbnail_url(const json& rec) {
  if (auto url = text_member(rec, "thumb_1024_url")) return url;
  return text_member(rec, "thumb_256_url");
}

bool absent(const json& rec, const char* name) {
  auto it = rec.find(name);
  return it == rec.end() || it->is_null();
}

// (lat, lng) of an image: [longitude, latitude] of computed_geometry as
// received, or the integers 0, 0 when the image has no position.
std::pair<Number, Number> image_position(const json& rec) {
  if (absent(rec, "computed_geometry")) return {Number(), Number()};
  const json& geometry = rec["computed_geometry"];
  if (!geometry.is_object())
    throw ScanFailure("Malformed Mapillary image record: computed_geometry is not an object");
  if (absent(geometry, "coordinates")) return {Number(), Number()};
  const json& c = geometry["coordinates"];
  std::optional<Number> lng, lat;
  if (c.is_array() && c.size() >= 2) {
    lng = Number::from_json(c[0]);
    lat = Number::from_json(c[1]);
  }
  if (!lat || !lng)
    throw ScanFailure(
        "Malformed Mapillary image record: coordinates are not [longitude, latitude] numbers");
  return {*lat, *lng};
}

Number image_heading(const json& rec) {
  if (absent(rec, "compass_angle")) return Number();
  std::optional<Number> angle = Number::from_json(rec["compass_angle"]);
  if (!angle) throw ScanFailure("Malformed Mapillary image record: compass_angle is not a number");
  return round_decimals(*angle, 1);
}

std::string image_id(const json& rec) {
  auto it = rec.find("id");
  if (it != rec.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (auto n = Number::from_json(*it)) return number_text(*n);
  }
  throw ScanFailure("Malformed Mapillary image record: no usable id");
}

MatchResult mapillary_match(const json& rec, const Comparison& c, const EngineEnv& env) {
  MatchResult m;
  std::tie(m.lat, m.lng) = image_position(rec);
  m.score = engine_detail::percent(c.score);
  m.heading = image_heading(rec);
  m.scores = engine_detail::percent(c.scores);
  m.phase = "mapillary";
  m.image_id = image_id(rec);
  m.sv_url = https_url(env.hosts.mapillary_web, "/app/?focus=photo&pKey=" + *m.image_id);
  m.gmaps = https_url(env.hosts.google_maps_web,
                      "/maps/@" + number_text(m.lat) + "," + number_text(m.lng) + ",18z");
  return m;
}

}  // namespace

std::vector<json> mapillary_query(const SearchBounds& box, const std::string& token,
                                  std::int64_t limit, const EngineEnv& env, const Ask& ask) {
  const std::string query = "/images?access_token=" + token + "&fields=" + kFields +
                            "&bbox=" + number_text(box.west) + "," + number_text(box.south) + "," +
                            number_text(box.east) + "," + number_text(box.north) +
                            "&limit=" + std::to_string(std::min<std::int64_t>(limit, 2000));
  // A failed search finds nothing; what the provider said of it (a refused
  // token, a throttle, an outage) the runner's ask has heard already.
  const HttpsResult body =
      ask({https_url(env.hosts.mapillary_api, query), Reply::json, 30, Speaker::mapillary_graph});
  if (!body) return {};
  return parse_mapillary_reply(*body);
}

std::vector<json> mapillary_query(const SearchBounds& box, const std::string& token,
                                  std::int64_t limit, const EngineEnv& env) {
  return mapillary_query(box, token, limit, env, direct_ask(env));
}

std::vector<json> parse_mapillary_reply(std::string_view body) {
  try {
    const json reply = parse_reply(body);
    if (!reply.is_object()) return {};
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) return {};
    if (!std::all_of(data->begin(), data->end(), [](const json& r) { return r.is_object(); }))
      return {};
    return std::vector<json>(data->begin(), data->end());
  } catch (...) {
    return {};
  }
}

std::vector<json> mapillary_search(const SearchBounds& box, const std::string& token,
                                   const EngineEnv& env, const Ask& ask) {
  const double area =
      (box.east.value() - box.west.value()) * (box.north.value() - box.south.value());
  if (area <= kSplitArea) return mapillary_query(box, token, 2000, env, ask);

  const double boxes = sub_box_count(box);
  if (!(boxes <= static_cast<double>(kMaxPassItems)))
    throw ScanFailure("Search box too large: more than " + std::to_string(kMaxPassItems) +
                      " sub-boxes");

  std::vector<json> found;
  for (Number lat = box.south; lat.value() < box.north.value(); lat = step(lat)) {
    for (Number lng = box.west; lng.value() < box.east.value(); lng = step(lng)) {
      const SearchBounds sub{lat, lng, smaller(lat + Number::real(kSubBox), box.north),
                             smaller(lng + Number::real(kSubBox), box.east)};
      std::vector<json> part = mapillary_query(sub, token, 500, env, ask);
      found.insert(found.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
  }

  return mapillary_drop_repeats(std::move(found));
}

std::vector<json> mapillary_search(const SearchBounds& box, const std::string& token,
                                   const EngineEnv& env) {
  return mapillary_search(box, token, env, direct_ask(env));
}

std::vector<json> mapillary_drop_repeats(std::vector<json> found) {
  std::set<json> ids;
  std::vector<json> unique;
  for (json& rec : found) {
    auto id = rec.find("id");
    if (id == rec.end()) throw ScanFailure("Malformed Mapillary image record: no id");
    if (ids.insert(*id).second) unique.push_back(std::move(rec));
  }
  return unique;
}

namespace {

// One search, then one pass over the thumbnails it found.
class MapillaryPlan final : public ScanPlan {
 public:
  MapillaryPlan(const SearchBounds& bounds, const ScanParams& params, const EngineEnv& env,
                const ResumePoint* from)
      : bounds_(bounds), params_(params), env_(env) {
    // A resumed scan compares the images its first search found, from the
    // one it had begun.
    if (from && from->pass == "comparing") {
      resumed_ = true;
      for (const json& n : from->notes)
        if (auto found = n.find("images"); found != n.end() && found->is_array())
          images_.assign(found->begin(), found->end());
    }
  }

  NextStep next(bool) override {
    switch (stage_) {
      case Stage::start:
        if (resumed_) return comparing(/*sets_phase=*/false);
        stage_ = Stage::searching;
        return PassHead{.name = "searching"};
      case Stage::searching:
        // A cancel abandons the search in hand, which then finds nothing;
        // such a scan was cancelled, not empty, and says nothing of it.
        if (images_.empty()) return Finish{kNoImages};
        return comparing(/*sets_phase=*/true);
      case Stage::comparing:
        break;
    }
    return Finish{};
  }

  PassLayout lay_out(const Ask& ask) override {
    PassLayout layout;
    if (stage_ == Stage::searching) {
      images_ = mapillary_search(bounds_, params_.api_key, env_, ask);
      layout.total = {{ScanSink::Counter::total_points, static_cast<std::int64_t>(images_.size())}};
      if (!images_.empty()) layout.notes.push_back({{"images", images_}});
      return layout;  // the search has no candidates of its own
    }
    layout.count = images_.size();
    return layout;
  }

  CandidateViews located(std::size_t i, const HttpsResult*) override {
    CandidateViews views;
    if (auto url = thumbnail_url(images_[i]))
      views.views.push_back({*url, Reply::image, 15, Speaker::mapillary_thumbnail});
    return views;
  }

  Verdict judge(std::size_t i, const std::vector<ScoredView>& views) override {
    Verdict v;
    if (views.empty() || !views[0].comparison) return v;
    const Comparison& c = *views[0].comparison;
    if (c.score.value() >= params_.threshold) {
      v.match = mapillary_match(images_[i], c, env_);
      v.pictured = 0;
    }
    return v;
  }

  std::string provider_name() const override { return "Mapillary"; }

  // Thumbnail addresses are signed and expire: the image's record, asked
  // again, holds a fresh one.
  std::optional<ProviderRequest> refresh(std::size_t i, std::size_t) override {
    std::string text;
    try {
      text = image_id(images_[i]);
    } catch (const ScanFailure&) {
      return std::nullopt;
    }
    // Only an id that is a plain path segment is sent back to the provider.
    if (text.empty() || text.size() > 64 || !std::all_of(text.begin(), text.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
        }))
      return std::nullopt;
    return ProviderRequest{
        https_url(env_.hosts.mapillary_api, "/" + text + "?access_token=" + params_.api_key +
                                                "&fields=thumb_1024_url,thumb_256_url"),
        Reply::json, 30, Speaker::mapillary_graph};
  }

  std::optional<ProviderRequest> refreshed(std::size_t, std::size_t,
                                           const HttpsResult& answer) override {
    if (!answer) return std::nullopt;
    const json record = parse_reply(*answer);
    if (!record.is_object()) return std::nullopt;
    auto url = thumbnail_url(record);
    if (!url) return std::nullopt;
    return ProviderRequest{*url, Reply::image, 15, Speaker::mapillary_thumbnail};
  }

 private:
  enum class Stage { start, searching, comparing };

  PassHead comparing(bool sets_phase) {
    stage_ = Stage::comparing;
    return PassHead{.name = "comparing",
                    .sets_phase = sets_phase,
                    .progress = ScanSink::Counter::scanned,
                    .pause_after_missing_view = false,
                    .counts_compared = true};
  }

  const SearchBounds& bounds_;
  const ScanParams& params_;
  const EngineEnv& env_;
  bool resumed_ = false;
  Stage stage_ = Stage::start;
  std::vector<json> images_;
};

}  // namespace

std::unique_ptr<ScanPlan> mapillary_plan(const SearchBounds& bounds, const ScanParams& params,
                                         const EngineEnv& env, const ResumePoint* from) {
  return std::make_unique<MapillaryPlan>(bounds, params, env, from);
}

}  // namespace quillmer
