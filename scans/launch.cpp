#include "scans/launch.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engines/modes.h"
#include "platform/codec.h"
#include "platform/number.h"
#include "scans/pass_runner.h"
#include "scans/scan_request.h"

namespace quillmer {

namespace {

// The reference as the engines use it: the photo, or the region of it the
// request names, so that every measure sees only that part. The decoded
// photo lives only while it is prepared: a scan keeps the prepared
// reference, a few kilobytes, however large the photo.
PreparedReference prepare_reference(const ScanRequest& scan) {
  std::optional<RgbImage> decoded = decode_image_file(scan.photo.string());
  if (!decoded)
    throw std::runtime_error("stored photo " + scan.photo.string() + " does not decode");
  if (scan.region) crop(*decoded, pixel_rect(*scan.region, decoded->width, decoded->height));
  return PreparedReference(*decoded, scan.params.weights);
}

// The run of a mode: the configured table's, else the service's own.
// What runs the scans: the configured stand-in, else the service's own.
ScanRun run_of(const ScanSetup& setup) { return setup.run ? setup.run : &run_scan; }

// The worker's whole run. Nothing escapes it: a failure that leaves the
// run ends the scan in phase "error" with the failure's message, unless
// the scan had already finished.
void work(ScanRecord& record, ScanRun run, const PreparedReference& ref, const ScanRequest& scan,
          const EngineEnv& env) noexcept {
  try {
    try {
      run(record, ref, scan.mode, scan.bounds, scan.params, scan.sweep, env);
    } catch (const std::exception& e) {
      record.fail_unless_completed(e.what());
    } catch (...) {
      record.fail_unless_completed("the scan ended on an unknown failure");
    }
  } catch (...) {
    // Out of memory while recording the failure: nothing more can be done.
  }
}

const Refusal kStopping{503, "The service is stopping"};

// Starts the worker; false when the workers stop.
bool start_worker(Registry& scans, const std::shared_ptr<ScanRecord>& record, ScanRun run,
                  PreparedReference ref, ScanRequest scan, const EngineEnv& env) {
  // Held by the worker's job, which must be copyable.
  struct Job {
    PreparedReference ref;
    ScanRequest scan;
    EngineEnv env;
  };
  auto job = std::make_shared<const Job>(Job{std::move(ref), std::move(scan), env});
  try {
    return scans.workers().start(
        record, [run, job](ScanRecord& r) { work(r, run, job->ref, job->scan, job->env); });
  } catch (const std::system_error& e) {
    record->fail_unless_completed(std::string("the scan could not be started: ") + e.what());
    throw;
  }
}

}  // namespace

std::variant<std::string, Refusal> start_scan(Registry& scans, const ScanSetup& setup,
                                              const nlohmann::json& body) {
  auto checked = read_scan_request(body, setup.upload_dir);
  if (auto* refusal = std::get_if<Refusal>(&checked)) return *refusal;
  ScanRequest& scan = std::get<ScanRequest>(checked);

  PreparedReference ref = prepare_reference(scan);
  const ScanRun run = run_of(setup);

  // Kept with the scan: the request as sent, except the provider key.
  nlohmann::json kept = body;
  kept.erase("api_key");
  ScanOrigin origin{
      utc_now(),       json_text(body.at("bounds")),     scan.photo.filename().string(),
      json_text(kept), geometry_on(scan.params.weights), scan.region};
  auto record = scans.new_scan(scan.mode, std::move(origin));
  if (setup.store) record->keep_in(setup.store);
  if (!start_worker(scans, record, run, std::move(ref), std::move(scan), setup.env)) {
    record->fail_unless_completed(kStopping.message);
    record->ended();
    return kStopping;
  }
  return record->id();
}

std::variant<std::string, Refusal> resume_scan(Registry& scans, const ScanSetup& setup,
                                               const std::string& id,
                                               const std::function<nlohmann::json()>& read_body) {
  auto record = scans.find(id);
  if (!record) return Refusal{404, "Not found"};
  if (!record->resumable())
    return Refusal{409, record->running() ? "The scan is running"
                                          : "The scan has ended; only an interrupted scan or one "
                                            "its provider stopped can be resumed"};
  const nlohmann::json body = read_body();
  if (!body.is_object()) return Refusal{400, "Bad request body"};
  nlohmann::json request = nlohmann::json::parse(record->origin().params_json, nullptr, false);
  if (!request.is_object()) throw std::runtime_error("the scan's kept request is damaged");
  if (auto key = body.find("api_key"); key != body.end()) {
    if (!key->is_string()) return Refusal{400, "Bad parameter: api_key"};
    request["api_key"] = *key;
  }
  if (needs_key(record->mode()) && request.value("api_key", std::string()).empty())
    return Refusal{400, "Missing api_key"};
  auto checked = read_scan_request(request, setup.upload_dir);
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    // The request was accepted once; what fails now is what changed since:
    // the photo is gone.
    return Refusal{409, refusal->status == 404
                            ? "The scan's photo is no longer kept; it cannot be resumed"
                            : refusal->message};
  }
  ScanRequest& scan = std::get<ScanRequest>(checked);
  PreparedReference ref = prepare_reference(scan);
  const ScanRun run = run_of(setup);
  if (!record->resume(setup.store)) return Refusal{409, "The scan is running"};
  if (!start_worker(scans, record, run, std::move(ref), std::move(scan), setup.env)) {
    // Left as it was, interrupted, for the next start of the service.
    record->request_stop();
    record->worker_done();
    return kStopping;
  }
  return record->id();
}

}  // namespace quillmer
