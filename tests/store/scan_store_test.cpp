#include "store/scan_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/support/earlier_stores.h"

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
    Changes seen;
    seen.seen = {{48860000, 2290000, std::nullopt, 710}, {8297, 5637, 14, -5}};
    opened.store->save(a, seen);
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
  // What start-up reads: the rows and the number of matches, not the matches.
  std::vector<StoredScan> rows = opened.store->load_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row.counters_json, a.row.counters_json);
  EXPECT_TRUE(rows[0].matches.empty());
  EXPECT_EQ(rows[0].match_count, 2);
  EXPECT_EQ(rows[1].match_count, 0);
  EXPECT_EQ(opened.store->seen("aaaa0001", 0, 10),
            (std::vector<SeenEntry>{{48860000, 2290000, std::nullopt, 710}, {8297, 5637, 14, -5}}));
  EXPECT_EQ(opened.store->seen("aaaa0001", 1, 10), (std::vector<SeenEntry>{{8297, 5637, 14, -5}}));
  EXPECT_EQ(opened.store->seen_count("aaaa0001"), 2);
  EXPECT_EQ(opened.store->seen_count("bbbb0002"), 0);

  EXPECT_TRUE(opened.store->remove("aaaa0001"));
  EXPECT_FALSE(opened.store->remove("aaaa0001"));
  all = opened.store->load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].row.id, "bbbb0002");
  EXPECT_EQ(opened.store->seen_count("aaaa0001"), 0);
}

TEST_F(ScanStoreTest, KeepsEachMatchsPictureAndDetailBesideIt) {
  auto opened = ScanStore::open(file_);
  // Bytes of every value, NUL included, come back as they went in.
  std::string picture("\xff\xd8\x00jpeg\x00\xff\xd9", 10);
  opened.store->save(row("aaaa0001", "2026-12-15T10:00:00Z"),
                     {{0, R"({"lat":1})", picture, R"({"correspondences":[[0.1,0.2,0.3,0.4]]})"},
                      {1, R"({"lat":2})"}});
  auto first = opened.store->match_extras("aaaa0001", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->picture, picture);
  EXPECT_EQ(first->detail, R"({"correspondences":[[0.1,0.2,0.3,0.4]]})");
  auto second = opened.store->match_extras("aaaa0001", 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->picture);
  EXPECT_FALSE(second->detail);
  EXPECT_FALSE(opened.store->match_extras("aaaa0001", 2));
  EXPECT_FALSE(opened.store->match_extras("bbbb0002", 0));
  EXPECT_EQ(opened.store->load_all()[0].matches,
            (std::vector<std::string>{R"({"lat":1})", R"({"lat":2})"}));
}

// A file of the first schema, as the previous release wrote it, is brought
// up to date where it lies: its scans and matches stay, the matches gain
// room for pictures.
TEST_F(ScanStoreTest, FirstSchemaFileIsMigratedInPlace) {
  {
    Database old(file_.string());
    old.exec(R"sql(
      PRAGMA journal_mode=WAL;
      CREATE TABLE scans(id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT,
        mode TEXT NOT NULL, box TEXT NOT NULL, reference TEXT NOT NULL, params TEXT NOT NULL,
        phase TEXT NOT NULL, counters TEXT NOT NULL, completed INTEGER NOT NULL, error TEXT,
        resume TEXT);
      CREATE TABLE matches(scan_id TEXT NOT NULL, n INTEGER NOT NULL, result TEXT NOT NULL,
        PRIMARY KEY(scan_id, n)) WITHOUT ROWID;
      INSERT INTO scans VALUES('0ld5ca17', '2026-12-01T08:00:00Z', '2026-12-01T08:10:00Z',
        'satellite', '{"south":1}', 'old.jpg', '{}', 'done', '{"scanned":9}', 1, NULL, NULL);
      INSERT INTO matches VALUES('0ld5ca17', 0, '{"lat":48.86,"score":71.0}');
      PRAGMA user_version=1;
    )sql");
  }
  auto opened = ScanStore::open(file_);
  EXPECT_FALSE(opened.notice);  // nothing moved aside
  auto all = opened.store->load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].row.id, "0ld5ca17");
  EXPECT_EQ(all[0].row.phase, "done");
  EXPECT_EQ(all[0].row.state, std::nullopt);  // an earlier release kept none
  EXPECT_EQ(all[0].matches, (std::vector<std::string>{R"({"lat":48.86,"score":71.0})"}));
  auto old_match = opened.store->match_extras("0ld5ca17", 0);
  ASSERT_TRUE(old_match);
  EXPECT_FALSE(old_match->picture);

  opened.store->save(all[0].row, {{1, R"({"lat":48.87})", "jpeg", std::nullopt}});
  EXPECT_EQ(opened.store->match_extras("0ld5ca17", 1)->picture, "jpeg");
  opened.store.reset();

  {
    Database check(file_.string());
    Statement version(check, "PRAGMA user_version");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.integer(0), 4);
    Statement columns(check, "SELECT name FROM pragma_table_info('matches') ORDER BY cid");
    std::vector<std::string> names;
    while (columns.step()) names.push_back(columns.text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"scan_id", "n", "result"}));
  }
  // Opening it again changes nothing more.
  auto again = ScanStore::open(file_);
  EXPECT_FALSE(again.notice);
  EXPECT_EQ(again.store->load_all()[0].matches.size(), 2u);
}

