// Quillmer: start-up and a clean stop. Fixes the base directory, makes the
// working folders, creates the scan registry, registers every route, prints
// the banner, opens the browser (packaged builds only) and serves HTTP on
// port 5001 until SIGINT, SIGTERM or SIGHUP (the terminal window closed).
// Then it stops accepting, lets each running scan stop at its next
// candidate, keeps it as interrupted (resumable after the next start),
// closes the scan store and exits 0; a second signal exits at once.
//
// It listens on the loopback address only, so that nothing outside this
// computer can reach it; `--listen ADDRESS` (or QUILLMER_LISTEN=ADDRESS,
// for the installed program started from the menu) picks another address.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "engines/provider_env.h"
#include "platform/data_dir.h"
#include "platform/http_server.h"
#include "scans/registry.h"
#include "server/service.h"
#include "store/scan_store.h"

#ifndef QUILLMER_PACKAGED
#define QUILLMER_PACKAGED 0
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kPort = 5001;
constexpr const char* kLocalUrl = "http://127.0.0.1:5001";
constexpr auto kBrowserDelay = std::chrono::milliseconds(1500);
// How long the running scans get to stop at their next candidate; the whole
// stop stays within three seconds.
constexpr auto kScanStopLimit = std::chrono::milliseconds(2500);

// The signals that stop the service.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for the stop signals on a thread of its own (every other thread
// blocks them): the first calls on_stop, a second ends the process at once.
void watch_stop_signals(std::function<void()> on_stop) {
  std::thread([on_stop = std::move(on_stop)] {
    const sigset_t set = stop_signals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    std::cerr << "\nStopping: the running scans are kept and can be resumed"
                 " (press Ctrl-C again to quit at once)"
              << std::endl;
    on_stop();
    if (sigwait(&set, &signal) == 0) std::_Exit(1);
  }).detach();
}

fs::path base_dir() {
#if QUILLMER_PACKAGED
  // Installed copy: everything lives beside the executable.
  return fs::read_symlink("/proc/self/exe").parent_path();
#else
  // Development: the source tree, where templates/ and static/ are.
  return fs::path(QUILLMER_SOURCE_DIR);
#endif
}

