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

httplib::Client ServedApp::client(int read_timeout_s) const {
  httplib::Client c("127.0.0.1", app_.port());
  c.set_read_timeout(read_timeout_s, 0);
  return c;
}

}  // namespace quillmer::testing
