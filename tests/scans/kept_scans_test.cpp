// Scan records kept in the scan store: what a restart reads back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/number.h"
#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/support/earlier_stores.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using C = ScanSink::Counter;

// Only lat and heading vary, so a test can tell its matches apart by them and build the same match
// again to compare as JSON text. The scores mix a real and an integer, so both kinds of Number go
// through the store.
MatchResult match(double lat, std::int64_t heading) {
  MatchResult r;
  r.lat = Number::real(lat);
  r.lng = Number::real(2.29);
  r.score = Number::real(71.5);
  r.heading = Number::integer(heading);
  r.scores = {{"phash", Number::real(80.0)}, {"ssim", Number::integer(65)}};
  r.phase = "coarse";
  r.sv_url = "https://example.test/view?a=1,2";
  return r;
}

class KeptScansTest : public ::testing::Test {
 protected:
  // Each test has a database file of its own. Nothing creates the file here: the first open() or
  // Database on the path does.
  void SetUp() override { file_ = fs::path(testing::make_temp_dir()) / "scans.db"; }

  // Each call opens the same file through a new store object, so a test can write through one and
  // read through another, as a restarted process would. busy_ms is how long a write may wait for a
  // lock; a notice on opening fails the test.
  std::shared_ptr<store::ScanStore> open(int busy_ms = 5000) {
    auto opened = store::ScanStore::open(file_, busy_ms);
    EXPECT_FALSE(opened.notice);
    return std::move(opened.store);
  }

  // A record as the scan route starts one, kept in the store.
  std::shared_ptr<ScanRecord> start(Registry& scans, const std::shared_ptr<store::ScanStore>& s) {
    auto record = scans.new_scan(
        "google", ScanOrigin{"2026-12-15T10:00:00Z", R"({"south":48.85,"west":2.28})",
                             "ab12cd34.jpg", R"({"filename":"ab12cd34.jpg","mode":"google"})"});
    record->keep_in(s);
    return record;
  }

  // Stands in for a restart: an empty registry is filled from a newly opened store, so the result
  // rests on the file and not on the first record's memory. The registry ends with this call and
  // the returned pointer keeps the record alive. An unknown id gives null, hence the ASSERT_TRUE
  // in the callers.
  std::shared_ptr<ScanRecord> read_back(const std::string& id) {
    Registry restored;
    EXPECT_GE(restore_scans(open(), restored), 1u);
    return restored.find(id);
  }

  fs::path file_;
};

TEST_F(KeptScansTest, FinishedAndCancelledScansComeBackExactlyAsTheyEnded) {
  struct Case {
    const char* name;
    bool cancel, finish;
  };
  // The third case sets both flags: cancel() comes first and finish() still completes the scan, so
  // it must read back as finished and cancelled at once.
  for (const Case& c : {Case{"finished", false, true}, Case{"cancelled", true, false},
                        Case{"cancelled in the fine pass, which ends it done", true, true}}) {
    SCOPED_TRACE(c.name);
    Registry scans;
    auto record = start(scans, open());
    record->set_phase("coarse");
    record->set(C::total_points, 9);
    // Nine quick bumps may not all be stored one by one, so the comparison below also shows that
    // the last counts had reached the file once the scan ended.
    for (int i = 0; i < 9; ++i) record->bump(C::scanned);
    record->append_result(match(48.8601, 90));
    record->append_result(match(48.8602, 180));
    if (c.cancel) record->cancel();
    if (c.finish) {
      record->set_notice("1 view had no coverage");
      record->finish();
    }
    // Called in each case, also when finish() was not, and before read_back(), which must find the
    // scan closed rather than interrupted.
    record->ended();

    auto back = read_back(record->id());
    ASSERT_TRUE(back);
    // Comparing the whole status text catches a lost phase, counter, notice or match without
    // naming each one.
    EXPECT_EQ(status_text(back->snapshot()), status_text(record->snapshot()));
    EXPECT_FALSE(back->running());
    EXPECT_EQ(back->is_cancelled(), c.cancel);
    EXPECT_EQ(back->origin().reference, "ab12cd34.jpg");
    EXPECT_EQ(back->origin().started_at, "2026-12-15T10:00:00Z");
  }
}

