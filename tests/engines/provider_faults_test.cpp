// Every engine against a provider that misbehaves as real ones do, or that
// has been taken over: each kind of request an engine sends is answered, in
// turn, with a reset connection, a stall, an error status, a redirect loop, a redirect to plain
// HTTP or to a peer inside the user's network, a reply cut off mid-body, and (for images) a body
// that is no image, a truncated image, one above a pixel ceiling or a JPEG of thousands of scans. A
// failed search, lookup or probe counts as an empty search or no coverage, a failed image as a
// missing image; the scan ends "done", except that a search the provider does not answer is
// asked again until that shows an outage. Replies over the size caps, a trickle past the
// whole-transfer deadline, a cancel during a download and replies whose JSON has the wrong shape
// come last.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "engines/modes.h"
#include "engines/providers.h"
#include "engines/sweep_rules.h"
#include "scans/pass_runner.h"
#include "tests/engines/engine_test_support.h"
#include "tests/support/jpeg_scans.h"
#include "tests/support/loopback_https.h"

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
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string codec_fixture(const std::string& name) {
  return read_file(std::string(QUILLMER_TEST_DATA_DIR) + "/codec/" + name);
}

// How the provider answers the requests a fault aims at.
using Answer = std::function<void(FakeProvider&, const Request&, Response&)>;

struct Fault {
  const char* name;
  Answer answer;
  bool content_only;  // a fault in what an image holds, not in how it arrives
  // Time-outs of the run, scaled: short only where a stall must be waited
  // out, and even then long enough for a loaded machine's TLS handshakes.
  double timeout_scale = 1.0;
  // The provider is not answering: a search, which the whole scan rests
  // on, is asked again until that shows an outage, which stops the scan.
  bool outage = false;
};

const ResettingServer& resetter() {
  static const ResettingServer server;
  return server;
}

// A second provider on loopback, serving the same scenario as the one the
// engines are pointed at but not allowed to them: a redirect there must
// fail although the peer would answer it correctly.
FakeProvider& inward() {
  static FakeProvider provider;
  return provider;
}

// A name that the test makes resolve to the inward provider's address.
constexpr const char* kInwardName = "inward.test";

// The request's path and query as sent.
std::string path_and_query(const Request& req) {
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
  return req.path + query;
}

Answer redirect_to(std::function<std::string(const Request&)> target) {
  return
      [target](FakeProvider&, const Request& req, Response& res) { res.set_redirect(target(req)); };
}

