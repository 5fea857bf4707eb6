// Every POST route of the service as a client reaches it over a socket:
// without a body length, and from a foreign web page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_server.h"
#include "scans/registry.h"
#include "server/service.h"
#include "tests/support/raw_connection.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;

// Sends one request and reads until the service closes the connection.
std::string exchange(int port, const std::string& request) {
  // The end of the reply is marked by the close, so the request should carry Connection: close, as
  // post() sees to.
  testing::RawConnection conn(port);
  conn.send(request);
  return conn.receive(std::chrono::milliseconds(5000));
}

// Stands in for the search engines, so that no real search can start from these tests. It returns
// at once and leaves the sink untouched.
void never_run(ScanSink&, const PreparedReference&, std::string_view, const SearchBounds&,
               const ScanParams&, const SweepParams&, const EngineEnv&) {}

class PostRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.base_dir = testing::make_temp_dir();
    config_.run = never_run;
    // The folder has to exist, because fs::is_empty throws on a missing path when a test later
    // checks that nothing was uploaded.
    fs::create_directories(config_.upload_dir());
    add_page_routes(served_.app(), config_);
    add_upload_routes(served_.app(), config_);
    add_scan_routes(served_.app(), config_, scans_);
    add_export_routes(served_.app(), scans_);
    add_estimate_routes(served_.app());
    ASSERT_TRUE(served_.serve());
    // Registered directly and with no engine behind it, so the record stays unfinished for the
    // whole test. That is what makes /resume answer that the scan is running.
    running_ = scans_.new_scan("mapillary");
    sid_ = running_->snapshot().id;
  }

  // A POST of body (with its length when it has one), closing the connection.
  std::string post(const std::string& path, const std::string& extra_headers,
                   const std::string& body = "") {
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served_.port()) +
                      "\r\nConnection: close\r\n" + extra_headers;
    // An empty body sends no length header at all rather than a length of 0, which is the very
    // case the first test is about.
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return exchange(served_.port(), req + "\r\n" + body);
  }

  Registry scans_;
  ServiceConfig config_;
  // Declared after the registry and the configuration, so the server goes away before the objects
  // its routes were given.
  testing::ServedApp served_;
  std::shared_ptr<ScanRecord> running_;
  std::string sid_;
};

// Neither Content-Length nor Transfer-Encoding: the body is empty, and each
// route answers as it answers an empty body.
TEST_F(PostRoutesTest, PostsWithoutALengthHaveAnEmptyBody) {
  struct Case {
    std::string path, headers;
    std::string status_line, body;  // body "" for the layer's HTML page
  };
  // The order of the last rows matters. Cancelling sid_ only raises a flag, so the resume after it
  // still finds a running scan and answers 409. The routes that take JSON answer 415 when the
  // content type is absent and 400 when it is right but the body is empty.
  const Case cases[] = {
      {"/upload", "Content-Type: multipart/form-data; boundary=x\r\n", "HTTP/1.1 400",
       "{\"error\":\"No image\"}\n"},
      {"/estimate", "Content-Type: application/json\r\n", "HTTP/1.1 400", ""},
      {"/estimate", "", "HTTP/1.1 415", ""},
      {"/scan", "Content-Type: application/json\r\n", "HTTP/1.1 400", ""},
      {"/scan", "", "HTTP/1.1 415", ""},
      {"/cancel/0badf00d", "", "HTTP/1.1 404", "{\"error\":\"Not found\"}\n"},
      {"/cancel/" + sid_, "", "HTTP/1.1 200", "{\"ok\":true}\n"},
      {"/resume/0badf00d", "", "HTTP/1.1 404", "{\"error\":\"Not found\"}\n"},
      {"/resume/" + sid_, "", "HTTP/1.1 409", "{\"error\":\"The scan is running\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    std::string reply = post(c.path, c.headers);
    // Compares only as far as the expected text goes, so the reason phrase after the status code
    // is left open.
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    // rfind with position 0 can match only at the very start, so this asks whether the body begins
    // with the doctype.
    if (c.body.empty())
      EXPECT_EQ(body.rfind("<!doctype html>", 0), 0u) << reply;
    else
      EXPECT_EQ(body, c.body);
  }
  // The cancel without a length took effect and was not merely answered with 200.
  EXPECT_TRUE(running_->is_cancelled());
}

// A web page elsewhere can make the browser send these; they are refused
// and change nothing.
TEST_F(PostRoutesTest, PostsFromAForeignOriginChangeNothing) {
  const std::string png =
      std::string(reinterpret_cast<const char*>("\x89PNG\r\n\x1a\n"), 8) + "rest of a photo";
  // The boundary x has to match the one in the Content-Type header sent with this form further
  // down.
  const std::string form =
      "--x\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n\r\n" + png +
      "\r\n--x--\r\n";
  const std::string scan =
      R"({"filename":"a.png","mode":"satellite","bounds":{"south":0,"west":0,"north":0.01,"east":0.01}})";
  const std::string json = "Content-Type: application/json\r\n";
  // Besides a plain foreign site, these are the opaque origin that browsers send as null, the
  // right host with another port, the right host with another scheme, and a foreign domain that
  // merely starts with localhost.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1",
                             "https://127.0.0.1", "http://localhost.evil.example"}) {
    SCOPED_TRACE(origin);
    const std::string from = std::string("Origin: ") + origin + "\r\n";
    // The elements of the braced list must share one type, which is why plain literals are wrapped
    // in std::string here.
    for (auto [path, headers, body] :
         {std::tuple{std::string("/upload"),
                     from + "Content-Type: multipart/form-data; boundary=x\r\n", form},
          std::tuple{std::string("/scan"), from + json, scan},
          std::tuple{"/cancel/" + sid_, from, std::string()},
          std::tuple{"/resume/" + sid_, from + json, std::string("{}")},
          std::tuple{std::string("/estimate"), from + json, std::string("{}")}}) {
      SCOPED_TRACE(path);
      std::string reply = post(path, headers, body);
      // Twelve characters are exactly the protocol version, a space and the three-digit status.
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
    }
  }
  // A 403 alone would not show that the request was stopped in time, so the side effects are
  // checked as well. The one scan counted is the one SetUp registered.
  EXPECT_TRUE(fs::is_empty(config_.upload_dir()));
  EXPECT_EQ(scans_.size(), 1u);
  EXPECT_FALSE(running_->is_cancelled());

  // The service's own page may.
  const std::string own = "Origin: http://localhost:" + std::to_string(served_.port()) + "\r\n";
  EXPECT_EQ(post("/cancel/" + sid_, own).substr(0, 12), "HTTP/1.1 200");
  EXPECT_TRUE(running_->is_cancelled());
}

}  // namespace
}  // namespace quillmer
