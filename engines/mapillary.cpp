// Mapillary: one bounding-box image search (split into sub-boxes for a large
// box), then one pass over the thumbnails found.
#include <algorithm>
#include <cmath>
#include <set>

#include "engines/engine_internal.h"
#include "engines/engines.h"
#include "matching/fetch.h"
#include "platform/https_client.h"

namespace quillmer {

using engine_detail::ScanFailure;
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
  m.sv_url =
      engine_detail::https_url(env.hosts.mapillary_web, "/app/?focus=photo&pKey=" + *m.image_id);
  m.gmaps =
      engine_detail::https_url(env.hosts.google_maps_web,
                               "/maps/@" + number_text(m.lat) + "," + number_text(m.lng) + ",18z");
  return m;
}

}  // namespace

std::vector<json> mapillary_query(const SearchBounds& box, const std::string& token,
                                  std::int64_t limit, const EngineEnv& env) {
  try {
    const std::string query = "/images?access_token=" + token + "&fields=" + kFields +
                              "&bbox=" + number_text(box.west) + "," + number_text(box.south) +
                              "," + number_text(box.east) + "," + number_text(box.north) +
                              "&limit=" + std::to_string(std::min<std::int64_t>(limit, 2000));
    std::optional<std::string> body =
        https_get(engine_detail::https_url(env.hosts.mapillary_api, query),
                  engine_detail::request_options(env, 30, engine_detail::Reply::json));
    if (!body) return {};
    return parse_mapillary_reply(*body);
  } catch (...) {
    return {};
  }
}

std::vector<json> parse_mapillary_reply(std::string_view body) {
  try {
    const json reply = engine_detail::parse_reply(body);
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
                                   const EngineEnv& env) {
  const double area =
      (box.east.value() - box.west.value()) * (box.north.value() - box.south.value());
  if (area <= kSplitArea) return mapillary_query(box, token, 2000, env);

  const double boxes = sub_box_count(box);
  if (!(boxes <= static_cast<double>(kMaxPassItems)))
    throw ScanFailure("Search box too large: more than " + std::to_string(kMaxPassItems) +
                      " sub-boxes");

  std::vector<json> found;
  for (Number lat = box.south; lat.value() < box.north.value(); lat = step(lat)) {
    for (Number lng = box.west; lng.value() < box.east.value(); lng = step(lng)) {
      const SearchBounds sub{lat, lng, smaller(lat + Number::real(kSubBox), box.north),
                             smaller(lng + Number::real(kSubBox), box.east)};
      std::vector<json> part = mapillary_query(sub, token, 500, env);
      found.insert(found.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
  }

  return mapillary_drop_repeats(std::move(found));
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

void run_mapillary(ScanSink& record, const PreparedReference& ref, const SearchBounds& bounds,
                   const ScanParams& params, const EngineEnv& env) {
  engine_detail::guarded(record, [&] {
    // A resumed scan compares the images its first search found, from the
    // one it had begun.
    const ResumePoint* from = record.resume_point();
    std::vector<json> images;
    std::size_t start = 0;
    if (from && from->pass == "comparing") {
      for (const json& n : from->notes)
        if (auto found = n.find("images"); found != n.end() && found->is_array())
          images.assign(found->begin(), found->end());
      start = engine_detail::resume_index(*from);
    } else {
      record.set_phase("searching");
      images = mapillary_search(bounds, params.api_key, env);
      record.set(ScanSink::Counter::total_points, static_cast<std::int64_t>(images.size()));
      if (images.empty()) {
        record.finish();
        // A cancel abandons the search in hand, which then finds nothing; the
        // scan was cancelled, not empty.
        if (!record.is_cancelled()) record.set_notice(kNoImages);
        return;
      }
      record.remember({{"images", images}});
      record.set_phase("comparing");
    }

    const engine_detail::Pause pause(params.rate_limit);
    const HttpsOptions image_options = engine_detail::request_options(env, 15);
    for (std::size_t i = start; i < images.size(); ++i) {
      if (record.is_cancelled() ||
          engine_detail::reached(record.result_count(), params.max_results))
        break;
      record.checkpoint("comparing", static_cast<std::int64_t>(i));
      record.set(ScanSink::Counter::scanned, static_cast<std::int64_t>(i + 1));
      const std::optional<std::string> url = thumbnail_url(images[i]);
      if (!url) continue;
      const std::optional<RgbImage> thumb = fetch_image(*url, image_options);
      record.bump(ScanSink::Counter::images_fetched);
      if (!thumb) continue;
      record.bump(ScanSink::Counter::images_compared);
      const Comparison c = compare_images(ref, *thumb, params.weights);
      if (c.score.value() >= params.threshold)
        record.append_result(mapillary_match(images[i], c, env),
                             engine_detail::match_picture(record, c, params, *thumb));
      pause.sleep();
    }
    record.finish();
  });
}

}  // namespace quillmer