std::vector<Fault> faults() {
  const std::string match = photos().bytes.at("match");
  return {
      {"connection reset",
       [](FakeProvider&, const Request&, Response& res) { res.set_redirect(resetter().url()); },
       false, 1.0, true},
      {"no answer within the time-out",
       [](FakeProvider& fake, const Request&, Response& res) {
         fake.hold(5000ms);
         res.set_content(std::string(4096, 'x'), "image/jpeg");
       },
       false, 0.1, true},
      {"redirect to plain http",
       [](FakeProvider& fake, const Request& req, Response& res) {
         res.set_redirect("http://" + fake.host() + path_and_query(req));
       },
       false},
      {"redirect to another loopback port",
       redirect_to([](const auto& req) { return inward().url(path_and_query(req)); }), false},
      {"redirect to localhost", redirect_to([](const auto& req) {
         return "https://localhost:" + std::to_string(inward().port()) + path_and_query(req);
       }),
       false},
      {"redirect to a name resolving to loopback", redirect_to([](const auto& req) {
         return std::string("https://") + kInwardName + ":" + std::to_string(inward().port()) +
                path_and_query(req);
       }),
       false},
      {"redirect to a private address",
       redirect_to([](const auto& req) { return "https://10.0.0.1" + path_and_query(req); }),
       false},
      {"503 with an image",
       [match](FakeProvider&, const Request&, Response& res) {
         res.status = 503;
         res.set_content(match, "image/jpeg");
       },
       false, 1.0, true},
      {"redirect loop",
       [](FakeProvider& fake, const Request& req, Response& res) {
         res.set_redirect(fake.url(path_and_query(req)));
       },
       false},
      {"connection closed mid-body",
       [match](FakeProvider&, const Request&, Response& res) {
         res.set_content_provider(match.size(), "image/jpeg",
                                  [match](std::size_t offset, std::size_t, DataSink& sink) {
                                    if (offset == 0) sink.write(match.data(), match.size() / 2);
                                    return false;
                                  });
       },
       false, 1.0, true},
      {"HTML instead of an image",
       [](FakeProvider&, const Request&, Response& res) {
         res.set_content("<!doctype html><p>" + std::string(5000, '.') + "</p>", "image/jpeg");
       },
       true},
      {"truncated image",
       [match](FakeProvider&, const Request&, Response& res) {
         res.set_content(match.substr(0, match.size() * 2 / 3), "image/jpeg");
       },
       true},
      {"PNG above the pixel ceiling, padded to 1000 bytes",
       [](FakeProvider&, const Request&, Response& res) {
         res.set_content(codec_fixture("huge.png") + std::string(2000, '\0'), "image/png");
       },
       true},
      {"JPEG above the pixel ceiling, padded to 1000 bytes",
       [](FakeProvider&, const Request&, Response& res) {
         res.set_content(codec_fixture("huge.jpg") + std::string(2000, '\0'), "image/jpeg");
       },
       true},
      {"PNG of 50 megapixels in 6 KB",
       [](FakeProvider&, const Request&, Response& res) {
         res.set_content(codec_fixture("black_50mp.png"), "image/png");
       },
       true},
      {"the matching photo as a JPEG of 5000 scans",
       [scans = jpeg_with_scans(photos().ref, 5000)](FakeProvider&, const Request&, Response& res) {
         res.set_content(scans, "image/jpeg");
       },
       true},
  };
}

// One kind of request of one engine, and what a scan that sees it fail
// must record. Without a fault every scan below finds the match.
struct Target {
  const char* name;
  std::function<bool(const Request&)> aims_at;
  bool is_image;
  void (*expect)(const RecordingSink& clean, const RecordingSink& faulty);
};

struct EngineCase {
  const char* name;
  const char* mode;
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

bool path_is(const Request& req, const char* path) { return req.path == path; }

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
         "mapillary",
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
       "google",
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
                 "baidu",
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
                   "satellite",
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
      s.intercept = [this, target, answer](const Request& req, Response& res) {
        if (!target->aims_at(req)) return false;
        answer(fake, req, res);
        return true;
      };
    }
    fake.set_scenario(s);
    s.intercept = nullptr;
    inward().set_scenario(s);
    RecordingSink sink;
    run_scan(sink, reference(), e.mode, e.bounds, e.params, e.sweep, env(timeout_scale));
    return sink;
  }

  // The fake's environment; the resetting server may be reached too, so
  // that a reset is what the engines meet there.
  EngineEnv env(double timeout_scale = 1.0) const {
    EngineEnv env = fake.env(timeout_scale);
    env.https.allowed_private_peers.push_back(resetter().peer());
    env.https.resolve = {std::string(kInwardName) + ":" + std::to_string(inward().port()) +
                         ":127.0.0.1"};
    return env;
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
        if (f.outage && t.expect == nothing_found) {
          EXPECT_TRUE(faulty.halted);
          EXPECT_EQ(faulty.phase, "error");
          ASSERT_TRUE(faulty.error);
          EXPECT_EQ(faulty.error->rfind("Mapillary is not answering (", 0), 0u) << *faulty.error;
          continue;
        }
        t.expect(clean, faulty);
      }
    }
  }
}