// A file of the third schema keeps each match's picture inline. Brought up
// to date, every match and every picture and detail reads back as before;
// the scan carries on from a checkpoint, adding matches of its own, and is
// removed with everything it had.
TEST_F(ScanStoreTest, ThirdSchemaFileKeepsEveryMatchAndPicture) {
  const std::string jpeg("\xff\xd8\x00old\xff\xd9", 8);
  const std::string detail = R"({"correspondences":[[0.1,0.2,0.3,0.4]]})";
  {
    Database old(file_.string());
    old.exec("PRAGMA journal_mode=WAL;" + std::string(testing::kThirdLayoutTables) + R"sql(
      CREATE TABLE notes(scan_id TEXT NOT NULL, n INTEGER NOT NULL, note TEXT NOT NULL,
        PRIMARY KEY(scan_id, n)) WITHOUT ROWID;
      INSERT INTO scans VALUES('0ld5ca13', '2026-12-01T08:00:00Z', NULL, 'satellite',
        '{"south":1}', 'old.jpg', '{}', 'fine', '{"scanned":9}', 0, NULL, NULL, 0, 'running');
      INSERT INTO scans VALUES('0ld5ca14', '2026-12-01T09:00:00Z', '2026-12-01T09:10:00Z',
        'satellite', '{"south":2}', 'old.jpg', '{}', 'done', '{"scanned":4}', 1, NULL, NULL, 0,
        'done');
      PRAGMA user_version=3;
    )sql");
    Statement add(old, "INSERT INTO matches VALUES(?1, ?2, ?3, ?4, ?5)");
    for (int n = 0; n < 40; ++n) {
      add.bind(1, "0ld5ca13").bind(2, std::int64_t{n}).bind(3, "{\"n\":" + std::to_string(n) + "}");
      // Pictures large enough to run over several pages, as real ones do.
      add.bind_blob(4, jpeg + std::string(9000 + n, static_cast<char>(n)));
      if (n % 2 == 0) add.bind_optional(5, detail);
      add.run();
    }
    add.bind(1, "0ld5ca14").bind(2, std::int64_t{0}).bind(3, "{}").run();  // no picture
  }
  auto opened = ScanStore::open(file_);
  EXPECT_FALSE(opened.notice);
  ScanStore& store = *opened.store;
  std::vector<StoredScan> rows = store.load_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].match_count, 40);
  EXPECT_EQ(rows[1].match_count, 1);
  bool earlier = false;
  const std::vector<std::string> texts = store.matches("0ld5ca13", &earlier);
  ASSERT_EQ(texts.size(), 40u);
  EXPECT_TRUE(earlier);  // kept by an earlier release, maybe in another form
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(texts[n], "{\"n\":" + std::to_string(n) + "}");
    auto extras = store.match_extras("0ld5ca13", n);
    ASSERT_TRUE(extras);
    EXPECT_EQ(extras->picture, jpeg + std::string(9000 + n, static_cast<char>(n)));
    EXPECT_EQ(extras->detail, n % 2 == 0 ? std::optional<std::string>(detail) : std::nullopt);
  }
  auto bare = store.match_extras("0ld5ca14", 0);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->picture);
  EXPECT_FALSE(store.match_extras("0ld5ca13", 40));

  // Back to its checkpoint at 30, then on with new matches of its own.
  Changes rewind;
  rewind.keep_matches = 30;
  rewind.matches.emplace_back(30, R"({"n":"new"})", "new jpeg");
  store.save(rows[0].row, rewind);
  EXPECT_EQ(store.matches("0ld5ca13").size(), 31u);
  EXPECT_EQ(store.match_extras("0ld5ca13", 29)->picture,
            jpeg + std::string(9029, static_cast<char>(29)));
  EXPECT_EQ(store.match_extras("0ld5ca13", 30)->picture, "new jpeg");
  EXPECT_FALSE(store.match_extras("0ld5ca13", 30)->detail);
  EXPECT_FALSE(store.match_extras("0ld5ca13", 31));
  // Written anew, its texts are taken as they are from then on.
  store.renew_matches("0ld5ca13", {{0, R"({"n":"0"})"}});
  EXPECT_EQ(store.matches("0ld5ca13", &earlier).front(), R"({"n":"0"})");
  EXPECT_FALSE(earlier);
  ScanRow fresh = row("f7e5ca15", "2026-12-02T08:00:00Z");
  store.save(fresh, {{0, R"({"n":0})", "its jpeg"}});
  EXPECT_EQ(store.matches("f7e5ca15", &earlier).size(), 1u);
  EXPECT_FALSE(earlier);
  EXPECT_EQ(store.match_extras("f7e5ca15", 0)->picture, "its jpeg");
  opened.store.reset();

  // Opening it again changes nothing more; removing the scan removes all of it.
  auto again = ScanStore::open(file_);
  EXPECT_FALSE(again.notice);
  EXPECT_EQ(again.store->matches("0ld5ca13").size(), 31u);
  EXPECT_EQ(again.store->match_extras("0ld5ca13", 3)->detail, std::nullopt);
  EXPECT_EQ(again.store->match_extras("0ld5ca13", 4)->detail, detail);
  EXPECT_TRUE(again.store->remove("0ld5ca13"));
  EXPECT_FALSE(again.store->match_extras("0ld5ca13", 0));
  EXPECT_TRUE(again.store->match_extras("0ld5ca14", 0));
  again.store.reset();
  Database check(file_.string());
  Statement left(check, "SELECT count(*) FROM earlier_matches");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.integer(0), 1);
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

