// Every engine against a provider that misbehaves as real ones do: each kind
// of request an engine sends is answered, in turn, with a reset connection,
// a stall, an error status, a redirect loop, a reply cut off mid-body, and
// (for images) a body that is no image, a truncated image or one above the
// decoder's pixel ceiling. A failed search, lookup or probe counts as an
// empty search or no coverage, a failed image as a missing image; the scan
// always ends "done". Replies whose JSON has the wrong shape come last.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engines/engines.h"
#include "tests/engines/engine_test_support.h"

namespace quillmer::testing {
namespace {

using C = ScanSink::Counter;
using nlohmann::json;
using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and resets each one at once.
class ResettingServer {
 public:
  ResettingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the socket was shut down
        linger l{1, 0};     // close() sends a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/reset"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string codec_fixture(const std::string& name) {
  return read_file(std::string(QUILLMER_TEST_DATA_DIR) + "/codec/" + name);
}

// How the provider answers the requests a fault aims at.
using Answer = std::function<void(FakeProvider&, const httplib::Request&, httplib::Response&)>;

struct Fault {
  const char* name;
  Answer answer;
  bool content_only;  // a fault in what an image holds, not in how it arrives
  // Time-outs of the run, scaled: short only where a stall must be waited
  // out, and even then long enough for a loaded machine's TLS handshakes.
  double timeout_scale = 1.0;
};

const ResettingServer& resetter() {
  static const ResettingServer server;
  return server;
}

std::vector<Fault> faults() {
  const std::string match = photos().bytes.at("match");
  return {
      {"connection reset",
       [](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_redirect(resetter().url());
       },
       false},
      {"no answer within the time-out",
       [](FakeProvider& fake, const httplib::Request&, httplib::Response& res) {
         fake.hold(5000ms);
         res.set_content(std::string(4096, 'x'), "image/jpeg");
       },
       false, 0.1},
      {"503 with an image",
       [match](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.status = 503;
         res.set_content(match, "image/jpeg");
       },
       false},
      {"redirect loop",
       [](FakeProvider& fake, const httplib::Request& req, httplib::Response& res) {
         std::string query;
         for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
         res.set_redirect(fake.url(req.path + query));
       },
       false},
      {"connection closed mid-body",
       [match](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(
             match.size(), "image/jpeg",
             [match](std::size_t offset, std::size_t, httplib::DataSink& sink) {
               if (offset == 0) sink.write(match.data(), match.size() / 2);
               return false;
             });
       },
       false},
      {"HTML instead of an image",
       [](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_content("<!doctype html><p>" + std::string(5000, '.') + "</p>", "image/jpeg");
       },
       true},
      {"truncated image",
       [match](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_content(match.substr(0, match.size() * 2 / 3), "image/jpeg");
       },
       true},
      {"PNG above the pixel ceiling, padded to 1000 bytes",
       [](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_content(codec_fixture("huge.png") + std::string(2000, '\0'), "image/png");
       },
       true},
      {"JPEG above the pixel ceiling, padded to 1000 bytes",
       [](FakeProvider&, const httplib::Request&, httplib::Response& res) {
         res.set_content(codec_fixture("huge.jpg") + std::string(2000, '\0'), "image/jpeg");
       },
       true},
  };
}

// One kind of request of one engine, and what a scan that sees it fail
// must record. Without a fault every scan below finds the match.
struct Target {
  const char* name;
  std::function<bool(const httplib::Request&)> aims_at;
  bool is_image;
  void (*expect)(const RecordingSink& clean, const RecordingSink& faulty);
};

struct EngineCase {
  const char* name;
  EngineFn run;
  SearchBounds bounds;
  std::function<void(FakeScenario&, FakeProvider&)> scene;
  ScanParams params;
  SweepParams sweep;
  std::vector<Target> targets;
};

void ends_done(const RecordingSink& sink) {
  EXPECT_EQ(sink.phase, "done");
  EXPECT_TRUE(sink.completed);
  EXPECT_TRUE(sink.results.empty());
}

// An image that fails still counts as fetched, and nothing else happens:
// no near-hit, so no fine pass.
void images_missing(const RecordingSink& clean, const RecordingSink& faulty) {
  ends_done(faulty);
  EXPECT_EQ(faulty.error, std::nullopt);
  std::vector<std::string> outline;
  for (const auto& e : clean.outline())
    if (e != "phase fine" && e.rfind("total_fine_points", 0) != 0) outline.push_back(e);
  EXPECT_EQ(faulty.outline(), outline);
  EXPECT_GT(faulty[C::images_fetched], 0);
  EXPECT_EQ(faulty[C::images_compared], 0);
  EXPECT_EQ(faulty[C::no_coverage], 0);
}

void not_covered(const RecordingSink& clean, const RecordingSink& faulty) {
  ends_done(faulty);
  EXPECT_EQ(faulty.error, std::nullopt);
  EXPECT_EQ(faulty[C::no_coverage], clean[C::total_points]);
  EXPECT_EQ(faulty[C::images_fetched], 0);
}

void nothing_found(const RecordingSink&, const RecordingSink& faulty) {
  ends_done(faulty);
  EXPECT_EQ(faulty.error, "No Mapillary images found in this area.");
  EXPECT_EQ(faulty[C::total_points], 0);
}

bool path_is(const httplib::Request& req, const char* path) { return req.path == path; }

PointRun point_params() { return testing::point_params("k", {0, 90}, {0}); }

std::vector<EngineCase> engine_cases() {
  std::vector<EngineCase> out;
  {
    ScanParams p;
    p.api_key = "MLY|1|t";
    p.threshold = kThreshold;
    p.rate_limit = whole(0);
    out.push_back(
        {"mapillary",
         engine_for("mapillary"),
         box(num(1.0), num(2.0), num(1.01), num(2.01)),
         [](FakeScenario& s, FakeProvider& fake) {
           for (const char* id : {"a", "b"})
             s.mapillary.push_back(
                 {1.005,
                  2.005,
                  {{"id", id},
                   {"thumb_1024_url", fake.url("/photos/match")},
                   {"computed_geometry", {{"type", "Point"}, {"coordinates", {2.005, 1.005}}}}}});
         },
         p,
         {},
         {{"image search", [](const auto& r) { return path_is(r, "/images"); }, false,
           nothing_found},
          {"thumbnail", [](const auto& r) { return r.path.rfind("/photos/", 0) == 0; }, true,
           images_missing}}});
  }
  const SearchBounds one_point = box(whole(40), whole(116), whole(40), whole(116));
  out.push_back(
      {"google",
       engine_for("google"),
       one_point,
       [](FakeScenario& s, FakeProvider&) {
         s.panoramas.push_back(panorama_at(40, 116, 5));
         s.panoramas.back().other_views = "match";
       },
       point_params(),
       point_params(),
       {{"metadata", [](const auto& r) { return path_is(r, "/maps/api/streetview/metadata"); },
         false, not_covered},
        {"view", [](const auto& r) { return path_is(r, "/maps/api/streetview"); }, true,
         images_missing}}});
  out.push_back({"baidu",
                 engine_for("baidu"),
                 one_point,
                 [](FakeScenario& s, FakeProvider&) {
                   s.baidu.push_back(baidu_spot_at(40, 116, 5));
                   s.baidu.back().other_views = "match";
                 },
                 point_params(),
                 point_params(),
                 {{"coverage probe",
                   [](const auto& r) {
                     return path_is(r, "/panorama/v2") && r.get_param_value("width") == "64";
                   },
                   false, not_covered},
                  {"view",
                   [](const auto& r) {
                     return path_is(r, "/panorama/v2") && r.get_param_value("width") != "64";
                   },
                   true, images_missing}}});
  {
    TileRun p;
    p.threshold = kThreshold;
    p.rate_limit = whole(0);
    p.source = "esri";
    p.coarse_zoom = 14;
    p.fine_zoom = 15;
    out.push_back({"satellite",
                   engine_for("satellite"),
                   box(num(48.851), num(2.281), num(48.852), num(2.282)),
                   [](FakeScenario& s, FakeProvider&) { s.default_photo = "match"; },
                   p,
                   p,
                   {{"tile", [](const auto& r) { return r.path.rfind("/ArcGIS/", 0) == 0; }, true,
                     images_missing}}});
  }
  return out;
}

class ProviderFaults : public ::testing::Test {
 protected:
  void SetUp() override { expect_photo_scores(); }

