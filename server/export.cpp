#include "server/export.h"

#include <array>

#include "scans/registry.h"
#include "server/seen.h"
#include "server/service.h"

namespace quillmer {

namespace {

const Number* score_of(const MatchResult& r, std::string_view measure) {
  for (const auto& [name, value] : r.scores)
    if (name == measure) return &value;
  return nullptr;
}

void append_number(std::string& out, const Number* n) {
  if (n) out += number_text(*n);
}

// The link a person would open: the viewer link, else the Google Maps link.
const std::string* link_of(const MatchResult& r) {
  if (r.sv_url && !r.sv_url->empty()) return &*r.sv_url;
  if (r.gmaps) return &*r.gmaps;
  return nullptr;
}

void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
}

constexpr std::array<ExportFormat, 3> kFormats{{
    {"csv", "text/csv; charset=utf-8", "csv"},
    {"geojson", "application/geo+json", "geojson"},
    {"kml", "application/vnd.google-earth.kml+xml", "kml"},
}};

}  // namespace

void append_csv_cell(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_csv_row(std::string& out, const MatchResult& r, bool geometry) {
  out += number_text(r.lat);
  out.push_back(',');
  out += number_text(r.lng);
  out.push_back(',');
  out += number_text(r.score);
  out.push_back(',');
  append_number(out, r.heading ? &*r.heading : nullptr);
  out.push_back(',');
  append_csv_cell(out, r.phase);
  for (const char* measure : kMeasureNames) {
    out.push_back(',');
    append_number(out, score_of(r, measure));
  }
  if (geometry) {
    out.push_back(',');
    append_number(out, score_of(r, kGeometryName));
  }
  out.push_back(',');
  if (r.sv_url && !r.sv_url->empty())
    append_csv_cell(out, *r.sv_url);
  else if (r.gmaps)
    append_csv_cell(out, *r.gmaps);
  out += "\r\n";
}

std::string results_csv(std::span<const MatchResult> results, bool geometry) {
  std::string out(geometry ? kCsvHeaderGeometry : kCsvHeader);
  for (const auto& r : results) append_csv_row(out, r, geometry);
  return out;
}

std::string results_csv(const std::vector<SharedResult>& results, bool geometry) {
  std::string out(geometry ? kCsvHeaderGeometry : kCsvHeader);
  for (const auto& r : results) append_csv_row(out, *r, geometry);
  return out;
}

std::string results_geojson(const std::vector<SharedResult>& results, const PhotoRegion* region) {
  nlohmann::json features = nlohmann::json::array();
  std::size_t n = 0;
  for (const auto& shared : results) {
    const MatchResult& r = *shared;
    nlohmann::json props = {
        {"name", "Match " + std::to_string(++n)},
        {"score", r.score.to_json()},
        {"heading", r.heading ? r.heading->to_json() : nlohmann::json()},
        {"pass", r.phase},
    };
    for (const char* measure : kMeasureNames) {
      const Number* v = score_of(r, measure);
      props[measure] = v ? v->to_json() : nlohmann::json();
    }
    if (const Number* v = score_of(r, kGeometryName)) props[kGeometryName] = v->to_json();
    const std::string* link = link_of(r);
    props["link"] = link ? nlohmann::json(*link) : nlohmann::json();
    features.push_back({
        {"type", "Feature"},
        {"geometry",
         {{"type", "Point"},
          {"coordinates", nlohmann::json::array({r.lng.to_json(), r.lat.to_json()})}}},
        {"properties", std::move(props)},
    });
  }
  nlohmann::json doc = {{"type", "FeatureCollection"}, {"features", std::move(features)}};
  if (region) doc["properties"] = {{"region", to_json(*region)}};
  return json_text(doc) + "\n";
}

std::string results_kml(const std::vector<SharedResult>& results, std::string_view scan_id,
                        const PhotoRegion* region) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n<name>Quillmer scan ";
  append_xml_text(out, scan_id);
  out += "</name>\n";
  auto data = [&out](std::string_view name, const std::string& value) {
    out += "<Data name=\"";
    out += name;
    out += "\"><value>";
    append_xml_text(out, value);
    out += "</value></Data>";
  };
  if (region) {
    out += "<ExtendedData>";
    data("region_x", number_text(region->x));
    data("region_y", number_text(region->y));
    data("region_w", number_text(region->w));
    data("region_h", number_text(region->h));
    out += "</ExtendedData>\n";
  }
  std::size_t n = 0;
  for (const auto& shared : results) {
    const MatchResult& r = *shared;
    out += "<Placemark><name>Match " + std::to_string(++n) + "</name>";
    const std::string* link = link_of(r);
    if (link) {
      out += "<description>";
      append_xml_text(out, *link);
      out += "</description>";
    }
    out += "<ExtendedData>";
    data("score", number_text(r.score));
    for (const char* measure : kMeasureNames)
      if (const Number* v = score_of(r, measure)) data(measure, number_text(*v));
    if (const Number* v = score_of(r, kGeometryName)) data(kGeometryName, number_text(*v));
    if (r.heading) data("heading", number_text(*r.heading));
    data("pass", r.phase);
    if (link) data("link", *link);
    out += "</ExtendedData><Point><coordinates>" + number_text(r.lng) + "," + number_text(r.lat) +
           "</coordinates></Point></Placemark>\n";
  }
  out += "</Document>\n</kml>\n";
  return out;
}

const ExportFormat* export_format(std::string_view name) {
  for (const auto& f : kFormats)
    if (f.name == name) return &f;
  return nullptr;
}

void add_export_routes(http::App& app, Registry& scans, std::shared_ptr<store::ScanStore> store) {
  app.get("/export/<sid>", [&scans, store](const http::Request& req, http::Response& res) {
    no_store(res);
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    auto asked = req.query.find("format");
    const ExportFormat* format = export_format(asked == req.query.end() ? "csv" : asked->second);
    if (!format) return http::reply_error(res, 400, "Unknown format");
    auto seen = req.query.find("seen");
    if (seen != req.query.end() && seen->second != "0") {
      // Every scored candidate, for the map tools that take GeoJSON.
      if (seen->second != "1" || format->name != "geojson")
        return http::reply_error(res, 400, "Bad parameter: seen");
      res.status = 200;
      res.content_type = std::string(format->content_type);
      res.body = store ? seen_geojson(*store, record->id())
                       : std::string("{\"features\":[],\"type\":\"FeatureCollection\"}\n");
      res.headers.emplace_back("Content-Disposition", "attachment; filename=\"quillmer_" +
                                                          record->id() + "_seen.geojson\"");
      return;
    }
    const std::vector<SharedResult> results = record->snapshot().results.matches();
    res.status = 200;
    res.content_type = std::string(format->content_type);
    const PhotoRegion* region = record->origin().region ? &*record->origin().region : nullptr;
    if (format->name == "geojson")
      res.body = results_geojson(results, region);
    else if (format->name == "kml")
      res.body = results_kml(results, record->id(), region);
    else
      res.body = results_csv(results, record->geometry());
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"quillmer_" +
                                                        record->id() + "." +
                                                        std::string(format->extension) + "\"");
  });
}

}  // namespace quillmer
