// GET /match-image/<sid>/<n>, GET /match-detail/<sid>/<n> and
// GET /reference/<sid> over a real socket, for scans in each state the
// registry holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/number.h"
#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;

MatchResult match(double lat) {
  MatchResult r;
  r.lat = Number::real(lat);
  r.lng = Number::real(2.29);
  r.score = Number::real(71.5);
  r.scores = {{"phash", Number::real(80.0)}};
  r.phase = "coarse";
  return r;
}

MatchPicture picture(std::string jpeg, bool geometry) {
  MatchPicture p;
  p.jpeg = std::move(jpeg);
  if (geometry) p.correspondences = {{0.125f, 0.5f, 0.25f, 0.75f}, {1.0f / 3, 0.0f, 0.99999f, 1}};
  return p;
}

class MatchRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::ScanStore::open(fs::path(testing::make_temp_dir()) / "scans.db");
    store_ = std::move(opened.store);
    config_.store = store_;
    add_match_routes(served_.app(), config_, scans_);
    ASSERT_TRUE(served_.serve());
  }

  std::shared_ptr<ScanRecord> kept(Registry& scans, const std::string& reference = "a.jpg") {
    auto record = scans.new_scan("satellite", ScanOrigin{"2026-12-15T10:00:00Z", "{}", reference,
                                                         R"({"w_geometry":50})", true});
    record->keep_in(store_);
    record->set_phase("coarse");
    return record;
  }

  // One GET and what it must answer.
  struct Case {
    std::string path;
    int status;
    std::string type;  // of a 200 reply
    std::string body;
  };
  void expect_reply(testing::HttpClient& client, const Case& c) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status != 200) return;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u);
    EXPECT_EQ(res->body, c.body);
  }

  std::shared_ptr<store::ScanStore> store_;
  ServiceConfig config_;
  Registry scans_;
  testing::ServedApp served_;
};

TEST_F(MatchRoutesTest, ServesEachMatchsPictureAndCorrespondences) {
  // Still running: one match with a picture, one that came without.
  auto running = kept(scans_);
  running->append_result(match(1.0), picture("jpeg of the running scan", false));
  running->append_result(match(1.1));
  // Finished, with the geometry measure's correspondences.
  auto finished = kept(scans_);
  finished->append_result(match(2.0), picture(std::string("\xff\xd8\0done", 7), true));
  finished->finish();
  finished->ended();
  // Finished before a restart: read back from the store, as at start-up.
  std::string back;
  {
    Registry before;
    auto earlier = kept(before);
    earlier->append_result(match(3.0), picture("jpeg kept in the store", true));
    earlier->append_result(match(3.1), picture("", false));
    earlier->finish();
    earlier->ended();
    ASSERT_EQ(restore_scans(store_, scans_), 1u);
    back = earlier->id();
  }
  // Kept in no store: the record holds no pictures of its own.
  auto unkept = scans_.new_scan("satellite");
  unkept->append_result(match(4.0), picture("held nowhere", true));
  const std::string run = running->id(), done = finished->id(), lost = unkept->id();
  const std::string pairs = R"({"correspondences":[[0.125,0.5,0.25,0.75],[0.3333,0.0,1.0,1.0]]})";
  const std::string none = R"({"correspondences":null})";

  // clang-format off
  const Case cases[] = {
      {"/match-image/00000000/0", 404, "", ""},
      {"/match-image/" + run + "/0", 200, "image/jpeg", "jpeg of the running scan"},
      {"/match-image/" + run + "/1", 404, "", ""},  // a match without a picture
      {"/match-image/" + run + "/2", 404, "", ""},  // past the last match
      {"/match-image/" + run + "/99999999999999999999", 404, "", ""},
      {"/match-image/" + run + "/-1", 404, "", ""},
      {"/match-image/" + run + "/+0", 404, "", ""},
      {"/match-image/" + run + "/x", 404, "", ""},
      {"/match-image/" + done + "/0", 200, "image/jpeg", std::string("\xff\xd8\0done", 7)},
      {"/match-image/" + back + "/0", 200, "image/jpeg", "jpeg kept in the store"},
      {"/match-image/" + back + "/1", 404, "", ""},
      {"/match-image/" + back + "/2", 404, "", ""},
      {"/match-detail/00000000/0", 404, "", ""},
      {"/match-detail/" + run + "/0", 200, "application/json", none + "\n"},
      {"/match-detail/" + run + "/2", 404, "", ""},
      {"/match-detail/" + done + "/0", 200, "application/json", pairs + "\n"},
      {"/match-detail/" + back + "/0", 200, "application/json", pairs + "\n"},
      {"/match-detail/" + back + "/1", 200, "application/json", none + "\n"},
      {"/match-detail/" + back + "/x", 404, "", ""},
      {"/match-image/" + lost + "/0", 404, "", ""},
      {"/match-detail/" + lost + "/0", 200, "application/json", none + "\n"},
  };
  // clang-format on
  testing::HttpClient client = served_.client(5);
  for (const Case& c : cases) expect_reply(client, c);
}

