// POST /scan, GET /status/<sid>, POST /cancel/<sid>, POST /resume/<sid>,
// GET /scans, DELETE /scans/<sid>.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "engines/engines.h"
#include "platform/codec.h"
#include "server/registry.h"
#include "server/scan_request.h"
#include "server/service.h"
#include "store/scan_store.h"

namespace quillmer {

namespace {

// The worker's whole life. Nothing escapes it: a failure that leaves the
// engine ends the scan in phase "error" with the failure's message, unless
// the scan had already finished.
void run_scan(ScanRecord& record, EngineFn engine, const PreparedReference& ref,
              const SearchBounds& bounds, const ScanParams& params, const SweepParams& sweep,
              const EngineEnv& env) noexcept {
  try {
    try {
      engine(record, ref, bounds, params, sweep, env);
    } catch (const std::exception& e) {
      record.fail_unless_completed(e.what());
    } catch (...) {
      record.fail_unless_completed("the scan ended on an unknown failure");
    }
  } catch (...) {
    // Out of memory while recording the failure: nothing more can be done.
  }
  try {
    record.ended();
  } catch (...) {
  }
}

void start_worker(std::shared_ptr<ScanRecord> record, EngineFn engine, PreparedReference ref,
                  ScanRequest scan, EngineEnv env) {
  try {
    std::thread([record, engine, ref = std::move(ref), scan = std::move(scan),
                 env = std::move(env)] {
      run_scan(*record, engine, ref, scan.bounds, scan.params, scan.sweep, env);
    }).detach();
  } catch (const std::system_error& e) {
    record->fail_unless_completed(std::string("the scan could not be started: ") + e.what());
    throw;
  }
}

// The reference as the engines use it. The decoded photo lives only while it
// is prepared: a scan keeps the prepared reference, a few kilobytes, however
// large the photo.
PreparedReference prepare_reference(const std::filesystem::path& photo, const Weights& weights) {
  std::optional<RgbImage> decoded = decode_image_file(photo.string());
  if (!decoded) throw std::runtime_error("stored photo " + photo.string() + " does not decode");
  return PreparedReference(*decoded, weights);
}

// The engine that runs a mode: the configured table's, else the service's own.
EngineFn engine_of(const ServiceConfig& config, const std::string& mode) {
  EngineFn engine = config.engines ? config.engines(mode) : engine_for(mode);
  if (!engine) throw std::logic_error("no engine for mode " + mode);
  return engine;
}

void start(const ServiceConfig& config, Registry& scans, const http::Request& req,
           http::Response& res) {
  const nlohmann::json body = http::parse_json_body(req);
  auto checked = read_scan_request(body, config.upload_dir());
  if (auto* refusal = std::get_if<Refusal>(&checked))
    return http::reply_error(res, refusal->status, refusal->message);
  ScanRequest& scan = std::get<ScanRequest>(checked);

  PreparedReference ref = prepare_reference(scan.photo, scan.params.weights);
  EngineFn engine = engine_of(config, scan.mode);

  // Kept with the scan: the request as sent, except the provider key, which
  // is never written anywhere.
  nlohmann::json kept = body;
  kept.erase("api_key");
  ScanOrigin origin{utc_now(), json_text(body.at("bounds")), scan.photo.filename().string(),
                    json_text(kept), geometry_on(scan.params.weights)};
  auto record = scans.new_scan(scan.mode, std::move(origin));
  if (config.store) record->keep_in(config.store);
  start_worker(record, engine, std::move(ref), std::move(scan), config.env);
  http::reply_json(res, {{"scan_id", record->id()}});
}

// Carries an interrupted scan on under its own id: its kept request with the
// key given now, the same checks as a new scan, and a new worker that starts
// at the scan's last checkpoint.
void resume(const ServiceConfig& config, Registry& scans, const std::string& id,
            const http::Request& req, http::Response& res) {
  auto record = scans.find(id);
  if (!record) return http::reply_error(res, 404, "Not found");
  if (!record->interrupted())
    return http::reply_error(res, 409,
                             record->running() ? "The scan is running"
                                               : "The scan has ended; only an interrupted scan "
                                                 "can be resumed");
  const nlohmann::json body = http::parse_json_body(req);
  if (!body.is_object()) return http::reply_error(res, 400, "Bad request body");
  nlohmann::json request = nlohmann::json::parse(record->origin().params_json, nullptr, false);
  if (!request.is_object()) throw std::runtime_error("the scan's kept request is damaged");
  if (auto key = body.find("api_key"); key != body.end()) {
    if (!key->is_string()) return http::reply_error(res, 400, "Bad parameter: api_key");
    request["api_key"] = *key;
  }
  if (needs_key(record->mode()) && request.value("api_key", std::string()).empty())
    return http::reply_error(res, 400, "Missing api_key");
  auto checked = read_scan_request(request, config.upload_dir());
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    // The request was accepted once; what fails now is what changed since:
    // the photo is gone.
    return http::reply_error(res, 409,
                             refusal->status == 404
                                 ? "The scan's photo is no longer kept; it cannot be resumed"
                                 : refusal->message);
  }
  ScanRequest& scan = std::get<ScanRequest>(checked);
  PreparedReference ref = prepare_reference(scan.photo, scan.params.weights);
  EngineFn engine = engine_of(config, scan.mode);
  if (!record->resume(config.store)) return http::reply_error(res, 409, "The scan is running");
  start_worker(record, engine, std::move(ref), std::move(scan), config.env);
  http::reply_json(res, {{"scan_id", record->id()}});
}

// One line of the list of scans.
nlohmann::json summary_json(const ScanRecord& record) {
  ScanSnapshot s = record.snapshot();
  const ScanOrigin& origin = record.origin();
  nlohmann::json j = nlohmann::json::object();
  j["id"] = s.id;
  j["started_at"] = origin.started_at;
  j["mode"] = s.mode;
  nlohmann::json box = nlohmann::json::parse(origin.box_json, nullptr, false);
  j["bounds"] = box.is_discarded() ? nlohmann::json(nullptr) : box;
  j["reference"] = origin.reference;
  j["phase"] = s.phase;
  j["completed"] = s.completed;
  j["running"] = record.running();
  // Cancelled by its user (a scan cancelled in its fine pass ends "done");
  // a scan that could not be saved stops the same way, in "error".
  j["cancelled"] = s.phase != "error" && record.is_cancelled();
  j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  j["matches"] = s.matches;
  return j;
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

std::size_t restore_scans(store::ScanStore& store, Registry& scans) {
  std::size_t count = 0;
  for (const store::StoredScan& stored : store.load_all())
    if (scans.insert(ScanRecord::restored(stored))) ++count;
  return count;
}

void add_scan_routes(http::App& app, const ServiceConfig& config, Registry& scans) {
  app.post("/scan", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    start(config, scans, req, res);
  });
  app.get("/status/<sid>", [&scans](const http::Request& req, http::Response& res) {
    no_store(res);
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    http::reply_json(res, status_json(record->snapshot()));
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
    resume(config, scans, req.params.at("sid"), req, res);
  });
  app.get("/scans", [&scans](const http::Request&, http::Response& res) {
    no_store(res);
    list(scans, res);
  });
  app.del("/scans/<sid>", [&config, &scans](const http::Request& req, http::Response& res) {
    no_store(res);
    remove(config, scans, req.params.at("sid"), res);
  });
}

}  // namespace quillmer