// A scan kept by a release of the earlier store layout, whose texts are not
// in the status reply's form, reads back in that form, and is kept so: the
// next start reads the texts as they are.
TEST_F(KeptScansTest, AnEarlierReleasesMatchesAreWrittenAgainOnce) {
  {
    // The old layout is made by hand, with user_version 3 to mark it. The enclosing block closes
    // this connection before the store opens the file and converts it.
    store::Database old(file_.string());
    old.exec(std::string(testing::kThirdLayoutTables) + R"sql(
      INSERT INTO scans VALUES('0ld5ca13', '2026-12-01T08:00:00Z', '2026-12-01T08:10:00Z',
        'satellite', '{}', 'old.jpg', '{}', 'done', '{"scanned":2}', 1, NULL, NULL, 0, 'done');
      INSERT INTO matches VALUES('0ld5ca13', 0,
        '{ "scores": {"phash": 80.5}, "score": 71.5, "lng": 2.29, "lat": 48.86, "phase": "café" }', x'ffd8', NULL);
      INSERT INTO matches VALUES('0ld5ca13', 1,
        '{"lat":48.87,"lng":2.3,"phase":"fine","score":70,"scores":{}}', NULL, NULL);
      PRAGMA user_version=3;
    )sql");
  }
  const std::string first =
      R"({"lat":48.86,"lng":2.29,"phase":"caf\u00e9","score":71.5,"scores":{"phash":80.5}})";
  const std::string second = R"({"lat":48.87,"lng":2.3,"phase":"fine","score":70,"scores":{}})";
  const std::string results = "[" + first + "," + second + "]";
  auto texts = [](const ScanSnapshot& s) {
    std::string out = "[";
    s.results.join_to(out);
    return out + "]";
  };
  auto back = read_back("0ld5ca13");
  ASSERT_TRUE(back);
  EXPECT_EQ(texts(back->snapshot()), results);
  // Starts as true so that the check for false passes only if matches() has set it.
  bool earlier = true;
  // Reads the rows straight from the store: the first read_back() must have written the new texts
  // to the file, not just converted them in memory.
  EXPECT_EQ(open()->matches("0ld5ca13", &earlier), (std::vector<std::string>{first, second}));
  EXPECT_FALSE(earlier);
  EXPECT_EQ(texts(read_back("0ld5ca13")->snapshot()), results);
  // The picture sits in the same row as the rewritten text, and its two bytes must survive the
  // rewrite.
  EXPECT_EQ(open()->match_extras("0ld5ca13", 0)->picture, "\xff\xd8");
}

TEST_F(KeptScansTest, ScanRunningWhenTheProcessStoppedComesBackInterrupted) {
  Registry scans;
  auto record = start(scans, open());
  record->set_phase("fine");
  record->set(C::total_points, 4);
  record->bump(C::scanned);                // within the second: may lag
  record->append_result(match(48.86, 0));  // saves the counters with the match
  EXPECT_TRUE(record->running());

  // The record is neither finished nor ended, so the file holds what a killed process would leave.
  auto back = read_back(record->id());
  ASSERT_TRUE(back);
  ScanSnapshot s = back->snapshot();
  EXPECT_EQ(s.phase, "fine");
  EXPECT_FALSE(s.completed);
  // An interrupted scan keeps the phase it was in and gains only the message. A scan whose write
  // failed differs: its phase becomes "error".
  EXPECT_EQ(s.error, kInterruptedMessage);
  EXPECT_EQ(s.counter(C::total_points), 4);
  EXPECT_EQ(s.counter(C::scanned), 1);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(json_text(to_json(*s.results.matches().at(0))), json_text(to_json(match(48.86, 0))));
  EXPECT_FALSE(back->running());
}

