/*
 * Requests the page, its static files and its icon over a real connection, and reads the shipped
 * icon from the source tree byte by byte. The fixture builds a throwaway base directory, registers
 * the page routes on it and starts serving before the test body runs. Its tests then send GET
 * requests and compare status, headers and body with the files written there. Some of them delete
 * a file while the server is up, so they count on the routes looking at the disk for each request.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "server/service.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the data is on its way to the file before the next line
// runs.
void write_file(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string, since both iterators are then at the end.
// The stream buffer iterators keep whitespace and NUL bytes as they are.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A base directory laid out as beside the executable, with a secret next to
// the static folder that no request may reach.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::make_temp_dir("quillmer-pages-");
    write_file(base_ / "templates" / "index.html", "<!doctype html><title>Quillmer</title>\n");
    write_file(base_ / "static" / "css" / "app.css", "body{}");
    write_file(base_ / "static" / "js" / "app.js", "1;");
    // The upper-case extension is deliberate: the content type test expects image/png for it all
    // the same.
    write_file(base_ / "static" / "img" / "pin.PNG", "\x89PNG");
    write_file(base_ / "static" / "vendor" / "x.woff2", "w2");
    // The explicit length keeps the leading NUL; built from the bare literal, the string would end
    // there and be empty.
    write_file(base_ / "static" / "data.bin", std::string("\0\1\2", 3));
    write_file(base_ / "static" / "a b.txt", "spaced");
    write_file(base_ / "uploads" / "secret.txt", "secret");
    write_file(base_ / "Quillmer_icon.ico", std::string("\0\0\1\0", 4));
    // A relative link target resolves from the folder that holds the link, so this one lands on
    // uploads/secret.txt beside static. Three of these links lead out of the static folder, by
    // file, by folder and by absolute path; the last stays inside it.
    fs::create_symlink("../uploads/secret.txt", base_ / "static" / "link-out");
    fs::create_symlink("../uploads", base_ / "static" / "dir-link");
    fs::create_symlink("/etc/passwd", base_ / "static" / "abs-link");
    fs::create_symlink("css/app.css", base_ / "static" / "link-in");

    config_.base_dir = base_;
    add_page_routes(served_.app(), config_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test sends requests to a
    // server that did not start.
    ASSERT_TRUE(served_.serve());
  }

  // The client sends attack paths exactly as written.
  testing::Result get(const std::string& path) { return served_.client().Get(path); }

  fs::path base_;
  ServiceConfig config_;
  // Declared last so that it is destroyed first, while the configuration handed to its routes
  // still exists.
  testing::ServedApp served_;
};

TEST_F(PagesTest, ServesThePageAsItIs) {
  auto res = get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->body, "<!doctype html><title>Quillmer</title>\n");
}

// The page, its assets and its icon carry the policy of what the page may
// load and where it may be shown; the shipped page's own meta tag says the
// same, but for frame-ancestors, which only a header can carry.
TEST_F(PagesTest, PageAndAssetsCarryTheContentSecurityPolicy) {
  // The first reply's header becomes the yardstick for the other paths. If no reply carried one,
  // the loop would still pass with an empty policy, and the search for the single parts below
  // would fail instead.
  std::string policy;
  for (const char* path : {"/", "/static/js/app.js", "/static/css/app.css", "/favicon.ico"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    if (policy.empty()) policy = res->get_header_value("Content-Security-Policy");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), policy) << path;
  }
  for (const char* part :
       {"script-src 'self';", "frame-ancestors 'none'", "https://tile.openstreetmap.org",
        "connect-src 'self' https://nominatim.openstreetmap.org;", "object-src 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;

  // Reads the real template from the source tree, not the short page that SetUp wrote.
  const std::string shipped =
      read_file(fs::path(QUILLMER_SOURCE_ROOT) / "templates" / "index.html");
  const std::string open = "http-equiv=\"Content-Security-Policy\"";
  const auto at = shipped.find(open);
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of content=" including its quote, so the value starts right after it. The
  // value runs to the next double quote, which works because the policy quotes its keywords with
  // single quotes.
  const auto content = shipped.find("content=\"", at) + 9;
  const std::string meta = shipped.substr(content, shipped.find('"', content) - content);
  EXPECT_EQ(meta + "; frame-ancestors 'none'", policy);
}

TEST_F(PagesTest, MissingPageAnswers500) {
  // The server is already up, so the route meets the missing file while answering the request.
  fs::remove(base_ / "templates" / "index.html");
  ::testing::internal::CaptureStderr();
  auto res = get("/");
  // The capture ends before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(PagesTest, StaticFilesCarryTheirContentType) {
  // The type follows the requested name and not the file behind it: link-in points at a style
  // sheet but has no extension of its own, so it gets the general binary type. The name with %20
  // also shows that the path is decoded before the lookup.
  const std::pair<std::string, std::string> cases[] = {
      {"/static/css/app.css", "text/css; charset=utf-8"},
      {"/static/js/app.js", "text/javascript; charset=utf-8"},
      {"/static/img/pin.PNG", "image/png"},
      {"/static/vendor/x.woff2", "font/woff2"},
      {"/static/data.bin", "application/octet-stream"},
      {"/static/a%20b.txt", "text/plain; charset=utf-8"},
      {"/static/link-in", "application/octet-stream"},  // a link that stays inside
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), type);
  }
  EXPECT_EQ(get("/static/data.bin")->body, std::string("\0\1\2", 3));
}

TEST_F(PagesTest, StaticServingStaysInsideTheStaticFolder) {
  // The groups are plain and percent-encoded dot segments, backslashes, doubled or encoded slashes
  // that would form an absolute path, NUL bytes, links leading outside, and names that are folders
  // or do not exist. They share one answer, 404, so a reply does not tell a refused path from a
  // missing one.
  const std::string attacks[] = {
      "/static/../uploads/secret.txt",
      "/static/css/../../uploads/secret.txt",
      "/static/css/../css/app.css",  // a ".." segment is refused even when it stays inside
      "/static/%2e%2e/uploads/secret.txt",
      "/static/.%2E/uploads/secret.txt",
      "/static/%2e%2e%2fuploads%2fsecret.txt",
      "/static/%u002e%u002e/uploads/secret.txt",
      "/static/..%5cuploads%5csecret.txt",
      "/static/css%5capp.css",
      "/static//etc/passwd",
      "/static/%2fetc%2fpasswd",
      "/static/css/app.css%00.png",
      "/static/%00",
      "/static/link-out",
      "/static/dir-link/secret.txt",
      "/static/abs-link",
      "/static/%252e%252e/uploads/secret.txt",  // decoded once only: a name that does not exist
      "/static/css",
      "/static/missing.css",
      "/static/",
  };
  for (const auto& path : attacks) {
    SCOPED_TRACE(path);
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    // A page that echoed the requested path would fail here too, since several of the paths
    // contain this word.
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
  }
}

TEST_F(PagesTest, FaviconIsTheIconFile) {
  auto res = get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(res->body, std::string("\0\0\1\0", 4));

  // A missing icon is an ordinary 404, unlike the missing page, which answers 500.
  fs::remove(base_ / "Quillmer_icon.ico");
  auto missing = get("/favicon.ico");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Reads four bytes, lowest first: 16 01 00 00 in hex gives 0x16 + 0x01 * 256 = 278. Each goes
// through uint8_t because a signed char such as 0x89 would otherwise spread its sign over the
// upper bits, and the top byte is widened before the shift so that it cannot overflow an int. The
// caller must make sure that at + 3 lies within the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

TEST(ShippedIcon, HoldsPngImagesOf16And32And48Pixels) {
  std::string ico = read_file(fs::path(QUILLMER_SOURCE_ROOT) / "Quillmer_icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));  // reserved, type 1 (icon)
  std::size_t count = static_cast<std::uint8_t>(ico[4]);
  // Covers the directory reads in the loop: a 6-byte header plus 16 bytes an image, so three
  // images need at least 54 bytes.
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::set<int> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * i;
    int w = static_cast<std::uint8_t>(ico[entry]), h = static_cast<std::uint8_t>(ico[entry + 1]);
    EXPECT_EQ(w, h);
    sizes.insert(w);
    std::uint32_t length = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    // Widening the offset first keeps the sum from wrapping at 32 bits where size_t is larger, so
    // a huge offset cannot pass as a small one.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    EXPECT_EQ(ico.substr(offset, 8), "\x89PNG\r\n\x1a\n");
    // The PNG's own header agrees with the directory.
    EXPECT_EQ(ico.substr(offset + 12, 4), "IHDR");
    // The signature takes 8 bytes and the chunk length 4, which puts IHDR at 12 and the big-endian
    // width at 16 to 19. Byte 19 is its lowest byte, enough for widths below 256.
    EXPECT_EQ(static_cast<std::uint8_t>(ico[offset + 19]), w);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48}));
}

}  // namespace
}  // namespace quillmer
