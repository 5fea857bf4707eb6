#include "scans/registry.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace quillmer {

std::string random_scan_id() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random source for a scan id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

Registry::Registry(IdSource ids) : ids_(std::move(ids)) {}

std::shared_ptr<ScanRecord> Registry::new_scan(const std::string& mode, ScanOrigin origin) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string id;
    {
      MutexLock draw(draw_mu_);
      id = ids_();
    }
    auto record = std::make_shared<ScanRecord>(id, mode, origin);
    WriterLock lock(mu_);
    if (scans_.try_emplace(std::move(id), record).second) return record;
  }
  throw std::runtime_error("no free scan id");
}

std::shared_ptr<ScanRecord> Registry::find(std::string_view id) const {
  ReaderLock lock(mu_);
  auto it = scans_.find(std::string(id));
  return it == scans_.end() ? nullptr : it->second;
}

bool Registry::insert(std::shared_ptr<ScanRecord> record) {
  WriterLock lock(mu_);
  std::string id = record->id();
  return scans_.try_emplace(std::move(id), std::move(record)).second;
}

std::shared_ptr<ScanRecord> Registry::remove_unless_running(std::string_view id, bool& removed) {
  removed = false;
  WriterLock lock(mu_);
  auto it = scans_.find(std::string(id));
  if (it == scans_.end()) return nullptr;
  auto record = it->second;
  if (record->running()) return record;
  scans_.erase(it);
  removed = true;
  return record;
}

std::vector<std::shared_ptr<ScanRecord>> Registry::all() const {
  ReaderLock lock(mu_);
  std::vector<std::shared_ptr<ScanRecord>> out;
  out.reserve(scans_.size());
  for (const auto& [id, record] : scans_) out.push_back(record);
  return out;
}

std::size_t Registry::size() const {
  ReaderLock lock(mu_);
  return scans_.size();
}

std::size_t restore_scans(std::shared_ptr<store::ScanStore> store, Registry& scans) {
  std::size_t count = 0;
  for (const store::StoredScan& stored : store->load_rows())
    if (scans.insert(ScanRecord::restored(stored, store))) ++count;
  return count;
}

}  // namespace quillmer
