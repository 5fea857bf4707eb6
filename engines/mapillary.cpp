// Mapillary: a pass of bounding-box image searches (sub-boxes for a large
// box, quarters of any box whose reply was full), then one pass over the
// thumbnails found.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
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
constexpr std::int64_t kSubBoxLimit = 500;
constexpr std::int64_t kMostPerReply = 2000;  // the provider lists no more at once
constexpr double kSmallestSide_m = 10;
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

// An image record with only the members a scan reads: a dense box lists
// many thousands, each held until it is compared.
json kept_members(const json& rec) {
  json kept = json::object();
  for (const char* name :
       {"id", "thumb_1024_url", "thumb_256_url", "computed_geometry", "compass_angle"})
    if (auto it = rec.find(name); it != rec.end()) kept[name] = *it;
  return kept;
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

MapillarySearch::MapillarySearch(const SearchBounds& box) {
  const double area =
      (box.east.value() - box.west.value()) * (box.north.value() - box.south.value());
  if (area <= kSplitArea) {
    boxes_.push_back({box, kMostPerReply});
    return;
  }
  const double count = sub_box_count(box);
  if (!(count <= static_cast<double>(kMaxPassItems)))
    throw ScanFailure("Search box too large: more than " + std::to_string(kMaxPassItems) +
                      " sub-boxes");
  for (Number lat = box.south; lat.value() < box.north.value(); lat = step(lat))
    for (Number lng = box.west; lng.value() < box.east.value(); lng = step(lng))
      boxes_.push_back({{lat, lng, smaller(lat + Number::real(kSubBox), box.north),
                         smaller(lng + Number::real(kSubBox), box.east)},
                        kSubBoxLimit});
}

MapillarySearch::Taken MapillarySearch::take(std::size_t k, std::vector<json> records) {
  Taken taken;
  const Box& asked = boxes_.at(k);
  taken.full = static_cast<std::int64_t>(records.size()) >= std::min(asked.limit, kMostPerReply);
  // A search of one box whose reply left nothing out keeps the reply as it
  // came; every other search keeps each image once, by its id.
  const bool alone = boxes_.size() == 1 && !taken.full;
  for (json& rec : records) {
    auto id = rec.find("id");
    if (id == rec.end()) {
      if (!alone) throw ScanFailure("Malformed Mapillary image record: no id");
      taken.fresh.push_back(std::move(rec));
      continue;
    }
    if (ids_.insert(*id).second || alone) taken.fresh.push_back(std::move(rec));
  }
  settle(k, taken.full, taken.fresh.empty());
  return taken;
}

void MapillarySearch::restore(std::size_t k, bool full, const std::vector<json>& fresh) {
  for (const json& rec : fresh)
    if (auto id = rec.find("id"); id != rec.end()) ids_.insert(*id);
  settle(k, full, fresh.empty());
}

void MapillarySearch::settle(std::size_t k, bool full, bool nothing_new) {
  if (!full) return;
  const SearchBounds b = boxes_.at(k).bounds;
  const double mid_lat = (b.south.value() + b.north.value()) / 2;
  const double high_m = (b.north.value() - b.south.value()) * kMetresPerDegree;
  const double wide_m = (b.east.value() - b.west.value()) * kMetresPerDegree *
                        std::cos(mid_lat * 3.14159265358979323846 / 180);
  // The provider may hold more here than it listed. Quarters are asked in
  // turn, down to boxes of about 10 m on a side; a full reply that brought
  // no image not already found says the same again, and quartering it would
  // only repeat that.
  if (!(std::min(high_m, wide_m) >= 2 * kSmallestSide_m) || nothing_new ||
      boxes_.size() + 4 > kMaxPassItems) {
    ++partly_listed_;
    return;
  }
  const Number lat_mid = Number::real(mid_lat);
  const Number lng_mid = Number::real((b.west.value() + b.east.value()) / 2);
  for (const SearchBounds& quarter : {SearchBounds{b.south, b.west, lat_mid, lng_mid},
                                      SearchBounds{b.south, lng_mid, lat_mid, b.east},
                                      SearchBounds{lat_mid, b.west, b.north, lng_mid},
                                      SearchBounds{lat_mid, lng_mid, b.north, b.east}})
    boxes_.push_back({quarter, kMostPerReply});
}

ProviderRequest mapillary_query_request(const SearchBounds& box, const std::string& token,
                                        std::int64_t limit, const EngineEnv& env) {
  const std::string query = "/images?access_token=" + token + "&fields=" + kFields +
                            "&bbox=" + number_text(box.west) + "," + number_text(box.south) + "," +
                            number_text(box.east) + "," + number_text(box.north) +
                            "&limit=" + std::to_string(std::min(limit, kMostPerReply));
  return {https_url(env.hosts.mapillary_api, query), Reply::json, 30, Speaker::mapillary_graph};
}

std::vector<json> mapillary_query(const SearchBounds& box, const std::string& token,
                                  std::int64_t limit, const EngineEnv& env, const Ask& ask) {
  // A failed search finds nothing; what the provider said of it (a refused
  // token, a throttle, an outage) the runner's ask has heard already.
  const HttpsResult body = ask(mapillary_query_request(box, token, limit, env));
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
  MapillarySearch search(box);
  std::vector<json> found;
  for (std::size_t k = 0; k < search.size(); ++k) {
    const MapillarySearch::Box& asked = search.box(k);
    std::vector<json> fresh =
        search.take(k, mapillary_query(asked.bounds, token, asked.limit, env, ask)).fresh;
    found.insert(found.end(), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
  }
  return found;
}

std::vector<json> mapillary_search(const SearchBounds& box, const std::string& token,
                                   const EngineEnv& env) {
  return mapillary_search(box, token, env, direct_ask(env));
}

namespace {

// One search, then one pass over the thumbnails it found.
class MapillaryPlan final : public ScanPlan {
 public:
  MapillaryPlan(const SearchBounds& bounds, const ScanParams& params, const EngineEnv& env,
                const ResumePoint* from)
      : bounds_(bounds), params_(params), env_(env) {
    if (!from || from->pass.empty()) return;
    // A resumed scan keeps what its search found: it carries on searching
    // from the box it had begun, or compares those images from the one it
    // had begun. (A scan kept before searches were split remembered all it
    // found in one note.)
    resumed_ = from->pass == "searching" ? Stage::searching : Stage::comparing;
    for (const json& note : from->notes) {
      auto found = note.find("images");
      if (found == note.end() || !found->is_array()) continue;
      std::vector<json> fresh(found->begin(), found->end());
      if (auto box = note.find("box"); box != note.end() && box->is_number_unsigned()) {
        search().restore(box->get<std::size_t>(), note.value("full", false), fresh);
      }
      images_.insert(images_.end(), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
    }
  }

  NextStep next(bool cancelled) override {
    switch (stage_) {
      case Stage::start:
        if (resumed_ == Stage::comparing) return comparing(/*sets_phase=*/false);
        stage_ = Stage::searching;
        return PassHead{.name = "searching",
                        .sets_phase = resumed_ != Stage::searching,
                        .progress = ScanSink::Counter::search_requests,
                        .stops_at_max_results = false,
                        .pause_after_missing_view = false,
                        .lookups_insist = true};
      case Stage::searching:
        // A cancel abandons the search in hand; such a scan was cancelled,
        // not empty, and says nothing of it.
        if (images_.empty()) return Finish{kNoImages};
        if (cancelled) return Finish{};
        return comparing(/*sets_phase=*/true);
      case Stage::comparing:
        break;
    }
    if (search_ && search_->partly_listed() > 0) {
      const std::size_t n = search_->partly_listed();
      return Finish{"Mapillary listed only part of its images in " + std::to_string(n) +
                    (n == 1 ? " place" : " places") +
                    " too dense to search further; the scan compared the ones it listed."};
    }
    return Finish{};
  }

  PassLayout lay_out() override {
    PassLayout layout;
    if (stage_ == Stage::searching) {
      // The images found so far, counted up as the boxes answer.
      layout.count = search().size();
      if (resumed_ != Stage::searching)
        layout.counters = {{ScanSink::Counter::total_points, std::int64_t{0}}};
      return layout;
    }
    layout.count = images_.size();
    return layout;
  }

  std::size_t candidate_count(std::size_t laid_out) const override {
    return stage_ == Stage::searching && search_ ? search_->size() : laid_out;
  }

  std::optional<ProviderRequest> lookup(std::size_t k) override {
    if (stage_ != Stage::searching) return std::nullopt;
    const MapillarySearch::Box& box = search().box(k);
    return mapillary_query_request(box.bounds, params_.api_key, box.limit, env_);
  }

  CandidateViews located(std::size_t i, const HttpsResult* answer) override {
    if (stage_ == Stage::searching) {
      std::vector<json> records;
      if (answer && *answer) records = parse_mapillary_reply(**answer);
      for (json& rec : records) rec = kept_members(rec);
      replies_[i] = search().take(i, std::move(records));
      return {};
    }
    CandidateViews views;
    if (auto url = thumbnail_url(images_[i]))
      views.views.push_back({*url, Reply::image, 15, Speaker::mapillary_thumbnail});
    return views;
  }

  Verdict judge(std::size_t i, const std::vector<ScoredView>& views) override {
    Verdict v;
    if (stage_ == Stage::searching) {
      // What the box added is remembered with it, so that a resumed search
      // carries on from the next box.
      auto reply = replies_.extract(i);
      MapillarySearch::Taken& taken = reply.mapped();
      images_.insert(images_.end(), taken.fresh.begin(), taken.fresh.end());
      if (!taken.fresh.empty())
        v.counters = {{ScanSink::Counter::total_points, static_cast<std::int64_t>(images_.size())}};
      v.notes.push_back({{"box", i}, {"full", taken.full}, {"images", std::move(taken.fresh)}});
      return v;
    }
    if (views.empty() || !views[0].comparison) return v;
    const Comparison& c = *views[0].comparison;
    // An image without a usable position is scored but has no place on the map.
    const json& rec = images_[i];
    if (rec.is_object() && !absent(rec, "computed_geometry") &&
        rec.at("computed_geometry").is_object() &&
        !absent(rec.at("computed_geometry"), "coordinates")) {
      try {
        const auto [lat, lng] = image_position(images_[i]);
        v.seen.emplace();
        v.seen->lat = lat.value();
        v.seen->lng = lng.value();
        v.seen->score = c.score.value();
      } catch (const ScanFailure&) {
      }
    }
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

  MapillarySearch& search() {
    if (!search_) search_.emplace(bounds_);
    return *search_;
  }

  const SearchBounds& bounds_;
  const ScanParams& params_;
  const EngineEnv& env_;
  Stage resumed_ = Stage::start;  // the pass a resumed scan carries on in
  Stage stage_ = Stage::start;
  std::optional<MapillarySearch> search_;
  // Replies located and not yet judged, by box.
  std::map<std::size_t, MapillarySearch::Taken> replies_;
  std::vector<json> images_;
};

}  // namespace

std::unique_ptr<ScanPlan> mapillary_plan(const SearchBounds& bounds, const ScanParams& params,
                                         const EngineEnv& env, const ResumePoint* from) {
  return std::make_unique<MapillaryPlan>(bounds, params, env, from);
}

}  // namespace quillmer
