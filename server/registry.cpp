#include "server/registry.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>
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

std::shared_ptr<ScanRecord> Registry::new_scan(const std::string& mode, bool geometry) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string id;
    {
      std::lock_guard draw(draw_mu_);
      id = ids_();
    }
    auto record = std::make_shared<ScanRecord>(id, mode, geometry);
    std::unique_lock lock(mu_);
    if (scans_.try_emplace(std::move(id), record).second) return record;
  }
  throw std::runtime_error("no free scan id");
}

std::shared_ptr<ScanRecord> Registry::find(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = scans_.find(std::string(id));
  return it == scans_.end() ? nullptr : it->second;
}

std::size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return scans_.size();
}

}  // namespace quillmer
