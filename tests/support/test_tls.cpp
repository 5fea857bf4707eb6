#include "tests/support/test_tls.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/mutex.h"

namespace quillmer::testing {

namespace {

Mutex g_mu;
std::vector<std::string>* g_dirs GUARDED_BY(g_mu) = nullptr;

void remove_dirs() {
  MutexLock lock(g_mu);
  if (!g_dirs) return;
  for (const auto& d : *g_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  MutexLock lock(g_mu);
  if (!g_dirs) {
    g_dirs = new std::vector<std::string>;
    std::atexit(remove_dirs);
  }
  g_dirs->push_back(buf.data());
  return buf.data();
}

const TestCertificates& test_certificates() {
  static const TestCertificates certs = [] {
    TestCertificates c;
    c.dir = make_temp_dir("quillmer-ca-");
    c.ca_file = c.dir + "/ca.pem";
    c.cert_file = c.dir + "/server.pem";
    c.key_file = c.dir + "/server.key";
    const std::string d = c.dir;
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillmer-test-ca -keyout " +
        d + "/ca.key -out " + c.ca_file);
    {
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:inward.test\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    }
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + c.key_file + " -out " +
        d + "/server.csr");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca_file + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + c.cert_file);
    return c;
  }();
  return certs;
}

}  // namespace quillmer::testing
