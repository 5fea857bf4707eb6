// Scans that outlive their process, watched from outside: the service (built
// against the stand-in provider on 127.0.0.1:15443) runs as a child process
// keeping its scans in a folder of the test's own. It is killed with SIGKILL,
// or stopped with SIGTERM (and must then exit 0 within three seconds), in
// the middle of a pass, started again, and the interrupted scan resumed;
// the scan must end exactly as an uninterrupted run of the same request,
// with the same candidates scored, having asked the provider again for the
// candidate in flight at most.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/demo_scenario.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_client.h"
#include "tests/support/test_tls.h"

extern char** environ;

namespace quillmer::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kProviderPort = 15443;
constexpr const char* kInterrupted =
    "The scan was interrupted when Quillmer stopped; its matches so far are kept.";

// The service built for the stand-in provider, and the trust store it was
// built to read, beside this test in the build folder.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path service_executable() { return build_dir() / "browser" / "quillmer_demo_service"; }
fs::path service_ca_file() { return build_dir() / "browser" / "demo-ca.pem"; }

// The service as a child process keeping its data in `data_dir`.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& data_dir) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("QUILLMER_", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("QUILLMER_DATA_DIR=" + data_dir.string());
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (data_dir / "service.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string exe = service_executable().string();
    char* argv[] = {exe.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);

    HttpClient client("127.0.0.1", 5001);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (auto res = client.Get("/scans"); res && res->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    kill_now();
    throw std::runtime_error("the service does not answer on port 5001");
  }

  ~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // SIGKILL: no chance to save anything more.
  void kill_now() { stop_with(SIGKILL); }

  // Sends the signal and waits for the process to end: its wait status and
  // how long it took.
  std::pair<int, std::chrono::milliseconds> stop_with(int signal) {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)};
  }

 private:
  pid_t pid_ = -1;
};

class Client {
 public:
  Client() : http_("127.0.0.1", 5001) { http_.set_read_timeout(30s); }