// The folder that holds uploads/ and results/: the base directory, except in
// an installed copy whose folder this user may not write (a system-wide
// install), which keeps them in the user's data folder, by default
// ~/.local/share/quillmer. The page, its assets and the icon are still read
// from the base directory.
// QUILLMER_DATA_DIR, when set, names that folder instead.
fs::path data_dir(const fs::path& base) {
  if (const char* dir = std::getenv("QUILLMER_DATA_DIR"); dir && *dir) return fs::path(dir);
#if QUILLMER_PACKAGED
  return quillmer::writable_data_dir(base, quillmer::dir_is_writable(base), "quillmer",
                                     std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
#else
  return base;
#endif
}

// The banner is exact bytes: two leading blanks, U+00B7 MIDDLE DOT in UTF-8.
void print_banner() {
  std::cout << "\n"
               "  Quillmer v2.0 | Mapillary \xC2\xB7 Google SV \xC2\xB7 Baidu \xC2\xB7 Satellite\n"
               "  "
            << kLocalUrl << "\n\n"
            << std::flush;
}

// Opens url in the desktop's default browser without waiting for it; a
// missing opener is ignored (the address is in the banner anyway).
void open_browser(const std::string& url) {
#if defined(_WIN32)
  std::system(("start \"\" \"" + url + "\"").c_str());
#else
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::string arg0 = opener, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
    // Reap the opener on this thread, which nothing waits for.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
#endif
}

// One-shot timer on a detached thread; the future is ready once it has fired.
std::shared_future<void> start_browser_timer() {
  auto fired = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = fired->get_future().share();
  std::thread([fired] {
    std::this_thread::sleep_for(kBrowserDelay);
    try {
      open_browser(kLocalUrl);
    } catch (...) {
    }
    fired->set_value();
  }).detach();
  return done;
}

constexpr const char* kUsage =
    "usage: quillmer [--listen ADDRESS]\n"
    "  --listen ADDRESS  numeric IPv4 or IPv6 address to listen on (default 127.0.0.1,\n"
    "                    this computer only; also read from QUILLMER_LISTEN). Anyone who\n"
    "                    can reach another address can use the service.\n";

// The address to listen on: --listen, else QUILLMER_LISTEN, else loopback.
// nullopt (after a message) for a command line it does not understand.
std::optional<std::string> listen_address(int argc, char** argv) {
  const char* env = std::getenv("QUILLMER_LISTEN");
  std::string host = env && *env ? env : kDefaultHost;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      host = arg.substr(9);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else {
      std::cerr << "quillmer: unknown argument " << arg << "\n" << kUsage;
      return std::nullopt;
    }
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> host = listen_address(argc, argv);
  if (!host) return 2;

  // Few allocator arenas, so that the large blocks of a status reply of a
  // scan with many matches (tens of megabytes), which the allocator keeps
  // for reuse once the reply is sent, are kept by a few arenas rather than
  // by one for each handler thread.
  mallopt(M_ARENA_MAX, 2);

  // Before any other thread starts, so that each one inherits the mask and
  // only the watcher sees the stop signals.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  fs::path base;
  try {
    base = base_dir();
  } catch (const fs::filesystem_error& e) {
    std::cerr << "Traceback: cannot find the base directory\n  " << e.what() << std::endl;
    return 1;
  }
  const fs::path data = data_dir(base);
  const fs::path uploads = data / "uploads";
  const fs::path results = data / "results";

  quillmer::http::App app;

  try {
    fs::create_directories(uploads);
    fs::create_directories(results);
  } catch (const fs::filesystem_error& e) {
    std::cerr << "Traceback: cannot create the working folders\n"
              << "  std::filesystem::filesystem_error: " << e.what() << std::endl;
    return 1;
  }

  quillmer::Registry scans;

  // Scans are kept in results/scans.db. A file that is not a database or is
  // damaged is moved aside by the store; any other failure to open it (no
  // access, a full disk, an I/O error) leaves it untouched and ends the start:
  // running on would hide every kept scan.
  std::shared_ptr<quillmer::store::ScanStore> store;
  const std::filesystem::path db_file = results / "scans.db";
  bool unclean = false;
  try {
    auto opened = quillmer::store::ScanStore::open(db_file);
    if (opened.notice) std::cerr << *opened.notice << std::endl;
    unclean = opened.unclean;
    store = std::move(opened.store);
    try {
      quillmer::restore_scans(store, scans);
    } catch (const quillmer::store::SqliteError& e) {
      // Damage SQLite met reading the scans back: the file goes aside, as
      // when it is met on opening, and the service starts with a new one.
      if (!quillmer::store::is_damage(e)) throw;
      store.reset();
      quillmer::store::note_damage(db_file, e.what());
      opened = quillmer::store::ScanStore::open(db_file);
      if (opened.notice) std::cerr << *opened.notice << std::endl;
      unclean = false;
      store = std::move(opened.store);
    }
  } catch (const std::exception& e) {
    std::cerr << "Quillmer cannot use its scan database " << db_file.string() << " (" << e.what()
              << "). The file was left as it is.\n"
              << "Check that " << results.string()
              << " can be written (not read-only, not full, owned by this user) and that "
                 "the path is a file, then start Quillmer again."
              << std::endl;
    return 1;
  }

  quillmer::ServiceConfig config;
  config.base_dir = base;
  config.data_dir = data;
  config.env = quillmer::compiled_engine_env();
  config.store = store;

  quillmer::add_page_routes(app, config);
  quillmer::add_upload_routes(app, config);
  quillmer::add_scan_routes(app, config, scans);
  quillmer::add_export_routes(app, scans, store);
  quillmer::add_match_routes(app, config, scans);
  quillmer::add_estimate_routes(app);

  print_banner();

  std::shared_future<void> browser_opened;
  if (QUILLMER_PACKAGED) browser_opened = start_browser_timer();

  if (!app.bind(*host, kPort)) {
    // The browser is still opened on the address, as promised at start.
    if (browser_opened.valid()) browser_opened.wait();
    return 1;
  }
  watch_stop_signals([&app] { app.stop(); });
  // A file left open by a crash or a power cut is read whole once, beside
  // the requests, now that they are served; damage found is moved aside at
  // the next start. The check stops with the service.
  std::jthread check;
  if (unclean)
    check = std::jthread([db_file](std::stop_token stop) {
      if (auto found = quillmer::store::ScanStore::check(db_file, stop))
        std::cerr << "The scan database " << db_file.string() << " is damaged (" << *found
                  << "); it will be moved aside when Quillmer next starts." << std::endl;
    });
  app.run();

  if (!scans.workers().stop(kScanStopLimit)) {
    // A scan still in the middle of a request or a comparison: its last
    // checkpoint is saved, so it comes back interrupted all the same. The
    // database is safe to leave open (its journal is replayed at the next
    // start).
    std::cerr << "Some scans did not stop in time; they come back interrupted." << std::endl;
    std::_Exit(0);
  }
  std::cerr << "Stopped." << std::endl;
  return 0;
}
