// The registry of scans: every scan record of the process under its scan id,
// the stored ones read back at start-up included, and the workers that run
// them (stopped and joined when the registry goes). A record leaves only
// through remove(); one once found stays valid for as long as its holder
// keeps the returned pointer. Safe for any number of threads inserting,
// looking up and removing at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "scans/scan_record.h"
#include "scans/workers.h"

namespace quillmer {

// 8 random lower-case hexadecimal digits (32 bits from the system's
// cryptographic random source), the form of a scan id.
std::string random_scan_id();

class Registry {
 public:
  using IdSource = std::function<std::string()>;

  // ids draws a candidate scan id; tests inject their own.
  explicit Registry(IdSource ids = random_scan_id);

  // Draws ids until one is free, then registers a fresh record under it.
  // Drawing and registering are one step, so two callers never get the same
  // id. Throws std::runtime_error when 1000 draws in a row are all taken
  // (which a random source never does in practice).
  std::shared_ptr<ScanRecord> new_scan(const std::string& mode, ScanOrigin origin = {});

  // Registers a record made elsewhere (a stored scan); false when its id is taken.
  bool insert(std::shared_ptr<ScanRecord> record);

  // Removes the record unless it is running; the record found, or nullptr
  // when there is none. `removed` tells whether it went.
  std::shared_ptr<ScanRecord> remove_unless_running(std::string_view id, bool& removed);

  // Every record, in no particular order.
  std::vector<std::shared_ptr<ScanRecord>> all() const;

  // The record registered under id, or nullptr.
  std::shared_ptr<ScanRecord> find(std::string_view id) const;

  std::size_t size() const;

  // The threads of the scans that run.
  ScanWorkers& workers() { return workers_; }

 private:
  mutable Mutex draw_mu_;  // the id source need not be thread-safe
  IdSource ids_ GUARDED_BY(draw_mu_);
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ScanRecord>> scans_ GUARDED_BY(mu_);
  // Last: its destructor stops and joins the workers first.
  ScanWorkers workers_;
};

// Reads every scan kept in store back into scans (see ScanRecord::restored);
// the number read.
std::size_t restore_scans(std::shared_ptr<store::ScanStore> store, Registry& scans);

}  // namespace quillmer
