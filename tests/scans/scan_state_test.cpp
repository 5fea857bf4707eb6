// How a scan stands, by each way it can end, as the record says it, as a
// restart reads it back, and as the list of scans shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "scans/registry.h"
#include "scans/scan_record.h"
#include "server/service.h"
#include "store/scan_store.h"
#include "tests/support/served_app.h"
#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<store::ScanStore> open_store(const fs::path& file) {
  return store::ScanStore::open(file).store;
}

TEST(ScanState, EachWayAScanEndsAndWhatARestartReadsBack) {
  struct Case {
    const char* name;
    std::function<void(ScanRecord&)> run;  // what the worker did
    bool worker_ends;                      // the worker called worker_done()
    ScanState now, after_restart;
  };
  const Case cases[] = {
      {"finished", [](ScanRecord& r) { r.finish(); }, true, ScanState::done, ScanState::done},
      {"a notice on a finished scan",
       [](ScanRecord& r) {
         r.finish();
         r.set_notice("No Mapillary images found in this area.");
       },
       true, ScanState::done, ScanState::done},
      {"cancelled in a coarse pass, left where it stood",
       [](ScanRecord& r) {
         r.set_phase("coarse");
         r.cancel();
       },
       true, ScanState::cancelled, ScanState::cancelled},
      {"cancelled in a fine pass, which finishes it",
       [](ScanRecord& r) {
         r.cancel();
         r.finish();
       },
       true, ScanState::cancelled, ScanState::cancelled},
      {"failed", [](ScanRecord& r) { r.fail("Fine pass too large"); }, true, ScanState::failed,
       ScanState::failed},
      {"failed after a cancel",
       [](ScanRecord& r) {
         r.cancel();
         r.fail("kaput");
       },
       true, ScanState::failed, ScanState::failed},
      {"stopped by its provider",
       [](ScanRecord& r) {
         r.set_phase("coarse");
         r.checkpoint("coarse", 3);
         r.halt("Google refused the API key: The provided API key is invalid.", true);
       },
       true, ScanState::failed, ScanState::failed},
      {"stopped with the service",
       [](ScanRecord& r) {
         r.set_phase("coarse");
         r.checkpoint("coarse", 3);
         r.request_stop();
       },
       true, ScanState::interrupted, ScanState::interrupted},
      {"finished just as the service stopped",
       [](ScanRecord& r) {
         r.finish();
         r.request_stop();
       },
       true, ScanState::done, ScanState::done},
      {"cancelled, then the service stopped",
       [](ScanRecord& r) {
         r.cancel();
         r.request_stop();
       },
       true, ScanState::cancelled, ScanState::cancelled},
      {"still running when the process died", [](ScanRecord& r) { r.set_phase("fine"); }, false,
       ScanState::running, ScanState::interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = fs::path(testing::make_temp_dir()) / "scans.db";
    std::string id;
    {
      auto kept = open_store(file);
      Registry scans;
      auto record = scans.new_scan(
          "google", ScanOrigin{"2026-12-15T10:00:00Z", "{}", "a.jpg", R"({"mode":"google"})"});
      record->keep_in(kept);
      id = record->id();
      EXPECT_EQ(record->state(), ScanState::running);
      c.run(*record);
      if (c.worker_ends) record->worker_done();
      EXPECT_EQ(state_name(record->state()), std::string(state_name(c.now)));
      EXPECT_EQ(record->running(), c.now == ScanState::running);
      EXPECT_EQ(record->interrupted(), c.now == ScanState::interrupted);
    }
    auto kept = open_store(file);
    Registry restored;
    ASSERT_EQ(restore_scans(kept, restored), 1u);
    auto back = restored.find(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(state_name(back->state()), std::string(state_name(c.after_restart)));
    // Resumable: interrupted, or stopped by its provider.
    EXPECT_EQ(back->resumable(), c.after_restart == ScanState::interrupted ||
                                     std::string(c.name) == "stopped by its provider");
    const auto rows = kept->load_all();
    ASSERT_EQ(rows.size(), 1u);
    if (c.worker_ends) {
      EXPECT_EQ(rows[0].row.state, std::string(state_name(c.now)));
    }
  }
}

// A scan that the service stopped is resumed as any interrupted one, and
// then runs again.
TEST(ScanState, AStoppedScanResumes) {
  auto kept = open_store(fs::path(testing::make_temp_dir()) / "scans.db");
  Registry scans;
  auto record = scans.new_scan("google", ScanOrigin{"2026-12-15T10:00:00Z", "{}", "a.jpg", "{}"});
  record->keep_in(kept);
  record->set_phase("coarse");
  record->checkpoint("coarse", 2);
  record->request_stop();
  record->worker_done();
  ASSERT_EQ(record->state(), ScanState::interrupted);
  ASSERT_TRUE(record->resume(kept));
  EXPECT_EQ(record->state(), ScanState::running);
  ASSERT_TRUE(record->resume_point());
  EXPECT_EQ(record->resume_point()->pass, "coarse");
  EXPECT_EQ(record->resume_point()->next, 2);
}

// A scan its provider stopped keeps its checkpoint and notes through a
// restart, and resumes from there; one that failed otherwise does not.
TEST(ScanState, AScanItsProviderStoppedResumesAfterARestart) {
  const fs::path file = fs::path(testing::make_temp_dir()) / "scans.db";
  std::string halted, failed;
  {
    auto kept = open_store(file);
    Registry scans;
    for (std::string* id : {&halted, &failed}) {
      auto record =
          scans.new_scan("google", ScanOrigin{"2026-12-15T10:00:00Z", "{}", "a.jpg", "{}"});
      record->keep_in(kept);
      *id = record->id();
      record->set_phase("coarse");
      record->remember({{"hit", {40, 116}}});
      record->checkpoint("coarse", 4);
      record->remember({{"hit", {41, 117}}});  // after the checkpoint: dropped
      if (id == &halted)
        record->halt("Google is not answering (HTTP 503, 6 requests in a row).", false);
      else
        record->fail("Fine pass too large");
      record->worker_done();
      EXPECT_EQ(record->state(), ScanState::failed);
    }
  }
  auto kept = open_store(file);
  Registry restored;
  ASSERT_EQ(restore_scans(kept, restored), 2u);
  auto back = restored.find(halted);
  ASSERT_TRUE(back && back->resumable());
  EXPECT_FALSE(back->key_refused());
  ASSERT_TRUE(back->resume(kept));
  EXPECT_EQ(back->state(), ScanState::running);
  EXPECT_FALSE(back->resumable());
  const ScanSnapshot s = back->snapshot();
  EXPECT_EQ(s.phase, "coarse");
  EXPECT_EQ(s.error, std::nullopt);
  ASSERT_TRUE(back->resume_point());
  EXPECT_EQ(back->resume_point()->next, 4);
  EXPECT_EQ(back->resume_point()->notes, (std::vector<nlohmann::json>{{{"hit", {40, 116}}}}));
  auto other = restored.find(failed);
  EXPECT_FALSE(other->resumable());
  EXPECT_FALSE(other->resume(kept));
}

// GET /scans/<sid>: the entry of that scan alone, as the list shows it.
TEST(ScanState, OneScansEntryByItsId) {
  Registry scans;
  auto done = scans.new_scan(
      "satellite", ScanOrigin{"2026-12-15T10:00:00Z", R"({"south":1,"west":2,"north":3,"east":4})",
                              "a.jpg", "{}"});
  done->finish();
  done->worker_done();
  auto running = scans.new_scan("google", ScanOrigin{"2026-12-15T11:00:00Z", "{}", "b.jpg", "{}"});
  ServiceConfig config;
  config.base_dir = testing::make_temp_dir();
  testing::ServedApp served;
  add_scan_routes(served.app(), config, scans);
  ASSERT_TRUE(served.serve());
  auto client = served.client(5);

  auto list = client.Get("/scans");
  ASSERT_TRUE(list);
  const nlohmann::json all = nlohmann::json::parse(list->body).at("scans");
  for (const auto& [record, state] : {std::pair{done, "done"}, std::pair{running, "running"}}) {
    auto res = client.Get("/scans/" + record->id());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const nlohmann::json entry = nlohmann::json::parse(res->body);
    EXPECT_EQ(entry.at("state"), state);
    const std::string id = record->id();
    const auto listed = std::find_if(all.begin(), all.end(),
                                     [&id](const nlohmann::json& e) { return e.at("id") == id; });
    ASSERT_NE(listed, all.end());
    EXPECT_EQ(*listed, entry);
  }
  auto unknown = client.Get("/scans/0badf00d");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "{\"error\":\"Not found\"}\n");
  running->request_stop();
  running->worker_done();
}

}  // namespace
}  // namespace quillmer
