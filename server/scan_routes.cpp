// POST /scan, GET /status/<sid>, POST /cancel/<sid>.
#include <exception>
#include <memory>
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

namespace quillmer {

namespace {

// The worker's whole life. Nothing escapes it: a failure that leaves the
// engine ends the scan in phase "error" with the failure's message, unless
// the scan had already finished.
void run_scan(ScanRecord& record, EngineFn engine, const RgbImage& ref, const SearchBounds& bounds,
              const ScanParams& params, const EngineEnv& env) noexcept {
  try {
    try {
      engine(record, ref, bounds, params, env);
    } catch (const std::exception& e) {
      record.fail_unless_completed(e.what());
    } catch (...) {
      record.fail_unless_completed("the scan ended on an unknown failure");
    }
  } catch (...) {
    // Out of memory while recording the failure: nothing more can be done.
  }
}

void start_worker(std::shared_ptr<ScanRecord> record, EngineFn engine, RgbImage ref,
                  SearchBounds bounds, ScanParams params, EngineEnv env) {
  try {
    std::thread([record, engine, ref = std::move(ref), bounds, params = std::move(params),
                 env = std::move(env)] {
      run_scan(*record, engine, ref, bounds, params, env);
    }).detach();
  } catch (const std::system_error& e) {
    record->fail_unless_completed(std::string("the scan could not be started: ") + e.what());
    throw;
  }
}

void start(const ServiceConfig& config, Registry& scans, const http::Request& req,
           http::Response& res) {
  const nlohmann::json body = http::parse_json_body(req);
  auto checked = read_scan_request(body, config.upload_dir());
  if (auto* refusal = std::get_if<ScanRefusal>(&checked))
    return http::reply_error(res, refusal->status, refusal->message);
  ScanRequest& scan = std::get<ScanRequest>(checked);

  auto ref = decode_image_file(scan.photo.string());
  if (!ref) throw std::runtime_error("stored photo " + scan.photo.string() + " does not decode");
  EngineFn engine = config.engines ? config.engines(scan.mode) : engine_for(scan.mode);
  if (!engine) throw std::logic_error("no engine for mode " + scan.mode);

  auto record = scans.new_scan(scan.mode, geometry_on(scan.params.weights));
  start_worker(record, engine, std::move(*ref), scan.bounds, std::move(scan.params), config.env);
  http::reply_json(res, {{"scan_id", record->id()}});
}

}  // namespace

void add_scan_routes(http::App& app, const ServiceConfig& config, Registry& scans) {
  app.post("/scan", [&config, &scans](const http::Request& req, http::Response& res) {
    start(config, scans, req, res);
  });
  app.get("/status/<sid>", [&scans](const http::Request& req, http::Response& res) {
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    http::reply_json(res, status_json(record->snapshot()));
  });
  app.post("/cancel/<sid>", [&scans](const http::Request& req, http::Response& res) {
    auto record = scans.find(req.params.at("sid"));
    if (!record) return http::reply_error(res, 404, "Not found");
    record->cancel();
    http::reply_json(res, {{"ok", true}});
  });
}

}  // namespace quillmer
