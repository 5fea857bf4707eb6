// The registry of scans: every scan record of the process under its scan id.
// Records are never removed, so a record once found stays valid for as long
// as its holder keeps the returned pointer (and in the registry for the life
// of the process). Safe for any number of threads inserting and looking up
// at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/scan_record.h"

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
  // geometry is handed to the record (ScanRecord).
  std::shared_ptr<ScanRecord> new_scan(const std::string& mode, bool geometry = false);

  // The record registered under id, or nullptr.
  std::shared_ptr<ScanRecord> find(std::string_view id) const;

  std::size_t size() const;

 private:
  IdSource ids_;
  mutable std::mutex draw_mu_;  // the id source need not be thread-safe
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ScanRecord>> scans_;
};

}  // namespace quillmer