// Each kind of reply one byte over its cap fails as any other download of
// its kind does; at the cap it is read.
TEST_F(ProviderFaults, RepliesOverTheirCapFail) {
  const std::vector<EngineCase> engines = engine_cases();
  const EngineCase &mapillary = engines[0], &google = engines[1], &satellite = engines[3];
  auto padded = [](std::string body, std::size_t size) {
    body.resize(size, body.front() == '{' ? ' ' : '\0');  // blanks after JSON, zeros after EOI
    return body;
  };
  json search = {{"data", json::array()}};
  for (const char* id : {"a", "b"})
    search["data"].push_back(
        {{"id", id},
         {"thumb_1024_url", fake.url("/photos/match")},
         {"computed_geometry", {{"type", "Point"}, {"coordinates", {2.005, 1.005}}}}});
  const std::string metadata = R"({"status":"OK","location":{"lat":40,"lng":116}})";
  const std::string tile = photos().bytes.at("match");
  struct Case {
    const EngineCase* engine;
    std::string body;
    std::size_t cap;
  };
  for (const Case& c :
       {Case{&mapillary, search.dump(), kJsonReplyBytes}, Case{&google, metadata, kJsonReplyBytes},
        Case{&satellite, tile, kImageReplyBytes}}) {
    const Target& target = c.engine->targets.front();
    for (std::size_t size : {c.cap, c.cap + 1}) {
      SCOPED_TRACE(std::string(c.engine->name) + ": " + target.name + " of " +
                   std::to_string(size) + " bytes");
      const RecordingSink sink =
          run(*c.engine, &target,
              [body = padded(c.body, size)](FakeProvider&, const Request&, Response& res) {
                res.set_content(body, "application/octet-stream");
              });
      if (size == c.cap) {
        EXPECT_TRUE(sink.completed);
        EXPECT_FALSE(sink.results.empty());
      } else {
        RecordingSink clean = run(*c.engine, nullptr, nullptr);
        target.expect(clean, sink);
      }
    }
  }
}

// The engines' requests carry their kind's cap and deadline, scaled as the
// time-outs are, and the cancel token they are given: a scan's is raised
// with its cancel flag.
TEST(RequestOptions, ByKindOfReply) {
  EngineEnv env;
  env.timeout_scale = 0.5;
  const HttpsOptions api = request_options(env, 10, Reply::json);
  const HttpsOptions image = request_options(env, 15);
  EXPECT_EQ(api.max_body_bytes, 8u << 20);
  EXPECT_EQ(image.max_body_bytes, 16u << 20);
  EXPECT_EQ(api.timeout_seconds, 5.0);
  EXPECT_EQ(api.deadline_seconds, 30.0);
  EXPECT_EQ(image.deadline_seconds, 60.0);
  EXPECT_FALSE(image.cancel.can_be_raised());
  SharedSink sink;
  const HttpsOptions inside = request_options(env, 15, Reply::image, sink.cancel_token());
  ASSERT_TRUE(inside.cancel.can_be_raised());
  EXPECT_FALSE(inside.cancel.raised());
  sink.raise();
  EXPECT_TRUE(inside.cancel.raised());
}

// A tile that trickles in a byte every 100 ms never trips the time-out of
// each wait; the whole-transfer deadline (120 s scaled to 6 s) ends it.
TEST_F(ProviderFaults, TrickleEndsAtTheDeadline) {
  const std::vector<EngineCase> engines = engine_cases();
  const EngineCase& satellite = engines[3];
  const auto start = std::chrono::steady_clock::now();
  const RecordingSink sink = run(
      satellite, &satellite.targets.front(),
      [](FakeProvider& fake, const Request&, Response& res) {
        res.set_chunked_content_provider("image/jpeg", [&fake](std::size_t offset, DataSink& sink) {
          // For a minute, unless the server stops first.
          if (offset > 0 && (offset >= 600 || !fake.hold(100ms))) return false;
          return sink.write("x", 1);
        });
      },
      0.05);
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ figure   ] trickled tiles: " << sink[C::images_fetched] << ", scan took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  images_missing(run(satellite, nullptr, nullptr), sink);
  EXPECT_LT(took, sink[C::images_fetched] * 30s);  // loose: tells the deadline from the minute
}