// The photo a page shows beside the matches of a scan it did not start:
// served while the upload folder holds it, and only from that folder.
TEST_F(MatchRoutesTest, ServesTheScansPhotoFromTheUploadFolderOnly) {
  const fs::path base = testing::make_temp_dir();
  config_.base_dir = base;
  const fs::path uploads = config_.upload_dir();
  fs::create_directories(uploads);
  auto write = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0photo", 14);
  write(uploads / "0a1b2c3d.png", png);
  write(uploads / "0a1b2c3d.jpeg", "jpeg photo");
  write(uploads / "0a1b2c3d.webp", "webp photo");
  write(uploads / "0a1b2c3d.bmp", "bmp photo");
  write(uploads / "later.jpg", "removed below");
  write(uploads / "notes.txt", "not a photo");
  write(base / "outside.jpg", "outside the folder");
  fs::create_symlink(base / "outside.jpg", uploads / "away.jpg");
  fs::create_symlink(uploads / "0a1b2c3d.png", uploads / "inside.png");
  fs::create_directory(uploads / "folder.jpg");

  auto photo_of = [&](const std::string& reference) {
    return "/reference/" + kept(scans_, reference)->id();
  };
  // Read back from the store, as after a restart.
  std::string restored;
  {
    Registry before;
    auto earlier = kept(before, "0a1b2c3d.webp");
    earlier->finish();
    earlier->ended();
    ASSERT_EQ(restore_scans(store_, scans_), 1u);
    restored = "/reference/" + earlier->id();
  }
  const std::string later = photo_of("later.jpg");

  // clang-format off
  const Case cases[] = {
      {"/reference/00000000", 404, "", ""},
      {photo_of("0a1b2c3d.png"), 200, "image/png", png},
      {photo_of("0a1b2c3d.jpeg"), 200, "image/jpeg", "jpeg photo"},
      {photo_of("0a1b2c3d.bmp"), 200, "image/bmp", "bmp photo"},
      {restored, 200, "image/webp", "webp photo"},
      {photo_of("inside.png"), 200, "image/png", png},  // a link that stays in the folder
      {later, 200, "image/jpeg", "removed below"},
      {photo_of("missing.jpg"), 404, "", ""},
      {photo_of("notes.txt"), 404, "", ""},
      {photo_of("../outside.jpg"), 404, "", ""},
      {photo_of(base.string() + "/outside.jpg"), 404, "", ""},
      {photo_of("away.jpg"), 404, "", ""},  // a link out of the folder
      {photo_of("folder.jpg"), 404, "", ""},
      {photo_of(""), 404, "", ""},
      {photo_of(".."), 404, "", ""},
  };
  // clang-format on
  testing::HttpClient client = served_.client(5);
  for (const Case& c : cases) expect_reply(client, c);
  // An upload removed since the scan ran is no longer served.
  fs::remove(uploads / "later.jpg");
  expect_reply(client, {later, 404, "", ""});
}

}  // namespace
}  // namespace quillmer
