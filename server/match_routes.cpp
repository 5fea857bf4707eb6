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

// What is known of match n of the scan beside its JSON: the record's own
// picture while the scan lives in this process, else what the store kept.
struct Found {
  SharedPicture picture;                   // in memory
  std::optional<store::MatchExtras> kept;  // from the store
};

// nullopt when the scan is unknown or has no match n.
std::optional<Found> find_match(const ServiceConfig& config, const Registry& scans,
                                const http::Request& req) {
  const std::string& sid = req.params.at("sid");
  auto record = scans.find(sid);
  const std::optional<std::size_t> n = match_index(req.params.at("n"));
  if (!record || !n || *n >= record->result_count()) return std::nullopt;
  Found found{record->picture(*n), std::nullopt};
  if (!found.picture && config.store)
    found.kept = config.store->match_extras(sid, static_cast<std::int64_t>(*n));
  return found;
}

}  // namespace

void add_match_routes(http::App& app, const ServiceConfig& config, Registry& scans) {
  app.get("/match-image/<sid>/<n>",
          [&config, &scans](const http::Request& req, http::Response& res) {
            no_store(res);
            std::optional<Found> found = find_match(config, scans, req);
            const std::string* jpeg = nullptr;
            if (found && found->picture && !found->picture->jpeg.empty())
              jpeg = &found->picture->jpeg;
            else if (found && found->kept && found->kept->picture)
              jpeg = &*found->kept->picture;
            if (!jpeg) return http::reply_error(res, 404, "Not found");
            res.status = 200;
            res.content_type = "image/jpeg";
            res.body = *jpeg;
          });
  app.get("/match-detail/<sid>/<n>",
          [&config, &scans](const http::Request& req, http::Response& res) {
            no_store(res);
            std::optional<Found> found = find_match(config, scans, req);
            if (!found) return http::reply_error(res, 404, "Not found");
            if (found->kept && found->kept->detail) {
              nlohmann::json kept = nlohmann::json::parse(*found->kept->detail, nullptr, false);
              if (kept.is_object()) return http::reply_json(res, kept);
            }
            http::reply_json(res, detail_json(found->picture.get()));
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