  RecordingSink run(const EngineCase& e, const Target* target, const Answer& answer,
                    double timeout_scale = 1.0) {
    FakeScenario s = photo_scenario();
    s.default_photo.clear();
    e.scene(s, fake);
    if (target) {
      s.intercept = [this, target, answer](const httplib::Request& req, httplib::Response& res) {
        if (!target->aims_at(req)) return false;
        answer(fake, req, res);
        return true;
      };
    }
    fake.set_scenario(s);
    RecordingSink sink;
    e.run(sink, reference(), e.bounds, e.params, e.sweep, fake.env(timeout_scale));
    return sink;
  }

  FakeProvider fake;
};

TEST_F(ProviderFaults, EveryFailingRequestEndsTheScanAsWritten) {
  for (const EngineCase& e : engine_cases()) {
    SCOPED_TRACE(e.name);
    const RecordingSink clean = run(e, nullptr, nullptr);
    ASSERT_TRUE(clean.completed);
    ASSERT_FALSE(clean.results.empty()) << "the scene must match when nothing fails";
    for (const Target& t : e.targets) {
      for (const Fault& f : faults()) {
        if (f.content_only && !t.is_image) continue;
        SCOPED_TRACE(std::string(t.name) + ": " + f.name);
        const RecordingSink faulty = run(e, &t, f.answer, f.timeout_scale);
        t.expect(clean, faulty);
      }
    }
  }
}

// Search and lookup replies whose JSON is of the wrong shape.
TEST_F(ProviderFaults, MisshapenSearchRepliesFindNothing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> replies[] = {
      {"nesting 100000 deep", deep},
      {"data nested deep", R"({"data":)" + deep + "}"},
      {"data null", R"({"data":null})"},
      {"data a string", R"({"data":"images"})"},
      {"JSON text cut short", R"({"data":[{"id":"a","thumb_1024_url":)"},
      {"a lone number", "42"},
      {"empty body", ""},
  };
  const std::vector<EngineCase> engines = engine_cases();
  const EngineCase& mapillary = engines.front();
  for (const auto& [name, body] : replies) {
    SCOPED_TRACE(name);
    const RecordingSink sink =
        run(mapillary, &mapillary.targets.front(),
            [body = body](FakeProvider&, const httplib::Request&, httplib::Response& res) {
              res.set_content(body, "application/json");
            });
    nothing_found(sink, sink);
  }
}

TEST_F(ProviderFaults, MisshapenImageRecordsAreSkippedOrEndTheScan) {
  struct Case {
    const char* name;
    json record;
    std::optional<std::string> error;
    std::int64_t fetched;
  };
  const std::string thumb = fake.url("/photos/match");
  // clang-format off
  const Case cases[] = {
      {"thumbnail URL a number", {{"id", "a"}, {"thumb_1024_url", 7}}, std::nullopt, 0},
      {"thumbnail URL an object, small one usable",
       {{"id", "a"}, {"thumb_1024_url", {{"u", 1}}}, {"thumb_256_url", thumb}}, std::nullopt, 1},
      {"thumbnail URL of another scheme", {{"id", "a"}, {"thumb_1024_url", "file:///etc/passwd"}},
       std::nullopt, 1},
      {"thumbnail URL not a URL", {{"id", "a"}, {"thumb_1024_url", "::"}}, std::nullopt, 1},
      {"id an object", {{"id", {{"x", 1}}}, {"thumb_1024_url", thumb}},
       "Malformed Mapillary image record: no usable id", 1},
      {"compass angle text", {{"id", "a"}, {"thumb_1024_url", thumb}, {"compass_angle", "N"}},
       "Malformed Mapillary image record: compass_angle is not a number", 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScenario s = photo_scenario();
    s.mapillary.push_back({1.005, 2.005, c.record});
    fake.set_scenario(s);
    ScanParams p;
    p.api_key = "t";
    p.threshold = kThreshold;
    p.rate_limit = whole(0);
    RecordingSink sink;
    run_mapillary(sink, reference(), box(num(1.0), num(2.0), num(1.01), num(2.01)), p, fake.env());
    EXPECT_EQ(sink.error, c.error);
    EXPECT_EQ(sink.phase, c.error ? "error" : "done");
    EXPECT_EQ(sink[C::images_fetched], c.fetched);
  }
}

TEST_F(ProviderFaults, MisshapenMetadataMeansNotCovered) {
  const std::string deep = std::string(100000, '{');
  const std::pair<const char*, std::string> replies[] = {
      {"status a number", R"({"status":1,"location":{"lat":40,"lng":116}})"},
      {"status null", R"({"status":null})"},
      {"status an object", R"({"status":{"OK":true}})"},
      {"status in another case", R"({"status":"ok"})"},
      {"a list", R"([{"status":"OK"}])"},
      {"the word OK alone", R"("OK")"},
      {"location a list", R"({"status":"OK","location":[40,116]})"},
      {"nesting 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"unclosed nesting", deep},
      {"empty body", ""},
  };
  const std::vector<EngineCase> engines = engine_cases();
  const EngineCase& google = engines[1];
  for (const auto& [name, body] : replies) {
    SCOPED_TRACE(name);
    RecordingSink clean;
    clean.set(C::total_points, 1);
    const RecordingSink sink =
        run(google, &google.targets.front(),
            [body = body](FakeProvider&, const httplib::Request&, httplib::Response& res) {
              res.set_content(body, "application/json");
            });
    not_covered(clean, sink);
  }
}

}  // namespace
}  // namespace quillmer::testing