TEST_F(KeptScansTest, ResumeGoesBackToTheLastCheckpoint) {
  SeenCandidate tile, point;
  tile.tile = SeenCandidate::Tile{14, 8300, 5636};
  tile.score = 0.7154;
  point.lat = -33.8567844;
  point.lng = 151.2152967;
  point.score = 0.42;
  // Stored entries hold whole numbers: x, y, zoom and thousandths of the score for a tile, so
  // 0.7154 becomes 715. A point holds millionths of a degree and no zoom: 151.2152967 becomes
  // 151215297, rounded to the nearest and not cut off.
  const std::vector<store::SeenEntry> whole_list = {{8300, 5636, 14, 715},
                                                    {-33856784, 151215297, std::nullopt, 420}};

  Registry scans;
  auto store = open();
  auto record = start(scans, store);
  record->set_phase("coarse");
  record->set(C::total_points, 3);
  record->checkpoint("coarse", 0);
  record->set(C::scanned, 1);
  record->remember({{"hit", {1, 2}}});
  record->append_result(match(48.86, 0));
  record->see(tile);
  // Candidate 0 is done and 1 comes next. All that was written up to here must survive a resume: a
  // scanned count of 1, one note, one match and one seen entry.
  record->checkpoint("coarse", 1);
  record->set(C::scanned, 2);
  record->remember({{"hit", {3, 4}}});      // lost with the candidate in flight
  record->append_result(match(48.87, 90));  // likewise
  record->see(point);                       // likewise
  EXPECT_FALSE(record->resume(store)) << "a running scan is not resumed";

  auto back = read_back(record->id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshot().results.size(), 2u) << "every match found is shown until resumed";
  // Resuming drops what was written after the checkpoint, from the record and from the store
  // alike, so scoring candidate 1 again cannot leave duplicates.
  ASSERT_TRUE(back->resume(store));
  EXPECT_TRUE(back->running());
  EXPECT_FALSE(back->resume(store)) << "resumed once only";

  ScanSnapshot s = back->snapshot();
  EXPECT_EQ(s.phase, "coarse");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.counter(C::scanned), 1);
  EXPECT_EQ(s.counter(C::total_points), 3);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(json_text(to_json(*s.results.matches().at(0))), json_text(to_json(match(48.86, 0))));
  const ResumePoint* from = back->resume_point();
  ASSERT_TRUE(from);
  EXPECT_EQ(from->pass, "coarse");
  EXPECT_EQ(from->next, 1);
  EXPECT_EQ(from->notes, std::vector<nlohmann::json>({{{"hit", {1, 2}}}}));
  EXPECT_EQ(store->load_all().at(0).matches.size(), 1u) << "the dropped match left the store";
  // Only the tile is left; the point was seen after the checkpoint and went with the second match.
  EXPECT_EQ(store->seen(record->id(), 0, 10),
            std::vector<store::SeenEntry>(whole_list.begin(), whole_list.begin() + 1));

  // Carried on, it scores the candidate again: the list is the one an
  // uninterrupted run writes, whole once the scan has ended.
  back->see(point);
  back->finish();
  back->ended();
  EXPECT_EQ(store->seen(record->id(), 0, 10), whole_list);
  EXPECT_EQ(store->seen_count(record->id()), 2);

  // Once ended, the scan is not resumed again and its notes are gone.
  auto again = read_back(record->id());
  EXPECT_FALSE(again->resume(store));
  EXPECT_TRUE(store->notes(record->id(), 10).empty());
}

TEST_F(KeptScansTest, ScanStoppedBeforeItsFirstCandidateResumesFromTheStart) {
  Registry scans;
  auto store = open();
  auto record = start(scans, store);
  record->set_phase("searching");
  record->set(C::total_points, 7);
  record->remember({{"images", nlohmann::json::array()}});  // never reached a checkpoint
  record->append_result(match(48.86, 0));

  auto back = read_back(record->id());
  // With no checkpoint to go back to, the whole attempt is dropped: total_points falls from 7 to
  // 0, and the match and the note go too.
  ASSERT_TRUE(back->resume(store));
  ScanSnapshot s = back->snapshot();
  EXPECT_EQ(s.phase, "starting");
  EXPECT_EQ(s.counter(C::total_points), 0);
  EXPECT_TRUE(s.results.empty());
  EXPECT_EQ(back->resume_point()->pass, "");
  EXPECT_TRUE(back->resume_point()->notes.empty());
}