// A file the store merely cannot open or write is left where it is, exactly
// as it was: only damage moves a file aside. Tests run as root, for whom file
// modes stop nothing, so a read-only mount and a full file system stand for
// them (skipped where this machine will not mount).
TEST_F(ScanStoreTest, AFileThatCannotBeOpenedIsLeftAsItIs) {
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  struct Case {
    const char* name;
    // Makes `dir` hold a scans.db that cannot be opened; false: not possible here.
    std::function<bool(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> undo;
  };
  const fs::path mnt = dir_ / "mnt";
  auto kept_file = [this](const fs::path& at) {
    auto opened = ScanStore::open(at / "scans.db");
    opened.store->save(row("eeee0005", "2026-12-15T12:00:00Z"), {{0, "{}"}});
  };
  const std::vector<Case> cases = {
      {"the path is a directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "scans.db" / "inside");
         return true;
       },
       [](const fs::path&) {}},
      {"a read-only mount",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         kept_file(dir);
         return run("mount --bind '" + dir.string() + "' '" + dir.string() +
                    "' 2>/dev/null && mount -o remount,bind,ro '" + dir.string() + "' 2>/dev/null");
       },
       [&](const fs::path& dir) { run("umount '" + dir.string() + "' 2>/dev/null"); }},
      {"a full file system",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         if (!run("mount -t tmpfs -o size=512k tmpfs '" + dir.string() + "' 2>/dev/null"))
           return false;
         kept_file(dir);
         for (const char* suffix : {"-wal", "-shm"})
           fs::remove(dir / (std::string("scans.db") + suffix));
         run("dd if=/dev/zero of='" + (dir / "filler").string() + "' bs=4k 2>/dev/null");
         return true;
       },
       [&](const fs::path& dir) { run("umount '" + dir.string() + "' 2>/dev/null"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mnt);
    if (!c.make(mnt)) {
      std::cout << "[ skipped  ] " << c.name << ": this machine will not mount\n";
      c.undo(mnt);
      continue;
    }
    const fs::path file = mnt / "scans.db";
    const bool is_file = fs::is_regular_file(file);
    const std::string before = is_file ? bytes_of(file) : "";
    EXPECT_THROW(ScanStore::open(file), SqliteError);
    EXPECT_EQ(fs::is_regular_file(file), is_file);
    if (is_file)
      EXPECT_EQ(bytes_of(file), before);
    else
      EXPECT_TRUE(fs::is_directory(file / "inside"));
    for (const auto& entry : fs::directory_iterator(mnt))
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
          << entry.path();
    c.undo(mnt);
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

// A copy of the files taken while a store writes stands for a process
// stopped by a crash or a power cut: the log it left is replayed, every
// committed save is there, and the file is whole.
TEST_F(ScanStoreTest, FileLeftByAnUncleanStopOpensWithEverySave) {
  const fs::path crashed = dir_ / "crashed";
  fs::create_directories(crashed);
  {
    auto opened = ScanStore::open(file_);
    EXPECT_FALSE(opened.unclean);
    ScanRow r = row("abab0001", "2026-12-15T12:00:00Z");
    for (int i = 0; i < 3; ++i) opened.store->save(r, {{i, "{\"n\":" + std::to_string(i) + "}"}});
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = file_.string() + suffix;
      ASSERT_TRUE(fs::exists(from)) << from;
      fs::copy_file(from, crashed / ("scans.db" + std::string(suffix)));
    }
  }
  auto opened = ScanStore::open(crashed / "scans.db");
  EXPECT_TRUE(opened.unclean);
  EXPECT_FALSE(opened.notice);
  auto all = opened.store->load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].matches, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(ScanStore::check(crashed / "scans.db"), std::nullopt);
  opened.store.reset();
  // Closed cleanly this time.
  EXPECT_FALSE(ScanStore::open(crashed / "scans.db").unclean);
}

