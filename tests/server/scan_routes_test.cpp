/*
 * Exercises the scan, status, cancel and listing routes over a real connection, with small test
 * engines in place of real searches. A posted scan passes through the route and the registry to
 * test_run, which picks an engine by mode; the engine notes what it was given in a global list and
 * ends the record or throws. Tests wait for the list to grow, then watch the record until it ends
 * and read it back through the status route. The list is shared between threads, so a mutex guards
 * it, and it is emptied before each fixture test. Other tests skip the engines and put records
 * into the registry themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/modes.h"
#include "engines/providers.h"
#include "platform/http_server.h"
#include "scans/pass_runner.h"
#include "scans/registry.h"
#include "server/service.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the test engines saw, one entry per run.
struct Call {
  std::string engine;
  // The settings are kept as JSON text and the bounds as south, west, north and east in their own
  // spelling, so that tests can compare them with literals exactly.
  std::string params;
  std::string bounds;
  int width = 0, height = 0;
};

// Guards g_calls. The engines are free functions with no way to reach the fixture, so what they
// saw has to be global.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Call> g_calls;

void record_call(const char* engine, const PreparedReference& ref, const SearchBounds& b,
                 const ScanParams& p, const SweepParams& sweep) {
  std::lock_guard lock(g_mu);
  // The numbers are turned back into text rather than doubles so that the spelling shows: 116.0
  // must not come out as 116.
  g_calls.push_back({engine, json_text(to_json(p, sweep)),
                     number_text(b.south) + " " + number_text(b.west) + " " + number_text(b.north) +
                         " " + number_text(b.east),
                     ref.width(), ref.height()});
  g_cv.notify_all();
}

// Records the call before finishing, so once a scan is seen as done its entry is already in the
// list.
void fallback_engine(ScanSink& rec, const PreparedReference& ref, const SearchBounds& b,
                     const ScanParams& p, const SweepParams& sweep, const EngineEnv&) {
  record_call("fallback", ref, b, p, sweep);
  rec.finish();
}
// Does the same as the fallback engine under another name, which is how a test tells which way a
// mode was sent.
void other_engine(ScanSink& rec, const PreparedReference& ref, const SearchBounds& b,
                  const ScanParams& p, const SweepParams& sweep, const EngineEnv&) {
  record_call("other", ref, b, p, sweep);
  rec.finish();
}
// Sets a phase first, so the failure strikes a scan that is already under way. The exception's
// text is expected to become the scan's error.
void throwing_engine(ScanSink& rec, const PreparedReference&, const SearchBounds&,
                     const ScanParams&, const SweepParams&, const EngineEnv&) {
  rec.set_phase("coarse");
  throw std::runtime_error("kaput");
}
// Throws an int, which a handler for std::exception alone would miss, and does so after the record
// has ended, when the failure must no longer change the outcome.
void finish_then_throw_engine(ScanSink& rec, const PreparedReference&, const SearchBounds&,
                              const ScanParams&, const SweepParams&, const EngineEnv&) {
  rec.finish();
  throw 42;
}

// The real table decides which modes fall back; the test engines stand in.
void test_run(ScanSink& rec, const PreparedReference& ref, std::string_view mode,
              const SearchBounds& b, const ScanParams& p, const SweepParams& sweep,
              const EngineEnv& env) {
  // The two failing modes are picked out before the provider lookup, which sends names it does not
  // know, such as kite, to the fallback.
  if (mode == "throw") return throwing_engine(rec, ref, b, p, sweep, env);
  if (mode == "finish-throw") return finish_then_throw_engine(rec, ref, b, p, sweep, env);
  if (provider_of(mode) == Provider::mapillary) return fallback_engine(rec, ref, b, p, sweep, env);
  other_engine(rec, ref, b, p, sweep, env);
}

// Waits until at least n calls have been recorded since SetUp, not since the last wait. After five
// seconds it returns what there is, so callers check the size themselves. The result is a copy
// taken under the lock, which later calls cannot change.
std::vector<Call> wait_calls(std::size_t n) {
  std::unique_lock lock(g_mu);
  g_cv.wait_for(lock, 5s, [n] { return g_calls.size() >= n; });
  return g_calls;
}

// Upper-case digits do not count: an id is exactly eight lower-case hex digits.
bool is_scan_id(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A bare member without the outer braces, to be joined into request bodies. It mixes an integer, a
// real with a zero fraction and longer reals, so that a change of spelling on the way to the
// engine would show.
const std::string kBounds = R"("bounds":{"south":40,"west":116.0,"north":40.01,"east":116.01})";
// The status body of an untouched record, with its keys in sorted order and a closing newline. It
// fits only a scan with this id and the mode mapillary, so tests that use it script the id first.
const std::string kFresh =
    R"({"completed":false,"error":null,"fine_scanned":0,"id":"3f9a0c12","images_compared":0,)"
    R"("images_failed":0,"images_fetched":0,"matches":0,"mode":"mapillary","no_coverage":0,)"
    R"("phase":"starting","results":[],"scanned":0,"search_requests":0,"total_fine_points":0,)"
    R"("total_points":0})"
    "\n";

class ScanRoutesTest : public ::testing::Test {
 protected:
  ScanRoutesTest()
      : scans_([this] {
          // Ids come from the scripted queue until it is empty and are random after that. The lock
          // is needed because a posted scan draws its id on a server thread while the test may be
          // filling the queue.
          std::lock_guard lock(ids_mu_);
          if (ids_.empty()) return random_scan_id();
          std::string id = ids_.front();
          ids_.pop_front();
          return id;
        }) {}

  void SetUp() override {
    {
      // The list outlives the fixture, so entries of an earlier test would upset the counts.
      std::lock_guard lock(g_mu);
      g_calls.clear();
    }
    config_.base_dir = testing::make_temp_dir();
    config_.run = test_run;
    fs::create_directories(config_.base_dir / "uploads");
    fs::copy_file(fs::path(QUILLMER_TEST_DATA_DIR) / "codec" / "known_1000.png",
                  config_.base_dir / "uploads" / "abcd1234.png");
    // The file exists but cannot be decoded, for the case where the photo is found and reading it
    // fails.
    std::ofstream(config_.base_dir / "uploads" / "broken.png") << "not a picture";
    add_scan_routes(served_.app(), config_, scans_);
    ASSERT_TRUE(served_.serve());
  }

  // Replaces the ids still in the queue instead of adding to them. Call it before the scans that
  // should get these ids are created.
  void script_ids(std::initializer_list<const char*> ids) {
    std::lock_guard lock(ids_mu_);
    ids_.assign(ids.begin(), ids.end());
  }

  testing::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    testing::HttpClient c = served_.client(5);
    return c.Post(path, body, type);
  }
  // Joins the status code and the body, as in "200 {...}", so one comparison covers both. The body
  // therefore starts at position 4, which wait_end and the slice test rely on.
  std::string status(const std::string& sid) {
    testing::HttpClient c = served_.client(5);
    auto res = c.Get("/status/" + sid);
    return res ? std::to_string(res->status) + " " + res->body : "no reply";
  }
  // Starts a scan and answers its id ("" when refused).
  std::string start(const std::string& body) {
    auto res = post("/scan", body);
    if (!res || res->status != 200) return "";
    return nlohmann::json::parse(res->body).at("scan_id").get<std::string>();
  }
  // Watches the record itself until it ends, then fetches the final state through the status
  // route, so the JSON is what a client would see. An unknown id, including the empty one from a
  // refused start, gives null, and so does a scan still running after five seconds.
  nlohmann::json wait_end(const std::string& sid) {
    auto rec = scans_.find(sid);
    if (!rec) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      auto s = rec->snapshot();
      if (s.phase == "done" || s.phase == "error")
        return nlohmann::json::parse(status(sid).substr(4));
    }
    return nullptr;
  }

  // The registry's id source uses this mutex and the queue below, so both are declared before
  // scans_: they are built earlier and destroyed later. The server comes last and is therefore
  // torn down first.
  std::mutex ids_mu_;
  std::deque<std::string> ids_;
  Registry scans_;
  ServiceConfig config_;
  testing::ServedApp served_;
};

TEST_F(ScanRoutesTest, RequestReachesTheEngineOfItsMode) {
  const std::string weights = R"("weights":{"histogram":20,"phash":30,"ssim":30,"template":20})";
  // The five settings that every mode shares, at their defaults. The fallback gets exactly these,
  // while the google and satellite rows add their own.
  const std::string five =
      R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.55,)" + weights + "}";
  struct Case {
    std::string extra;
    std::string engine;
    std::string mode;
    std::string params;
  };
  // Mode names are case-sensitive: Google with a capital falls back, yet the status keeps the name
  // as sent. Its malformed coarse_spacing does no harm because the fallback has no such setting. A
  // threshold of 70 is taken as a percentage and reaches the engine as 0.7, and a rate_limit of 0
  // is kept rather than replaced by the default of 50.
  const Case cases[] = {
      {"", "fallback", "mapillary", five},
      {R"(,"mode":"Google","coarse_spacing":"x")", "fallback", "Google", five},
      {R"(,"mode":"kite","threshold":70)", "fallback", "kite",
       R"({"api_key":"","max_results":200,"rate_limit":50,"threshold":0.7,)" + weights + "}"},
      {R"(,"mode":"google","rate_limit":0)", "other", "google",
       R"({"api_key":"","coarse_headings":[0,90,180,270],"coarse_spacing":200,)"
       R"("fine_headings":[0,45,90,135,180,225,270,315],"fine_radius":100,"fine_spacing":30,)"
       R"("max_results":200,"rate_limit":0,"threshold":0.55,)" +
           weights + "}"},
      {R"(,"mode":"satellite")", "other", "satellite",
       R"({"api_key":"","coarse_zoom":14,"fine_zoom":18,"max_results":200,"rate_limit":50,)"
       R"("source":"esri","threshold":0.55,)" +
           weights + "}"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto res = post("/scan", R"({"filename":"abcd1234.png",)" + kBounds + c.extra + "}");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string prefix = "{\"scan_id\":\"", suffix = "\"}\n";
    // The exact length is checked first, so that cutting out the eight characters of the id cannot
    // run past the body.
    ASSERT_EQ(res->body.size(), prefix.size() + 8 + suffix.size()) << res->body;
    const std::string id = res->body.substr(prefix.size(), 8);
    EXPECT_EQ(res->body, prefix + id + suffix);
    EXPECT_TRUE(is_scan_id(id)) << id;
    // The list grows across the cases, so the count goes up by one each time, and an exact match
    // shows that no request has started an extra run.
    auto calls = wait_calls(++n);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back().engine, c.engine) << c.extra;
    EXPECT_EQ(calls.back().params, c.params) << c.extra;
    EXPECT_EQ(calls.back().bounds, "40 116.0 40.01 116.01");
    // The test picture is 20 by 10 pixels, and without a region the engine gets it whole.
    EXPECT_EQ(calls.back().width, 20);
    EXPECT_EQ(calls.back().height, 10);
    auto st = wait_end(id);
    EXPECT_EQ(st.value("mode", ""), c.mode);
    EXPECT_EQ(st.value("phase", ""), "done");
  }
}

TEST_F(ScanRoutesTest, ReadsThePhotoFromTheDataFolderWhenOneIsSet) {
  const fs::path data = testing::make_temp_dir();
  // Moves the photos away from the base directory, so a scan can succeed only by looking under the
  // data folder.
  fs::rename(config_.base_dir / "uploads", data / "uploads");
  // Set after the routes were added and the server started, so the test relies on the route
  // reading the configuration when a request comes in.
  config_.data_dir = data;
  const std::string id = start(R"({"filename":"abcd1234.png",)" + kBounds + "}");
  ASSERT_NE(id, "");
  auto calls = wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().width, 20);
  EXPECT_EQ(wait_end(id).value("phase", ""), "done");
}

// A region: the engine gets that part of the photo, and the scan's entry
// says which part; a scan of the whole photo says nothing of one.
TEST_F(ScanRoutesTest, ARegionCutsThePhotoAndShowsInTheScansEntry) {
  // On the 20 by 10 picture, half the width is 10 columns. A height of 0.45 comes to 4.5 rows, and
  // the engine is expected to get 5, so a row that is partly covered counts as a whole one.
  const std::string part =
      start(R"({"filename":"abcd1234.png",)" + kBounds +
            R"(,"mode":"satellite","region":{"x":0.5,"y":0,"w":0.5,"h":0.45}})");
  ASSERT_NE(part, "");
  auto calls = wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().width, 10);
  EXPECT_EQ(calls.back().height, 5);
  EXPECT_EQ(wait_end(part).value("phase", ""), "done");
  const std::string whole = start(R"({"filename":"abcd1234.png",)" + kBounds + "}");
  ASSERT_NE(whole, "");
  ASSERT_EQ(wait_calls(2).size(), 2u);
  EXPECT_EQ(wait_end(whole).value("phase", ""), "done");

  testing::HttpClient c = served_.client(5);
  auto entry = [&c](const std::string& sid) {
    auto res = c.Get("/scans/" + sid);
    return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  EXPECT_EQ(json_text(entry(part)["region"]), R"({"h":0.45,"w":0.5,"x":0.5,"y":0})");
  EXPECT_FALSE(entry(whole).contains("region"));
  auto list = c.Get("/scans");
  ASSERT_TRUE(list);
  // Kept in a named variable because the loop walks a reference into it; a temporary from parse()
  // could be gone before the first pass.
  const nlohmann::json listed = nlohmann::json::parse(list->body);
  // The comparison works both ways: the scan of a part must show a region and the other one must
  // not.
  for (const auto& scan : listed.at("scans"))
    EXPECT_EQ(scan.contains("region"), scan.at("id") == part) << scan.at("id");
}

TEST_F(ScanRoutesTest, StatusShowsTheRecordAsWritten) {
  script_ids({"3f9a0c12"});
  auto rec = scans_.new_scan("mapillary");
  EXPECT_EQ(status("3f9a0c12"), "200 " + kFresh);

  rec->set_phase("coarse");
  // set() stores a value and bump() adds one, which gives the 9 and the two 1s in the reply below.
  rec->set(ScanSink::Counter::total_points, 9);
  rec->bump(ScanSink::Counter::scanned);
  rec->bump(ScanSink::Counter::images_fetched);
  MatchResult m;
  m.lat = Number::real(45.49946);
  m.lng = Number::real(9.246582);
  m.score = Number::real(78.9);
  // The scores are listed out of order and with one integer on purpose: the reply sorts the names
  // and prints 77 without a fraction.
  m.scores = {{"phash", Number::real(80.5)}, {"histogram", Number::integer(77)}};
  m.phase = "coarse";
  m.gmaps = "https://maps.example/@45.49946,9.246582,18z";
  rec->append_result(m);
  rec->fail("caf\xC3\xA9 down");
  EXPECT_EQ(status("3f9a0c12"),
            "200 "
            R"({"completed":false,"error":"caf\u00e9 down","fine_scanned":0,"id":"3f9a0c12",)"
            R"("images_compared":0,"images_failed":0,"images_fetched":1,"matches":1,)"
            R"("mode":"mapillary","no_coverage":0,"phase":"error","results":[{"gmaps":)"
            R"("https://maps.example/@45.49946,9.246582,18z","lat":45.49946,"lng":9.246582,)"
            R"("phase":"coarse","score":78.9,"scores":{"histogram":77,"phash":80.5}}],)"
            R"("scanned":1,"search_requests":0,"total_fine_points":0,"total_points":9})"
            "\n");
}

// A poll with `since` answers the full reply with only the results from
// that index on, and with `limit` at most that many of them; more than one
// block of results, so that slices start and end in sealed blocks, at their
// edges and in the open one.
TEST_F(ScanRoutesTest, StatusSinceAndLimitAnswerTheFullReplysSlice) {
  script_ids({"5c0ffee5"});
  auto rec = scans_.new_scan("satellite");
  rec->set_phase("fine");
  rec->set(ScanSink::Counter::scanned, 12);
  // One full block and 40 results in the next, so slices can fall on either side of the border or
  // across it.
  const std::size_t n = ResultLog::kBlockSize + 40;
  for (std::size_t i = 0; i < n; ++i) {
    MatchResult m;
    m.lat = Number::real(48.5 + static_cast<double>(i) / 1000);
    // The index is part of the longitude, the latitude and the link, so a slice that is off by one
    // cannot look right.
    m.lng = Number::integer(static_cast<std::int64_t>(i));
    m.score = Number::real(61.5);
    m.scores = {{"phash", Number::real(61.5)}};
    m.phase = "fine";
    m.gmaps = "https://maps.example/@" + std::to_string(i) + ",2z";
    rec->append_result(m);
  }
  const std::string full = status("5c0ffee5");
  ASSERT_EQ(full.substr(0, 4), "200 ");
  const nlohmann::json whole = nlohmann::json::parse(full.substr(4));
  ASSERT_EQ(whole["results"].size(), n);
  // Builds the expected reply from the full one by swapping only the results, so the counters,
  // matches included, must still describe the whole scan. A range past the end is cut at n and can
  // be empty.
  auto slice = [&](std::size_t first, std::size_t end = SIZE_MAX) {
    nlohmann::json j = whole;
    j["results"] = nlohmann::json::array();
    for (std::size_t i = first; i < std::min(n, end); ++i)
      j["results"].push_back(whole["results"][i]);
    return "200 " + json_text(j) + "\n";
  };
  // Checks the helper first: if rebuilding the whole reply did not give the same text, the
  // comparisons below would mean nothing.
  EXPECT_EQ(full, slice(0));
  const std::string bad = R"(400 {"error":"Bad parameter: since"})"
                          "\n";
  const std::string bad_limit = R"(400 {"error":"Bad parameter: limit"})"
                                "\n";
  const std::string B = std::to_string(ResultLog::kBlockSize);
  struct Case {
    std::string query;
    std::string reply;
  };
  // Only plain decimal digits are accepted. Leading zeros do not mean octal, so 0007 is 7, and a
  // number too large for any integer type acts as one past the end instead of an error. Signs,
  // blanks, fractions, hex and empty values answer 400. The plus is sent as %2B because a bare one
  // can be read as a space in a query. A limit of one block starting at 3 crosses the block
  // border, and when both values are bad the reply names since.
  const Case cases[] = {
      {"?since=0", full},
      {"?since=1", slice(1)},
      {"?since=" + std::to_string(ResultLog::kBlockSize), slice(ResultLog::kBlockSize)},
      {"?since=" + std::to_string(n - 1), slice(n - 1)},
      {"?since=" + std::to_string(n), slice(n)},  // none yet: counters only
      {"?since=" + std::to_string(n + 1), slice(n)},
      {"?since=99999999999999999999999999", slice(n)},
      {"?since=0007", slice(7)},
      {"?since=", bad},
      {"?since=-1", bad},
      {"?since=%2B1", bad},
      {"?since=1.0", bad},
      {"?since=%201", bad},
      {"?since=0x10", bad},
      {"?since=ten", bad},
      {"?limit=0", slice(0, 0)},
      {"?since=3&limit=0", slice(0, 0)},
      {"?limit=5", slice(0, 5)},
      {"?since=3&limit=1", slice(3, 4)},
      {"?since=3&limit=" + B, slice(3, ResultLog::kBlockSize + 3)},
      {"?since=0&limit=" + B, slice(0, ResultLog::kBlockSize)},
      {"?since=" + B + "&limit=7", slice(ResultLog::kBlockSize, ResultLog::kBlockSize + 7)},
      {"?since=" + std::to_string(n - 3) + "&limit=2", slice(n - 3, n - 1)},
      {"?since=10&limit=" + std::to_string(n), slice(10)},
      {"?limit=" + std::to_string(n), full},
      {"?since=" + std::to_string(n) + "&limit=5", slice(n)},
      {"?since=1&limit=99999999999999999999999999", slice(1)},
      {"?limit=", bad_limit},
      {"?since=1&limit=-1", bad_limit},
      {"?limit=%2B1", bad_limit},
      {"?limit=2.5", bad_limit},
      {"?limit=all", bad_limit},
      {"?since=x&limit=x", bad},
  };
  testing::HttpClient c = served_.client(5);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.query);
    auto res = c.Get("/status/5c0ffee5" + each.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(std::to_string(res->status) + " " + res->body, each.reply);
  }
  // An unknown scan outranks a bad parameter: the answer is 404 although since is malformed.
  auto unknown = c.Get("/status/0badf00d?since=x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ScanRoutesTest, CancelRaisesTheFlagOfKnownScansOnly) {
  const std::string not_found = "{\"error\":\"Not found\"}\n";
  EXPECT_EQ(status("3f9a0c12"), "404 " + not_found);
  auto res = post("/cancel/3f9a0c12", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, not_found);

  // The ids are handed out in this order, the first to the running scan and the second to the
  // finished one.
  script_ids({"3f9a0c12", "0badf00d"});
  auto running = scans_.new_scan("mapillary");
  // Cancelling twice must answer the same both times, and the body and its type play no part,
  // since the text sent is not JSON.
  for (int i = 0; i < 2; ++i) {
    res = post("/cancel/3f9a0c12", "not json at all", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    EXPECT_TRUE(running->is_cancelled());
  }
  // The raised flag does not show in the status: until the engine reacts, the reply is that of a
  // fresh scan.
  EXPECT_EQ(status("3f9a0c12"), "200 " + kFresh);

  auto finished = scans_.new_scan("google");
  finished->finish();
  const std::string before = status("0badf00d");
  // Cancelling a finished scan is accepted as well, but must leave its status exactly as it was.
  res = post("/cancel/0badf00d", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_EQ(status("0badf00d"), before);
}

// Scan state changes by the moment: no reply about it may be kept by a
// cache, whether it answers the scan or refuses the request.
TEST_F(ScanRoutesTest, ScanRepliesAreNeverCached) {
  script_ids({"3f9a0c12"});
  scans_.new_scan("mapillary");
  testing::HttpClient c = served_.client(5);
  // The rows cover a known scan, an unknown one, a change of state and a refused body, because
  // error replies may be built along another path than normal ones.
  const std::pair<const char*, testing::Result> replies[] = {
      {"status", c.Get("/status/3f9a0c12")},
      {"status of an unknown scan", c.Get("/status/0badf00d")},
      {"cancel", c.Post("/cancel/3f9a0c12", "", "application/json")},
      {"refused scan", c.Post("/scan", "{}", "application/json")},
  };
  for (const auto& [name, res] : replies) {
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << name;
  }
}

TEST_F(ScanRoutesTest, RefusedRequestsRegisterNothing) {
  const std::string photo = R"("filename":"abcd1234.png",)";
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string reply;  // checked when not empty
  };
  // Each row breaks one thing. The file name with ../ would lead to a photo that does exist, yet
  // it answers 404. A weight given as a string is refused rather than converted, and a JSON array
  // is treated as a request without an image. The broken picture has a valid name and valid bounds
  // and fails only when it is read. Rows with an empty reply compare the status alone.
  const Case cases[] = {
      {"{" + photo + kBounds + "}", "text/plain", 415, ""},
      {"{" + photo, "application/json", 400, ""},
      {"[1,2]", "application/json", 400, R"({"error":"No image"})"},
      {"{" + kBounds + "}", "application/json", 400, R"({"error":"No image"})"},
      {R"({"filename":"../uploads/abcd1234.png",)" + kBounds + "}", "application/json", 404,
       R"({"error":"Not found"})"},
      {"{" + photo + R"("mode":"google"})", "application/json", 400, R"({"error":"Bad bounds"})"},
      {"{" + photo + kBounds + R"(,"w_ssim":"30"})", "application/json", 400,
       R"({"error":"Bad parameter: w_ssim"})"},
      {"{" + photo + kBounds + R"(,"mode":"google","fine_spacing":0})", "application/json", 400,
       R"({"error":"fine_spacing must be above 0"})"},
      {"{" + photo + R"("bounds":{"south":0,"west":0,"north":10,"east":10},"mode":"baidu"})",
       "application/json", 400, R"({"error":"Area too large"})"},
      {R"({"filename":"broken.png",)" + kBounds + "}", "application/json", 500, ""},
  };
  for (const auto& c : cases) {
    auto res = post("/scan", c.body, c.type);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply + "\n") << c.body;
    }
  }
  // The undecodable picture counts here too: the photo has to be read before the scan is
  // registered, or a dead entry would stay behind.
  EXPECT_EQ(scans_.size(), 0u);
  std::lock_guard lock(g_mu);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ScanRoutesTest, RepeatedIdIsDrawnAgain) {
  // The first scan takes the first id. The second draws the same one, finds it in use and draws
  // again, which uses up the third.
  script_ids({"aaaaaaaa", "aaaaaaaa", "bbbbbbbb"});
  const std::string body = R"({"filename":"abcd1234.png",)" + kBounds + "}";
  EXPECT_EQ(start(body), "aaaaaaaa");
  auto first = scans_.find("aaaaaaaa");
  EXPECT_EQ(start(body), "bbbbbbbb");
  // Compares the pointers: the first record is still the one registered under its id and was not
  // replaced.
  EXPECT_EQ(scans_.find("aaaaaaaa"), first);
  EXPECT_NE(scans_.find("bbbbbbbb"), first);
  EXPECT_EQ(wait_calls(2).size(), 2u);
}

TEST_F(ScanRoutesTest, FailureEscapingTheEngineEndsTheScan) {
  // Left without its closing brace so that each use can add its own mode and close the object.
  const std::string body = R"({"filename":"abcd1234.png",)" + kBounds;
  auto st = wait_end(start(body + R"(,"mode":"throw"})"));
  EXPECT_EQ(st.value("phase", ""), "error");
  EXPECT_EQ(st.value("error", ""), "kaput");
  // The fallback value is the opposite of what is expected, here and in the completed check below,
  // so a missing key fails the test instead of passing by default.
  EXPECT_EQ(st.value("completed", true), false);

  st = wait_end(start(body + R"(,"mode":"finish-throw"})"));
  // The record had already finished when the engine threw, so it stays done and no error is
  // written over it.
  EXPECT_EQ(st.value("phase", ""), "done");
  EXPECT_TRUE(st.at("error").is_null());
  EXPECT_EQ(st.value("completed", false), true);
}

TEST(RegistryTest, IdsAreRandomHexAndNeverShared) {
  std::string a = random_scan_id(), b = random_scan_id();
  EXPECT_TRUE(is_scan_id(a)) << a;
  EXPECT_TRUE(is_scan_id(b)) << b;
  EXPECT_NE(a, b);

  // This id source has only one answer, so a second scan can never get a free id. new_scan must
  // give up with an exception rather than draw for ever.
  Registry stuck([] { return std::string("deadbeef"); });
  auto only = stuck.new_scan("mapillary");
  EXPECT_EQ(only->id(), "deadbeef");
  EXPECT_THROW(stuck.new_scan("mapillary"), std::runtime_error);
  EXPECT_EQ(stuck.find("deadbeef"), only);
  // A prefix of a known id finds nothing; ids match only in full.
  EXPECT_EQ(stuck.find("deadbee"), nullptr);
  // The scan that could not get an id left no entry behind.
  EXPECT_EQ(stuck.size(), 1u);
}

}  // namespace
}  // namespace quillmer
