// POST /scan, GET /status/<sid>, POST /cancel/<sid>, POST /resume/<sid>,
// GET /scans, GET /scans/<sid>, DELETE /scans/<sid>; GET /scans/<sid>/seen
// (server/seen.cpp).
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "scans/launch.h"
#include "scans/registry.h"
#include "server/service.h"
#include "store/scan_store.h"

namespace quillmer {

namespace {

ScanSetup setup_of(const ServiceConfig& config) {
  return ScanSetup{config.upload_dir(), config.run, config.env, config.store};
}

void reply_started(const std::variant<std::string, Refusal>& started, http::Response& res) {
  if (const auto* refusal = std::get_if<Refusal>(&started))
    return http::reply_error(res, refusal->status, refusal->message);
  http::reply_json(res, {{"scan_id", std::get<std::string>(started)}});
}

// One line of the list of scans.
nlohmann::json summary_json(const ScanRecord& record) {
  ScanSnapshot s = record.snapshot(ScanRecord::kNoResults);
  const ScanOrigin& origin = record.origin();
  nlohmann::json j = nlohmann::json::object();
  j["id"] = s.id;
  j["started_at"] = origin.started_at;
  j["mode"] = s.mode;
  nlohmann::json box = nlohmann::json::parse(origin.box_json, nullptr, false);
  j["bounds"] = box.is_discarded() ? nlohmann::json(nullptr) : box;
  j["reference"] = origin.reference;
  // The part of the photo the scan matches, when not the whole of it.
  if (origin.region) j["region"] = to_json(*origin.region);
  j["phase"] = s.phase;
  j["completed"] = s.completed;
  j["running"] = record.running();
  // Cancelled by its user (a scan cancelled in its fine pass ends "done");
  // a scan that could not be saved stops the same way, in "error".
  j["cancelled"] = !s.failed && record.is_cancelled();
  j["state"] = state_name(record.state());
  // Whether POST /resume takes it (interrupted, or stopped by its provider),
  // and whether it was stopped because its key or token was refused.
  j["resumable"] = record.resumable();
  j["key_refused"] = record.key_refused();
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  j["matches"] = s.matches;
  // Candidates the provider failed to serve however often they were asked.
  j["images_failed"] = s.counter(ScanSink::Counter::images_failed);
  return j;
}

// A count in a status poll's query: decimal digits, no sign or blanks;
// `absent` when not asked. A count too large to hold is past every scan's
// end all the same. nullopt for anything else.
std::optional<std::size_t> count_param(const http::Request& req, const std::string& name,
                                       std::size_t absent) {
  auto asked = req.query.find(name);
  if (asked == req.query.end()) return absent;
  const std::string& text = asked->second;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  return n;
}

// The status reply, built outside the record's lock from what a snapshot
// took: a poll with `since` copies only the results from there on, and one
// with `limit` at most that many of them (a page takes a big scan's results
// so, a part at a time).
void status(const Registry& scans, const http::Request& req, http::Response& res) {
  auto record = scans.find(req.params.at("sid"));
  if (!record) return http::reply_error(res, 404, "Not found");
  const std::optional<std::size_t> since = count_param(req, "since", 0);
  if (!since) return http::reply_error(res, 400, "Bad parameter: since");
  const std::optional<std::size_t> limit = count_param(req, "limit", ResultLog::kAll);
  if (!limit) return http::reply_error(res, 400, "Bad parameter: limit");
  res.status = 200;
  res.content_type = "application/json";
  res.body = status_text(record->snapshot(*since, *limit));
  res.body += '\n';
}

void list(const Registry& scans, http::Response& res) {
  auto records = scans.all();
  // Newest first; the id breaks ties of the same second.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a->origin().started_at != b->origin().started_at)
      return a->origin().started_at > b->origin().started_at;
    return a->id() < b->id();
  });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records) out.push_back(summary_json(*record));
  http::reply_json(res, {{"scans", std::move(out)}});
}

void remove(const ServiceConfig& config, Registry& scans, const std::string& id,
            http::Response& res) {
  bool removed = false;
  auto record = scans.remove_unless_running(id, removed);
  if (!record) return http::reply_error(res, 404, "Not found");
  if (!removed) return http::reply_error(res, 409, "The scan is running; cancel it first");
  if (config.store) config.store->remove(id);
  http::reply_json(res, {{"ok", true}});
}

}  // namespace

void add_scan_routes(http::App& app, const ServiceConfig& config, Registry& scans) {
  app.post("/scan", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    reply_started(start_scan(scans, setup_of(config), http::parse_json_body(req)), res);
  });
  app.get("/status/<sid>", [&scans](const http::Request& req, http::Response& res) {
    no_store(res);
    status(scans, req, res);
  });
  app.post("/cancel/<sid>", [&scans](const http::Request& req, http::Response& res) {
    no_store(res);
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    record->cancel();
    http::reply_json(res, {{"ok", true}});
  });
  app.post("/resume/<sid>", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    reply_started(resume_scan(scans, setup_of(config), req.params.at("sid"),
                              [&req] { return http::parse_json_body(req); }),
                  res);
  });
  app.get("/scans", [&scans](const http::Request&, http::Response& res) {
    no_store(res);
    list(scans, res);
  });
  app.get("/scans/<sid>", [&scans](const http::Request& req, http::Response& res) {
    no_store(res);
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    http::reply_json(res, summary_json(*record));
  });
  app.del("/scans/<sid>", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    remove(config, scans, req.params.at("sid"), res);
  });
  add_seen_routes(app, config, scans);
}

}  // namespace quillmer
