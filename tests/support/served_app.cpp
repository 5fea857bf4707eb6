#include "tests/support/served_app.h"

#include <nlohmann/json.hpp>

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

namespace quillmer::testing {

std::string ServedApp::upload_photo(const std::string& jpeg) const {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"where.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n--B--\r\n";
  auto res = client().Post("/upload", body, "multipart/form-data; boundary=B");
  if (!res || res->status != 200) return "";
  const nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  return reply.is_object() && reply.contains("filename") && reply["filename"].is_string()
             ? reply["filename"].get<std::string>()
             : "";
}

}  // namespace quillmer::testing
