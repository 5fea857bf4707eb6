#include "server/export.h"

#include "server/registry.h"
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

void add_export_routes(http::App& app, Registry& scans) {
  app.get("/export/<sid>", [&scans](const http::Request& req, http::Response& res) {
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    ScanSnapshot snap = record->snapshot();
    res.status = 200;
    res.content_type = "text/csv; charset=utf-8";
    res.body = results_csv(snap.results, record->geometry());
    res.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"quillmer_" + record->id() + ".csv\"");
  });
}

}  // namespace quillmer
