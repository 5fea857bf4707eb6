#include "store/scan_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillmer::store {
namespace {

namespace fs = std::filesystem;

class ScanStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillmer-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "scans.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ScanRow row(const std::string& id, const std::string& started) {
    ScanRow r;
    r.id = id;
    r.started_at = started;
    r.mode = "satellite";
    r.box_json = R"({"south":48.85,"west":2.28,"north":48.87,"east":2.31})";
    r.reference = "ab12.jpg";
    r.params_json = R"({"threshold":0.55,"rate_limit":0})";
    r.phase = "coarse";
    r.counters_json = R"({"scanned":3,"total_points":9})";
    return r;
  }

  fs::path dir_, file_;
};

TEST_F(ScanStoreTest, KeepsRowsAndMatchesExactlyAcrossReopening) {
  {
    auto opened = ScanStore::open(file_);
    ASSERT_FALSE(opened.notice);
    ScanRow a = row("aaaa0001", "2026-12-15T10:00:00Z");
    opened.store->save(a);
    opened.store->save(a, {{0, R"({"lat":48.86,"score":71.0})"}});
    a.phase = "done";
    a.completed = true;
    a.ended_at = "2026-12-15T10:05:00Z";
    a.resume_json = R"({"pass":"fine","next":12})";
    opened.store->save(a, {{1, R"({"lat":48.861,"score":70})"}});
    ScanRow b = row("bbbb0002", "2026-12-15T11:00:00Z");
    b.error = "Scan interrupted";
    opened.store->save(b);
  }
  auto opened = ScanStore::open(file_);
  ASSERT_FALSE(opened.notice);
  std::vector<StoredScan> all = opened.store->load_all();
  ASSERT_EQ(all.size(), 2u);
  const StoredScan& a = all[0];
  EXPECT_EQ(a.row.id, "aaaa0001");
  EXPECT_EQ(a.row.phase, "done");
  EXPECT_TRUE(a.row.completed);
  EXPECT_EQ(a.row.ended_at, "2026-12-15T10:05:00Z");
  EXPECT_EQ(a.row.resume_json, R"({"pass":"fine","next":12})");
  EXPECT_EQ(a.row.counters_json, R"({"scanned":3,"total_points":9})");
  EXPECT_EQ(a.matches, (std::vector<std::string>{R"({"lat":48.86,"score":71.0})",
                                                 R"({"lat":48.861,"score":70})"}));
  EXPECT_EQ(all[1].row.error, "Scan interrupted");
  EXPECT_FALSE(all[1].row.ended_at);
  EXPECT_TRUE(all[1].matches.empty());

  EXPECT_TRUE(opened.store->remove("aaaa0001"));
  EXPECT_FALSE(opened.store->remove("aaaa0001"));
  all = opened.store->load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].row.id, "bbbb0002");
}

TEST_F(ScanStoreTest, UnreadableFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"not a database", std::string("this is not a database, just text\n")},
      {"header only", std::string("SQLite format 3\0", 16) + std::string(4080, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    {
      std::ofstream out(file_, std::ios::binary);
      out << c.content;
    }
    auto opened = ScanStore::open(file_);
    ASSERT_TRUE(opened.notice);
    EXPECT_NE(opened.notice->find("moved to"), std::string::npos) << *opened.notice;
    opened.store->save(row("cccc0003", "2026-12-15T12:00:00Z"));
    EXPECT_EQ(opened.store->load_all().size(), 1u);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
        ++aside;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(kept, c.content);  // the damaged file is kept as it was
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(ScanStoreTest, FailedWriteKeepsNothingOfIt) {
  auto opened = ScanStore::open(file_, 50);
  opened.store->save(row("dddd0004", "2026-12-15T12:00:00Z"), {{0, "{}"}});
  // Another connection holds the write lock past the busy time-out.
  Database other(file_.string());
  sqlite3_busy_timeout(other.handle(), 0);
  other.exec("BEGIN IMMEDIATE");
  ScanRow r = row("dddd0004", "2026-12-15T12:00:00Z");
  r.phase = "fine";
  EXPECT_THROW(opened.store->save(r, {{1, "{}"}}), SqliteError);
  other.exec("ROLLBACK");
  auto all = opened.store->load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].row.phase, "coarse");
  EXPECT_EQ(all[0].matches.size(), 1u);
  // The store is usable again once the other writer is gone.
  opened.store->save(r, {{1, "{}"}});
  EXPECT_EQ(opened.store->load_all()[0].matches.size(), 2u);
}

TEST_F(ScanStoreTest, TwoProcessesWritingTheSameFileKeepItWhole) {
  // Two stores on one file stand for two copies of the service: each has its
  // own connection, so SQLite's file locks are what keeps them apart.
  auto first = ScanStore::open(file_);
  auto second = ScanStore::open(file_);
  ASSERT_FALSE(second.notice);
  constexpr int kWrites = 200;
  auto writer = [&](ScanStore& store, const std::string& id) {
    ScanRow r = row(id, "2026-12-15T12:00:00Z");
    for (int i = 0; i < kWrites; ++i) {
      r.counters_json = "{\"scanned\":" + std::to_string(i + 1) + "}";
      store.save(r, {{i, "{\"n\":" + std::to_string(i) + "}"}});
    }
  };
  std::thread a(writer, std::ref(*first.store), "eeee0005");
  std::thread b(writer, std::ref(*second.store), "ffff0006");
  a.join();
  b.join();
  auto all = ScanStore::open(file_).store->load_all();
  ASSERT_EQ(all.size(), 2u);
  for (const StoredScan& s : all) {
    EXPECT_EQ(s.matches.size(), static_cast<std::size_t>(kWrites));
    EXPECT_EQ(s.row.counters_json, "{\"scanned\":" + std::to_string(kWrites) + "}");
  }
}

}  // namespace
}  // namespace quillmer::store
