// GET /scans/<sid>/seen, and the scored candidates' GeoJSON for the export.
#include "server/seen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "geo/geo.h"
#include "scans/registry.h"
#include "server/service.h"

namespace quillmer {

namespace {

// A count of `per`ths (millionths of a degree, tenths of a percent) as a
// decimal, without trailing zeros: 48.8566, -2.5, 73.
void append_fixed(std::string& out, std::int64_t count, std::int64_t per) {
  // Magnitudes come from the store, which any writer may have filled: the
  // unsigned form keeps the most negative one from overflowing.
  std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : count;
  if (count < 0) out.push_back('-');
  const auto unit = static_cast<std::uint64_t>(per);
  out += std::to_string(magnitude / unit);
  std::uint64_t rest = magnitude % unit;
  if (rest == 0) return;
  std::string digits = std::to_string(rest + unit).substr(1);  // leading zeros kept
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out += digits;
}

void append_degrees(std::string& out, double degrees) {
  append_fixed(out, std::llround(degrees * 1e6), 1000000);
}

struct TileBounds {
  double south, west, north, east;
};

std::optional<TileBounds> tile_bounds(const store::SeenEntry& e) {
  // A tile's address fits the tiling at its zoom; anything else has no place.
  if (!e.zoom || *e.zoom < 0 || *e.zoom > 30) return std::nullopt;
  const std::int64_t n = std::int64_t{1} << *e.zoom;
  if (e.a < 0 || e.b < 0 || e.a >= n || e.b >= n) return std::nullopt;
  const int z = static_cast<int>(*e.zoom);
  const auto [north, west] = tile_position(static_cast<double>(e.a), static_cast<double>(e.b), z);
  const auto [south, east] =
      tile_position(static_cast<double>(e.a + 1), static_cast<double>(e.b + 1), z);
  return TileBounds{south, west, north, east};
}

void append_score(std::string& out, const store::SeenEntry& e) { append_fixed(out, e.score, 10); }

// `since` as decimal digits, no sign or blanks; 0 when not asked. An index
// too large to hold is past the end all the same. nullopt for anything else.
std::optional<std::int64_t> since_of(const http::Request& req) {
  auto asked = req.query.find("since");
  if (asked == req.query.end()) return 0;
  const std::string& text = asked->second;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if (text.size() > 18) return std::numeric_limits<std::int64_t>::max();
  return std::stoll(text);
}

void seen_page(const ServiceConfig& config, const Registry& scans, const http::Request& req,
               http::Response& res) {
  auto record = scans.find(req.params.at("sid"));
  if (!record) return http::reply_error(res, 404, "Not found");
  const std::optional<std::int64_t> since = since_of(req);
  if (!since) return http::reply_error(res, 400, "Bad parameter: since");
  // Asked before the store is read: a scan that had stopped by then has
  // written its whole list.
  const bool running = record->running();
  std::int64_t total = 0;
  std::vector<store::SeenEntry> page;
  if (config.store) {
    page = config.store->seen(record->id(), *since, kSeenPage);
    total = config.store->seen_count(record->id());
  }
  const std::int64_t next = *since + static_cast<std::int64_t>(page.size());
  std::string out;
  out.reserve(64 + page.size() * 32);
  out += "{\"complete\":";
  out += !running && next >= total ? "true" : "false";
  out += ",\"next\":" + std::to_string(next) + ",\"seen\":[";
  for (std::size_t k = 0; k < page.size(); ++k) {
    if (k) out.push_back(',');
    append_seen_entry(out, page[k]);
  }
  out += "],\"total\":" + std::to_string(total) + "}\n";
  res.status = 200;
  res.content_type = "application/json";
  res.body = std::move(out);
}

}  // namespace

void append_seen_entry(std::string& out, const store::SeenEntry& e) {
  out.push_back('[');
  if (e.zoom) {
    const std::optional<TileBounds> t = tile_bounds(e);
    if (!t) {
      out += "null]";
      return;
    }
    for (double v : {t->south, t->west, t->north, t->east}) {
      append_degrees(out, v);
      out.push_back(',');
    }
  } else {
    append_fixed(out, e.a, 1000000);
    out.push_back(',');
    append_fixed(out, e.b, 1000000);
    out.push_back(',');
  }
  append_score(out, e);
  out.push_back(']');
}

void append_seen_feature(std::string& out, const store::SeenEntry& e) {
  out += "{\"geometry\":";
  std::optional<TileBounds> t;
  if (e.zoom && (t = tile_bounds(e))) {
    // The ring runs anticlockwise, as GeoJSON asks of an outer ring.
    const std::pair<double, double> ring[] = {{t->west, t->south},
                                              {t->east, t->south},
                                              {t->east, t->north},
                                              {t->west, t->north},
                                              {t->west, t->south}};
    out += "{\"coordinates\":[[";
    for (std::size_t k = 0; k < std::size(ring); ++k) {
      if (k) out.push_back(',');
      out.push_back('[');
      append_degrees(out, ring[k].first);
      out.push_back(',');
      append_degrees(out, ring[k].second);
      out.push_back(']');
    }
    out += "]],\"type\":\"Polygon\"},\"properties\":{\"score\":";
    append_score(out, e);
    out += ",\"x\":" + std::to_string(e.a) + ",\"y\":" + std::to_string(e.b) +
           ",\"zoom\":" + std::to_string(*e.zoom) + "}";
  } else if (e.zoom) {
    out += "null,\"properties\":{\"score\":";
    append_score(out, e);
    out += "}";
  } else {
    out += "{\"coordinates\":[";
    append_fixed(out, e.b, 1000000);
    out.push_back(',');
    append_fixed(out, e.a, 1000000);
    out += "],\"type\":\"Point\"},\"properties\":{\"score\":";
    append_score(out, e);
    out += "}";
  }
  out += ",\"type\":\"Feature\"}";
}

std::string seen_geojson(store::ScanStore& store, const std::string& id) {
  std::string out = "{\"features\":[";
  bool first = true;
  for (std::int64_t from = 0;;) {
    const std::vector<store::SeenEntry> page = store.seen(id, from, kSeenPage);
    for (const store::SeenEntry& e : page) {
      if (!first) out.push_back(',');
      first = false;
      append_seen_feature(out, e);
    }
    if (static_cast<std::int64_t>(page.size()) < kSeenPage) break;
    from += kSeenPage;
  }
  out += "],\"type\":\"FeatureCollection\"}\n";
  return out;
}

void add_seen_routes(http::App& app, const ServiceConfig& config, const Registry& scans) {
  app.get("/scans/<sid>/seen", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    seen_page(config, scans, req, res);
  });
}

}  // namespace quillmer
