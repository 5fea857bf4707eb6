#include "tests/support/served_app.h"

namespace quillmer::testing {

ServedApp::~ServedApp() {
  if (!server_.joinable()) return;
  app_.stop();
  server_.join();
}

bool ServedApp::serve() {
  if (!app_.bind("127.0.0.1", 0)) return false;
  server_ = std::thread([this] { app_.run(); });
  return true;
}

HttpClient ServedApp::client(int read_timeout_s) const {
  HttpClient c("127.0.0.1", app_.port());
  c.set_read_timeout(std::chrono::seconds(read_timeout_s));
  return c;
}

}  // namespace quillmer::testing
