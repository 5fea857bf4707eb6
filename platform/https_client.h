// Outgoing HTTPS on libcurl: one GET per call, a fresh connection each time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quillmer {

struct HttpsOptions {
  // Bounds the connection set-up and each wait for data, not the whole transfer.
  double timeout_seconds = 15.0;
  // Bodies longer than this are a failure.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  // PEM trust store; empty means the build's QUILLMER_CA_FILE, or the
  // system's store when that is empty too.
  std::string ca_file;
};

// GET url with User-Agent "Quillmer/2.0", redirects followed (at most 10),
// certificates verified, no content encoding asked for, the system's proxy
// settings honoured. Returns the whole body when the final status is 2xx;
// nullopt for every failure. Never throws; safe on any number of threads.
std::optional<std::string> https_get(const std::string& url, const HttpsOptions& options = {});

}  // namespace quillmer
