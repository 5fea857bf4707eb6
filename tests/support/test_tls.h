// A certificate authority made at test time, and a certificate for
// 127.0.0.1 / localhost / inward.test signed by it, for HTTPS servers on
// loopback (tests make inward.test resolve to 127.0.0.1 themselves).
#pragma once

#include <string>

namespace quillmer::testing {

struct TestCertificates {
  std::string dir;        // holds the files below
  std::string ca_file;    // PEM, the trust store a client should use
  std::string cert_file;  // server certificate (PEM)
  std::string key_file;   // server key (PEM)
};

// Made once per process (with the openssl command) under a fresh temporary
// folder; later calls return the same files.
const TestCertificates& test_certificates();

// A fresh empty temporary folder, removed at process exit.
std::string make_temp_dir(const std::string& prefix = "quillmer-test-");

}  // namespace quillmer::testing
