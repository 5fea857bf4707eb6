// GET /match-image/<sid>/<n> and GET /match-detail/<sid>/<n>: what a person
// looks at beside the reference photo to judge match n (0-based, in the
// order of the status route's results); GET /reference/<sid>: that photo, for
// a page that no longer holds the file its user chose.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scans/registry.h"
#include "scans/scan_request.h"
#include "server/pages.h"
#include "server/service.h"
#include "server/upload.h"
#include "store/scan_store.h"

namespace quillmer {

namespace {

// n as the route spells it: decimal digits only, no sign, no spaces.
std::optional<std::size_t> match_index(std::string_view text) {
  std::size_t n = 0;
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// What the store keeps of match n of the scan beside its JSON, running or
// not (a match is stored before readers see it); empty extras when the scan
// is kept in no store. nullopt when the scan is unknown or has no match n.
std::optional<store::MatchExtras> find_match(const ServiceConfig& config, const Registry& scans,
                                             const http::Request& req) {
  const std::string& sid = req.params.at("sid");
  auto record = scans.find(sid);
  const std::optional<std::size_t> n = match_index(req.params.at("n"));
  if (!record || !n || *n >= record->match_count()) return std::nullopt;
  std::optional<store::MatchExtras> kept;
  if (config.store) kept = config.store->match_extras(sid, static_cast<std::int64_t>(*n));
  return kept ? kept : store::MatchExtras{};
}

}  // namespace

void add_match_routes(http::App& app, const ServiceConfig& config, Registry& scans) {
  app.get("/match-image/<sid>/<n>",
          [&config, &scans](const http::Request& req, http::Response& res) {
            no_store(res);
            std::optional<store::MatchExtras> found = find_match(config, scans, req);
            if (!found || !found->picture || found->picture->empty())
              return http::reply_error(res, 404, "Not found");
            res.status = 200;
            res.content_type = "image/jpeg";
            res.body = std::move(*found->picture);
          });
  app.get("/match-detail/<sid>/<n>",
          [&config, &scans](const http::Request& req, http::Response& res) {
            no_store(res);
            std::optional<store::MatchExtras> found = find_match(config, scans, req);
            if (!found) return http::reply_error(res, 404, "Not found");
            if (found->detail) {
              nlohmann::json kept = nlohmann::json::parse(*found->detail, nullptr, false);
              if (kept.is_object()) return http::reply_json(res, kept);
            }
            http::reply_json(res, detail_json(nullptr));
          });
  // The scan's photo as it was uploaded, while the upload folder still holds
  // it; the stored name is checked like a scan request's file name.
  app.get("/reference/<sid>", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    auto photo = stored_photo(record->origin().reference, config.upload_dir());
    std::optional<std::string> body;
    if (photo && accepted_extension(photo->extension().string())) body = read_whole_file(*photo);
    if (!body) return http::reply_error(res, 404, "Not found");
    res.status = 200;
    res.content_type = std::string(content_type_for(*photo));
    res.body = std::move(*body);
  });
}

}  // namespace quillmer