// Opening reads no more than the file's head, so damage deep inside is left
// to the whole-file check, which notes it; the next opening moves the file aside.
TEST_F(ScanStoreTest, DamageFoundByTheCheckMovesTheFileAsideAtTheNextOpening) {
  {
    auto opened = ScanStore::open(file_);
    ScanRow r = row("cdcd0002", "2026-12-15T12:00:00Z");
    for (int i = 0; i < 60; ++i)
      opened.store->save(r, {{i, "{}", std::string(3000, static_cast<char>('a' + i % 26))}});
  }
  EXPECT_EQ(ScanStore::check(file_), std::nullopt);
  // A stopped check says nothing, whatever the file.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ScanStore::check(file_, stopped.get_token()), std::nullopt);

  const auto size = fs::file_size(file_);
  ASSERT_GT(size, 40u * 4096);
  {
    std::fstream f(file_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    f << std::string(4096, '\xab');
  }
  {
    auto opened = ScanStore::open(file_);
    EXPECT_FALSE(opened.notice);
    EXPECT_EQ(opened.store->match_extras("cdcd0002", 0)->picture, std::string(3000, 'a'));
    auto found = ScanStore::check(file_);
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::exists(file_.string() + "-damage"));
  }
  auto opened = ScanStore::open(file_);
  ASSERT_TRUE(opened.notice);
  EXPECT_NE(opened.notice->find("moved to"), std::string::npos) << *opened.notice;
  EXPECT_TRUE(opened.store->load_all().empty());
  EXPECT_FALSE(fs::exists(file_.string() + "-damage"));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_))
    aside += entry.path().filename().string().starts_with("scans.db.damaged-") ? 1 : 0;
  EXPECT_EQ(aside, 1);
}

TEST_F(ScanStoreTest, RemovedScanGivesItsSpaceBack) {
  std::uintmax_t full = 0;
  {
    auto opened = ScanStore::open(file_);
    opened.store->save(row("efef0003", "2026-12-15T12:00:00Z"));
    ScanRow big = row("efef0004", "2026-12-15T12:00:01Z");
    for (int i = 0; i < 200; ++i) opened.store->save(big, {{i, "{}", std::string(10000, 'p')}});
  }
  full = fs::file_size(file_);
  ASSERT_GT(full, 2'000'000u);
  {
    auto opened = ScanStore::open(file_);
    EXPECT_TRUE(opened.store->remove("efef0004"));
    EXPECT_EQ(opened.store->load_all().size(), 1u);
  }
  EXPECT_LT(fs::file_size(file_), full / 10);
}

}  // namespace
}  // namespace quillmer::store
