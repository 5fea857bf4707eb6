#include "server/upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const std::string& name) {
  return read_file(fs::path(QUILLMER_TEST_DATA_DIR) / "codec" / name);
}

std::string md5_stem(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return hex;
}

TEST(ClientExtension, LastComponentLastDotLowerCased) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"Holiday.JPG", ".jpg"},
      {"photo.JPEG", ".jpeg"},
      {"archive.txt.png", ".png"},
      {"photo.png.txt", ".txt"},
      {"a..WebP", ".webp"},
      {"photo.", "."},
      {".jpg", ""},
      {"..jpg", ""},
      {"photo", ""},
      {"", ""},
      {"holiday.d/photo", ""},
      {"C:\\pics.d\\x.Bmp", ".bmp"},
      {"dir\\.jpg", ""},
      {"dir/.hidden.PNG", ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_extension(c.name), c.ext) << c.name;

  for (const char* ok : {".jpg", ".jpeg", ".png", ".webp", ".bmp"})
    EXPECT_TRUE(accepted_extension(ok));
  for (const char* bad : {"", ".", ".gif", ".JPG", ".tif", "jpg"})
    EXPECT_FALSE(accepted_extension(bad));
}

// One form part; filename nullopt writes no filename parameter at all.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

std::string form_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--BOUNDARY--\r\n";
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.base_dir = testing::make_temp_dir();
    uploads_ = config_.base_dir / "uploads";
    fs::create_directories(uploads_);
    add_upload_routes(served_.app(), config_);
    ASSERT_TRUE(served_.serve());
  }

  testing::Result post(const std::string& body,
                       const std::string& type = "multipart/form-data; boundary=BOUNDARY") {
    return served_.client().Post("/upload", body, type);
  }
  testing::Result upload(const std::string& client_name, const std::string& content) {
    return post(form_body({{"image", client_name, content}}));
  }

  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(uploads_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ServiceConfig config_;
  fs::path uploads_;
  testing::ServedApp served_;
};

TEST_F(UploadTest, RefusesInOrderAndStoresNothing) {
  const std::string png = fixture("known_1000.png");
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    const char* error;
  };
  const std::string form = "multipart/form-data; boundary=BOUNDARY";
  const Case cases[] = {
      {"not multipart", R"({"image":"x.png"})", "application/json", "No image"},
      {"no boundary", form_body({{"image", "x.png", png}}), "multipart/form-data", "No image"},
      {"unparsable", "--BOUNDARY\r\nnonsense", form, "No image"},
      {"other parts only", form_body({{"photo", "x.png", png}}), form, "No image"},
      {"plain field named image", form_body({{"image", std::nullopt, png}}), form, "No image"},
      {"empty file name", form_body({{"image", "", png}}), form, "No file"},
      {"empty file name wins over format", form_body({{"image", "", png}, {"image", "a.txt", png}}),
       form, "No file"},
      {"wrong extension", form_body({{"image", "photo.png.txt", png}}), form, "Bad format"},
      {"dot name only", form_body({{"image", ".jpg", png}}), form, "Bad format"},
      {"no dot", form_body({{"image", "photo", png}}), form, "Bad format"},
      {"gif", form_body({{"image", "anim.GIF", png}}), form, "Bad format"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    EXPECT_EQ(res->body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.what;
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(UploadTest, StoresUnderContentNameAndReportsStoredSize) {
  const std::string png = fixture("known_1000.png");  // 20 x 10
  const std::string stem = md5_stem(png);
  const std::string expected = "{\"filename\":\"" + stem + ".jpg\",\"height\":10,\"width\":20}\n";

  // PNG bytes under a .JPG name; a plain "image" field before the file part
  // does not hide it. Sent twice: same reply, one file.
  for (int round = 0; round < 2; ++round) {
    auto res =
        post(form_body({{"image", std::nullopt, "text"}, {"image", "dir\\Holiday.JPG", png}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, expected);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(stored(), std::vector<std::string>{stem + ".jpg"});
  EXPECT_EQ(read_file(uploads_ / (stem + ".jpg")), png);

  // Same content under another extension: a second file with the same stem.
  auto res = upload("copy.png", png);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(stored(), (std::vector<std::string>{stem + ".jpg", stem + ".png"}));
}

TEST_F(UploadTest, OrientationTagIsNotApplied) {
  const std::string jpg = fixture("exif_rotated.jpg");  // stored 32 x 16, tagged to turn
  auto res = upload("IMG_0001.JPEG", jpg);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "{\"filename\":\"" + md5_stem(jpg) + ".jpeg\",\"height\":16,\"width\":32}\n");
}

TEST_F(UploadTest, ContentThatIsNoImageFailsAndStoresNothing) {
  for (const char* content : {"", "just some text, not a picture"}) {
    SCOPED_TRACE(content);
    auto res = upload("notes.png", content);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(UploadTest, StoresInTheDataFolderWhenOneIsSet) {
  // An installed copy that may not write beside itself keeps photos elsewhere.
  const fs::path data = testing::make_temp_dir();
  fs::create_directories(data / "uploads");
  config_.data_dir = data;
  const std::string png = fixture("known_1000.png");
  auto res = upload("a.png", png);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(read_file(data / "uploads" / (md5_stem(png) + ".png")), png);
  EXPECT_TRUE(stored().empty());
}

TEST_F(UploadTest, MissingFolderFails) {
  fs::remove_all(uploads_);
  auto res = upload("a.png", fixture("known_1000.png"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST_F(UploadTest, ConcurrentIdenticalUploadsNeverShowAHalfFile) {
  // A valid header followed by a few megabytes: the probe reads the header
  // only, and the write takes long enough for a reader to catch it midway.
  std::string big = fixture("known_1000.png") + std::string(1 << 20, 'z');
  const fs::path target = uploads_ / (md5_stem(big) + ".png");

  std::atomic<bool> done{false};
  std::atomic<int> partial_reads{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      if (!fs::exists(target, ec)) continue;
      auto size = fs::file_size(target, ec);
      if (!ec && size != big.size()) ++partial_reads;
    }
  });
  std::vector<std::string> replies(4);
  std::vector<std::thread> uploaders;
  for (auto& reply : replies) {
    uploaders.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        auto res = upload("big.png", big);
        reply = res ? std::to_string(res->status) + res->body : "no reply";
      }
    });
  }
  for (auto& t : uploaders) t.join();
  done = true;
  reader.join();

  for (const auto& reply : replies)
    EXPECT_EQ(reply, "200{\"filename\":\"" + target.filename().string() +
                         "\",\"height\":10,\"width\":20}\n");
  EXPECT_EQ(partial_reads.load(), 0);
  EXPECT_EQ(stored(), std::vector<std::string>{target.filename().string()});
  EXPECT_EQ(read_file(target), big);
}

}  // namespace
}  // namespace quillmer