  json get(const std::string& path) {
    auto res = http_.Get(path);
    if (!res) throw std::runtime_error("GET " + path + ": no answer");
    return json::parse(res->body);
  }
  std::string text(const std::string& path) {
    auto res = http_.Get(path);
    if (!res || res->status != 200) throw std::runtime_error("GET " + path + " failed");
    return res->body;
  }
  std::pair<int, json> post(const std::string& path, const json& body) {
    auto res = http_.Post(path, body.dump(), "application/json");
    if (!res) throw std::runtime_error("POST " + path + ": no answer");
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  std::string upload(const std::string& file) {
    const std::string boundary = "quillmer-upload-7Qx2fK9d";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; "
                             "filename=\"reference.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
                             read_file(file) + "\r\n--" + boundary + "--\r\n";
    auto res = http_.Post("/upload", body, "multipart/form-data; boundary=" + boundary);
    if (!res || res->status != 200) throw std::runtime_error("upload failed");
    return json::parse(res->body).at("filename").get<std::string>();
  }

  // Polls the scan until `until` holds for its status; the last status.
  json wait_for(const std::string& id, const std::function<bool(const json&)>& until,
                std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    json s;
    do {
      s = get("/status/" + id);
      if (until(s)) return s;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    throw std::runtime_error("scan " + id + " never reached the state waited for: " + s.dump());
  }

  // Waits for the scan's state to leave "running"; its status then.
  json wait_end(const std::string& id, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (get("/scans/" + id).at("state") != "running") return get("/status/" + id);
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    throw std::runtime_error("scan " + id + " never ended");
  }

 private:
  HttpClient http_;
};

bool ended(const json& s) { return s.at("completed").get<bool>() || s.at("phase") == "error"; }

json without_id(json status) {
  status.erase("id");
  return status;
}

// One row: a mode's request, and the pass to interrupt with the counters
// that tell how far along it is.
struct Interruption {
  const char* name;
  json request;
  const char* pass;
  const char* done_counter;            // how many of the pass's candidates were begun
  std::size_t requests_per_candidate;  // the most one candidate asks the provider
  int signal = SIGKILL;                // how the service is stopped
};

json request_for(const char* mode) {
  json r = {
      {"mode", mode},
      {"threshold", 55},
      {"rate_limit", 2},
      {"bounds",
       {{"south", kDemoSouth}, {"west", kDemoWest}, {"north", kDemoNorth}, {"east", kDemoEast}}}};
  if (std::string(mode) != "satellite") r["api_key"] = "resume-test-key";
  if (std::string(mode) == "satellite") {
    r["threshold"] = 85;
    r["coarse_zoom"] = 14;
    r["fine_zoom"] = 17;
  }
  return r;
}

class ResumeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(service_executable()))
      GTEST_SKIP() << "build quillmer_demo_service first: " << service_executable();
    FakeProvider::Options options;
    options.port = kProviderPort;
    fake_ = std::make_unique<FakeProvider>(options);
    fake_->set_scenario(demo_scenario(*fake_, /*small_tiles=*/true));
    fs::copy_file(test_certificates().ca_file, service_ca_file(),
                  fs::copy_options::overwrite_existing);
    dir_ = fs::temp_directory_path() / ("quillmer-resume-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<FakeProvider> fake_;
  fs::path dir_;
};

TEST_F(ResumeProcessTest, KilledInEachPassResumesToTheUninterruptedEnd) {
  const Interruption rows[] = {
      {"mapillary, comparing", request_for("mapillary"), "comparing", "scanned", 1},
      {"street view, coarse", request_for("google"), "coarse", "scanned", 5},
      {"street view, fine", request_for("google"), "fine", "fine_scanned", 9},
      {"baidu, coarse", request_for("baidu"), "coarse", "scanned", 5},
      {"baidu, fine", request_for("baidu"), "fine", "fine_scanned", 9},
      {"satellite, coarse", request_for("satellite"), "coarse", "scanned", 1},
      {"satellite, fine", request_for("satellite"), "fine", "fine_scanned", 1},
      {"street view, fine, stopped", request_for("google"), "fine", "fine_scanned", 9, SIGTERM},
      {"satellite, coarse, stopped", request_for("satellite"), "coarse", "scanned", 1, SIGTERM},
  };
  const std::string photos = std::string(QUILLMER_TEST_DATA_DIR) + "/photos/";

  // The uninterrupted run of each mode, made once: its request (with the
  // uploaded photo), final status, CSV and the provider's request log.
  struct Uninterrupted {
    json request, status;
    std::string csv, seen;  // the matches' CSV, every scored candidate's GeoJSON
    std::vector<std::string> requests;
  };
  std::map<std::string, Uninterrupted> runs;

  for (const Interruption& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string mode = row.request.at("mode");
    if (!runs.count(mode)) {
      fs::remove_all(dir_ / "results");
      ServiceProcess service(dir_);
      Client client;
      Uninterrupted run;
      run.request = row.request;
      run.request["filename"] =
          client.upload(photos + (mode == "satellite" ? "match_640.jpg" : "reference.jpg"));
      fake_->clear_requests();
      auto [status, started] = client.post("/scan", run.request);
      ASSERT_EQ(status, 200) << started.dump();
      const std::string id = started.at("scan_id");
      run.status = client.wait_end(id);
      ASSERT_TRUE(run.status.at("completed").get<bool>()) << run.status.dump();
      ASSERT_GT(run.status.at("matches").get<std::int64_t>(), 0) << run.status.dump();
      run.csv = client.text("/export/" + id);
      run.seen = client.text("/export/" + id + "?format=geojson&seen=1");
      EXPECT_GE(json::parse(run.seen).at("features").size(),
                run.status.at("matches").get<std::size_t>());
      run.requests = fake_->requests();
      runs[mode] = std::move(run);
    }
    const json& request = runs[mode].request;
    const json& expected = runs[mode].status;
    const std::string& expected_csv = runs[mode].csv;
    const std::vector<std::string>& expected_requests = runs[mode].requests;
    ASSERT_GT(expected.at(row.done_counter).get<std::int64_t>(), 4)
        << "the pass is too short to interrupt: " << expected.dump();
    fs::remove_all(dir_ / "results");

    // Killed halfway through the pass.
    std::string id;
    std::vector<std::string> before_kill;
    json last_seen;
    {
      ServiceProcess service(dir_);
      Client client;
      fake_->clear_requests();
      auto [status, started] = client.post("/scan", request);
      ASSERT_EQ(status, 200);
      id = started.at("scan_id");
      const std::int64_t half = expected.at(row.done_counter).get<std::int64_t>() / 2;
      last_seen = client.wait_for(id, [&](const json& s) {
        return ended(s) ||
               (s.at("phase") == row.pass && s.at(row.done_counter).get<std::int64_t>() >= half);
      });
      ASSERT_FALSE(ended(last_seen)) << "ended before it could be interrupted: " << expected.dump();
      const auto [ended_as, took] = service.stop_with(row.signal);
      if (row.signal == SIGTERM) {
        EXPECT_TRUE(WIFEXITED(ended_as) && WEXITSTATUS(ended_as) == 0)
            << "wait status " << ended_as;
        EXPECT_LT(took, 3s);
        std::cout << "[ figure   ] " << row.name << ": SIGTERM to exit " << took.count() << " ms\n";
      }
      before_kill = fake_->requests();
    }

    // Started again: the scan is back, interrupted, with what it had.
    ServiceProcess service(dir_);
    Client client;
    fake_->clear_requests();
    const json back = client.get("/status/" + id);
    EXPECT_EQ(back.at("completed"), false);
    EXPECT_EQ(back.at("error"), kInterrupted);
    EXPECT_EQ(back.at("phase"), row.pass);
    EXPECT_GE(back.at("matches"), last_seen.at("matches"));
    for (std::size_t i = 0; i < back.at("results").size(); ++i)
      EXPECT_EQ(back["results"][i], expected["results"][i]) << "match " << i;
    const json listed = client.get("/scans").at("scans").at(0);
    EXPECT_EQ(listed.at("id"), id);
    EXPECT_EQ(listed.at("running"), false);
    EXPECT_EQ(listed.at("state"), "interrupted");

    // Resumed to the end.
    json key = json::object();
    if (request.contains("api_key")) key["api_key"] = request["api_key"];
    auto [status, resumed] = client.post("/resume/" + id, key);
    ASSERT_EQ(status, 200) << resumed.dump();
    const json final_status = client.wait_end(id);
    EXPECT_EQ(client.get("/scans/" + id).at("state"), "done");
    EXPECT_EQ(without_id(final_status), without_id(expected));
    EXPECT_EQ(client.text("/export/" + id), expected_csv);
    EXPECT_EQ(client.text("/export/" + id + "?format=geojson&seen=1"), runs[mode].seen);

    // The provider was asked for everything once, and again only for the
    // candidate in flight at the kill.
    const std::vector<std::string> after = fake_->requests();
    ASSERT_LE(before_kill.size(), expected_requests.size());
    ASSERT_LE(after.size(), expected_requests.size());
    EXPECT_TRUE(std::equal(before_kill.begin(), before_kill.end(), expected_requests.begin()));
    EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), expected_requests.rbegin()));
    const std::size_t asked = before_kill.size() + after.size();
    EXPECT_GE(asked, expected_requests.size()) << "some requests were never made";
    EXPECT_LE(asked - expected_requests.size(), row.requests_per_candidate);
  }
}

}  // namespace
}  // namespace quillmer::testing
