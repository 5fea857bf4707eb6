// An http::App served on 127.0.0.1 at a free port, on a thread of its own,
// for as long as the object lives: add the routes to app(), then serve().
// Whatever the routes refer to must outlive it (declare it after them).
#pragma once

#include <string>
#include <thread>

#include "platform/http_server.h"
#include "tests/support/http_client.h"

namespace quillmer::testing {

class ServedApp {
 public:
  ServedApp() = default;
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;
  ~ServedApp();

  http::App& app() { return app_; }

  // Binds a free port and starts serving; false when nothing can be bound.
  [[nodiscard]] bool serve();
  int port() const { return app_.port(); }

  // A client of the app that waits up to read_timeout_s for each reply.
  HttpClient client(int read_timeout_s = 10) const;

  // POSTs the photo to /upload, as the page does; the stored file name, or
  // "" when the upload was refused.
  std::string upload_photo(const std::string& jpeg) const;

 private:
  http::App app_;
  std::thread server_;
};

}  // namespace quillmer::testing