// A cancel raised while an image download is held stops it within a second
// or so, instead of the 30 s the provider holds it for: alone, or with other
// slots' downloads in flight.
TEST_F(ProviderFaults, CancelStopsTheDownloadInHand) {
  for (const auto& [e, parallel] : [] {
         std::vector<std::pair<EngineCase, int>> runs;
         for (const EngineCase& e : engine_cases())
           for (int parallel : {1, 4}) runs.emplace_back(e, parallel);
         return runs;
       }()) {
    const Target& image = *std::find_if(e.targets.begin(), e.targets.end(),
                                        [](const Target& t) { return t.is_image; });
    SCOPED_TRACE(std::string(e.name) + ": " + image.name + ", parallel " +
                 std::to_string(parallel));
    // Outlives this case in the server's handlers: a held handler is let go
    // once the case is over, so that none of them ties up a server thread.
    struct Hold {
      std::atomic<bool> held{false}, over{false};
    };
    auto hold = std::make_shared<Hold>();
    FakeScenario s = photo_scenario();
    s.default_photo.clear();
    e.scene(s, fake);
    s.intercept = [this, hold, aims_at = image.aims_at](const Request& req, Response& res) {
      if (!aims_at(req)) return false;
      hold->held = true;
      hold->held.notify_all();
      for (int i = 0; i < 300 && !hold->over && fake.hold(100ms); ++i) {
      }
      res.set_content(photos().bytes.at("match"), "image/jpeg");
      return true;
    };
    fake.set_scenario(s);
    SharedSink sink;
    std::chrono::steady_clock::time_point raised;
    // The cancel comes while the image request is in the stand-in's hands.
    std::thread canceller([&] {
      hold->held.wait(false);
      raised = std::chrono::steady_clock::now();
      sink.raise();
    });
    ScanParams params = e.params;
    params.parallel = parallel;
    run_scan(sink, reference(), e.mode, e.bounds, params, e.sweep, env());
    const auto stopped = std::chrono::steady_clock::now();
    canceller.join();
    hold->over = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - raised);
    std::cout << "[ figure   ] " << e.name << ", parallel " << parallel << ": cancel to scan end "
              << ms.count() << " ms\n";
    EXPECT_LT(ms, 10s);  // loose: tells a honoured cancel from the 30 s hold
    EXPECT_EQ(sink[C::images_compared], 0);
    EXPECT_TRUE(sink.results.empty());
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
    const RecordingSink sink = run(mapillary, &mapillary.targets.front(),
                                   [body = body](FakeProvider&, const Request&, Response& res) {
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
  // Serves the matching photo; reachable but for its scheme.
  PlainHttp plain(photos().bytes.at("match"));
  // clang-format off
  const Case cases[] = {
      {"thumbnail URL a number", {{"id", "a"}, {"thumb_1024_url", 7}}, std::nullopt, 0},
      {"thumbnail URL an object, small one usable",
       {{"id", "a"}, {"thumb_1024_url", {{"u", 1}}}, {"thumb_256_url", thumb}}, std::nullopt, 1},
      {"thumbnail URL of another scheme", {{"id", "a"}, {"thumb_1024_url", "file:///etc/passwd"}},
       std::nullopt, 1},
      {"thumbnail URL over plain http", {{"id", "a"}, {"thumb_1024_url", plain.url("/match.jpg")}},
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
    EngineEnv env = fake.env();
    env.https.allowed_private_peers.push_back(plain.peer());
    run_scan(sink, reference(), "mapillary", box(num(1.0), num(2.0), num(1.01), num(2.01)), p, {},
             env);
    EXPECT_EQ(sink.error, c.error);
    EXPECT_EQ(sink.phase, c.error ? "error" : "done");
    EXPECT_EQ(sink[C::images_fetched], c.fetched);
    if (!c.error) {
      EXPECT_EQ(sink.results.size(), c.record.contains("thumb_256_url") ? 1u : 0u);
    }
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
    const RecordingSink sink = run(google, &google.targets.front(),
                                   [body = body](FakeProvider&, const Request&, Response& res) {
                                     res.set_content(body, "application/json");
                                   });
    not_covered(clean, sink);
  }
}

}  // namespace
}  // namespace quillmer::testing
