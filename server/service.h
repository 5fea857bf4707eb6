// The service's routes over the HTTP layer, and the state they share.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "engines/provider_env.h"
#include "platform/http_server.h"
#include "scans/pass_runner.h"

namespace quillmer {

class Registry;  // scans/registry.h
namespace store {
class ScanStore;  // store/scan_store.h
}

struct ServiceConfig {
  std::filesystem::path base_dir;  // holds templates/, static/, Quillmer_icon.ico
  // Holds uploads/; empty means base_dir. An installed copy whose own folder
  // is not writable keeps its photos in the user's data folder instead.
  std::filesystem::path data_dir;
  // What runs the scans: null for run_scan, the service's own; tests of
  // the routes put stand-ins here.
  ScanRun run = nullptr;
  EngineEnv env;
  // Where scans are kept, with their matches' pictures; null keeps them in
  // memory only, without pictures.
  std::shared_ptr<store::ScanStore> store;

  std::filesystem::path upload_dir() const {
    return (data_dir.empty() ? base_dir : data_dir) / "uploads";
  }
};

// Scan data (estimates, uploads, scan state, exports) changes from one
// moment to the next and may be private: no cache keeps it.
inline void no_store(http::Response& res) { res.headers.emplace_back("Cache-Control", "no-store"); }

// Adds every route of the service to app. config must outlive app's serving.
// Page and asset routes: server/pages.cpp; upload: server/upload.cpp;
// scan, status, cancel, resume, the list of scans, one scan's entry, its
// scored candidates and their removal: server/scan_routes.cpp; export: server/export.cpp;
// estimate: server/estimate_route.cpp.
void add_page_routes(http::App& app, const ServiceConfig& config);
void add_upload_routes(http::App& app, const ServiceConfig& config);
void add_scan_routes(http::App& app, const ServiceConfig& config, Registry& scans);
// With a store, the GeoJSON export also answers every scored candidate
// (`seen=1`).
void add_export_routes(http::App& app, Registry& scans,
                       std::shared_ptr<store::ScanStore> store = nullptr);
// GET /scans/<sid>/seen: the scan's scored candidates in pages
// (server/seen.cpp); added with the scan routes.
void add_seen_routes(http::App& app, const ServiceConfig& config, const Registry& scans);
// A match's picture and its correspondences, and the scan's reference
// photo: server/match_routes.cpp.
void add_match_routes(http::App& app, const ServiceConfig& config, Registry& scans);
void add_estimate_routes(http::App& app);

}  // namespace quillmer