TEST_F(KeptScansTest, FailedWriteEndsTheScanInErrorAndKeepsWhatWasShown) {
  Registry scans;
  // A busy time of 0 makes a save fail at once on a locked database instead of waiting for the
  // lock.
  auto record = start(scans, open(0));
  record->set_phase("coarse");
  record->append_result(match(48.86, 0));
  // Another writer holds the database: the next save fails at once.
  store::Database other(file_.string());
  // BEGIN IMMEDIATE takes SQLite's write lock without writing anything, so the record's next save
  // is refused.
  other.exec("BEGIN IMMEDIATE");
  record->append_result(match(48.87, 90));
  record->finish();  // the engine goes on for a moment; nothing changes
  // The lock must go before read_back(), which opens the store on the same file.
  other.exec("ROLLBACK");

  ScanSnapshot s = record->snapshot();
  EXPECT_EQ(s.phase, "error");
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("could not be saved"), std::string::npos) << *s.error;
  EXPECT_FALSE(s.completed);
  // The match that could not be saved still shows in memory, so the live scan has two while the
  // file has one.
  EXPECT_EQ(s.results.size(), 2u);
  // The failed write also raises the cancel flag, though nothing here called cancel().
  EXPECT_TRUE(record->is_cancelled());

  auto back = read_back(record->id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshot().results.size(), 1u);  // only what reached the disk
}

// Pictures live in the store only; a scan read back and carried on appends
// its own at the index of their match.
TEST_F(KeptScansTest, PicturesOfAScanCarriedOnFollowItsStoredMatches) {
  Registry scans;
  auto record = start(scans, open());
  record->append_result(match(48.86, 0), MatchPicture{"first", std::nullopt});
  auto back = read_back(record->id());
  ASSERT_TRUE(back);
  back->keep_in(open());
  // The restored record already holds match 0, so this one must be stored as 1; counting from 0
  // again would collide with "first".
  back->append_result(match(48.87, 90), MatchPicture{"second", std::nullopt});
  auto store = open();
  EXPECT_EQ(store->match_extras(record->id(), 0)->picture, "first");
  EXPECT_EQ(store->match_extras(record->id(), 1)->picture, "second");
}

// GET /scans and DELETE /scans/<sid> over a real socket.
class ScanListRoutesTest : public KeptScansTest {
 protected:
  // The base SetUp comes first because open() needs file_. The store is set and the routes are
  // added before serving starts.
  void SetUp() override {
    KeptScansTest::SetUp();
    store_ = open();
    config_.store = store_;
    // A test may still change config_ after this: the resume test sets base_dir and run later and
    // relies on the routes seeing them.
    add_scan_routes(served_.app(), config_, scans_);
    ASSERT_TRUE(served_.serve());
  }

  // Uses a new client for each call; a method other than "DELETE" is sent as GET.
  testing::Result call(const std::string& method, const std::string& path) {
    testing::HttpClient c = served_.client(5);
    if (method == "DELETE") return c.Delete(path);
    return c.Get(path);
  }

  std::shared_ptr<store::ScanStore> store_;
  ServiceConfig config_;
  Registry scans_;
  // Declared last and so destroyed first, while the registry, config and store that its routes use
  // still exist.
  testing::ServedApp served_;
};

TEST_F(ScanListRoutesTest, ListsNewestFirstAndDeletesOnlyWhatIsNotRunning) {
  auto older = scans_.new_scan(
      "satellite", ScanOrigin{"2026-12-14T09:00:00Z", R"({"south":1,"west":2,"north":3,"east":4})",
                              "a.jpg", "{}"});
  older->keep_in(store_);
  older->append_result(match(2.0, 0));
  older->finish();
  older->ended();
  // Starts a day after the older scan, so it must be listed first. It is never ended, so its
  // deletion must be refused.
  auto running = start(scans_, store_);

  auto list = call("GET", "/scans");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  auto body = nlohmann::json::parse(list->body);
  ASSERT_EQ(body["scans"].size(), 2u);
  EXPECT_EQ(body["scans"][0]["id"], running->id());
  EXPECT_EQ(body["scans"][0]["running"], true);
  EXPECT_EQ(body["scans"][1]["id"], older->id());
  EXPECT_EQ(body["scans"][1]["matches"], 1);
  EXPECT_EQ(body["scans"][1]["completed"], true);
  EXPECT_EQ(body["scans"][1]["cancelled"], false);
  // The bounds were given as JSON text but must come back as an object, not as a quoted string.
  EXPECT_EQ(body["scans"][1]["bounds"]["east"], 4);
  EXPECT_EQ(body["scans"][1]["reference"], "a.jpg");

  struct Case {
    std::string id;
    int status;
  };
  // The order matters: the older scan is deleted with 200, and the same request again finds
  // nothing and gives 404.
  for (const Case& c : std::vector<Case>{
           {"00000000", 404}, {running->id(), 409}, {older->id(), 200}, {older->id(), 404}}) {
    SCOPED_TRACE(c.id);
    auto res = call("DELETE", "/scans/" + c.id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  EXPECT_FALSE(scans_.find(older->id()));
  EXPECT_TRUE(scans_.find(running->id()));
  // A deletion must reach the store as well as the registry, or the scan would return at the next
  // start.
  auto stored = store_->load_all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].row.id, running->id());
}

