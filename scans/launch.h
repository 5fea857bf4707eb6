// Starting a scan and carrying an interrupted one on: the request read and
// checked, the reference prepared, the record registered and kept, and its
// worker started. The routes only translate the answers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "engines/provider_env.h"
#include "platform/refusal.h"
#include "scans/pass_runner.h"
#include "scans/registry.h"
#include "store/scan_store.h"

namespace quillmer {

// What a scan needs from the service around it.
struct ScanSetup {
  std::filesystem::path upload_dir;
  // What runs the scans; null: run_scan.
  ScanRun run = nullptr;
  EngineEnv env;
  // Where scans are kept; null keeps them in memory only.
  std::shared_ptr<store::ScanStore> store;
};

// A new scan of the request `body` (see read_scan_request for every check
// and refusal); its id. The request is kept with the scan without its
// provider key, which is never written anywhere. 503 "The service is
// stopping" once the workers stop. Throws for a photo that passed the
// checks but does not decode, or a worker thread that cannot be made.
std::variant<std::string, Refusal> start_scan(Registry& scans, const ScanSetup& setup,
                                              const nlohmann::json& body);

// Carries the interrupted scan `id` on under its own id from its last
// checkpoint: its kept request with the key given in the body ({"api_key":
// ...}, optional), the same checks as a new scan, and a new worker. Refuses
// 404 "Not found"; 409 for a scan that runs or has ended, or whose photo is
// gone; 400 for a body that is not an object, a key that is not text, or a
// missing key where the mode needs one. The body is read (read_body) only
// once the scan is known to be one that can be resumed.
std::variant<std::string, Refusal> resume_scan(Registry& scans, const ScanSetup& setup,
                                               const std::string& id,
                                               const std::function<nlohmann::json()>& read_body);

}  // namespace quillmer