// POST /resume/<sid>: each refusal, then a resume that runs.
TEST_F(ScanListRoutesTest, ResumeRefusesWhatCannotBeCarriedOn) {
  const fs::path base = testing::make_temp_dir();
  fs::create_directories(base / "uploads");
  fs::copy_file(std::string(QUILLMER_TEST_DATA_DIR) + "/photos/reference.jpg",
                base / "uploads" / "ab12cd34.jpg");
  config_.base_dir = base;
  static std::atomic<int> runs{0};
  // Takes the place of the engine: it counts the run and finishes at once, with no provider asked.
  // The counter is static, so the lambda can use it without a capture.
  config_.run = [](ScanSink& record, const PreparedReference&, std::string_view,
                   const SearchBounds&, const ScanParams&, const SweepParams&, const EngineEnv&) {
    ++runs;
    record.finish();
  };
  const std::string request =
      R"({"filename":"ab12cd34.jpg","mode":"google","bounds":{"south":48.85,"west":2.28,"north":48.86,"east":2.29}})";

  // Scans of an earlier run of the service: two interrupted, one finished,
  // one whose photo is gone.
  std::vector<std::string> ids;
  {
    // A registry of its own plays the earlier process; the scans reach scans_ only through the
    // store.
    Registry earlier;
    for (const char* photo : {"ab12cd34.jpg", "ab12cd34.jpg", "ab12cd34.jpg", "gone.jpg"}) {
      nlohmann::json kept = nlohmann::json::parse(request);
      kept["filename"] = photo;
      auto r = earlier.new_scan("google",
                                ScanOrigin{"2026-12-15T10:00:00Z", "{}", photo, json_text(kept)});
      r->keep_in(store_);
      r->checkpoint("coarse", 0);
      ids.push_back(r->id());
    }
    earlier.find(ids[2])->finish();
    earlier.find(ids[2])->ended();
  }
  // Restoring comes before the running scan is started, so exactly four are read and that one is
  // not taken for an interrupted scan.
  ASSERT_EQ(restore_scans(store_, scans_), 4u);
  auto running = start(scans_, store_);

  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  // The refusals for ids[0] come before its 200, which also shows that a refused request leaves
  // the scan resumable. An empty error means that only the status is checked.
  const std::vector<Case> cases = {
      {"00000000", "{}", 404, "Not found"},
      {running->id(), R"({"api_key":"k"})", 409, "The scan is running"},
      {ids[2], R"({"api_key":"k"})", 409,
       "The scan has ended; only an interrupted scan or one its provider stopped can be "
       "resumed"},
      {ids[0], "[]", 400, "Bad request body"},
      {ids[0], "not json", 400, ""},
      {ids[0], R"({"api_key":5})", 400, "Bad parameter: api_key"},
      {ids[0], "{}", 400, "Missing api_key"},
      {ids[0], R"({"api_key":""})", 400, "Missing api_key"},
      {ids[3], R"({"api_key":"k"})", 409,
       "The scan's photo is no longer kept; it cannot be resumed"},
      {ids[0], R"({"api_key":"k"})", 200, ""},
      {ids[0], R"({"api_key":"k"})", 409, ""},  // resumed already: running or ended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    auto res = served_.client(5).Post("/resume/" + c.id, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // With exceptions turned off, a reply that is not JSON gives a discarded value instead of
    // throwing here.
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(body["scan_id"], c.id);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // The one resume ran to the end; the refused scans are as they were.
  for (int i = 0; i < 200 && !scans_.find(ids[0])->snapshot().completed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The engine runs apart from the request, so the loop above polls for up to 200 × 10 ms, about
  // two seconds, before this check.
  EXPECT_TRUE(scans_.find(ids[0])->snapshot().completed);
  // One run in all: neither the refusals nor the second resume of ids[0] may start the engine.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(scans_.find(ids[1])->interrupted());
  EXPECT_TRUE(scans_.find(ids[3])->interrupted());
}

}  // namespace
}  // namespace quillmer
