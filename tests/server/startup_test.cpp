// Runs the built quillmer executable (development mode: its base directory
// is the source tree) and watches its start-up from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/http_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBanner =
    "\n"
    "  Quillmer v2.0 | Mapillary \xC2\xB7 Google SV \xC2\xB7 Baidu \xC2\xB7 Satellite\n"
    "  http://127.0.0.1:5001\n"
    "\n";

// The executable sits in the build directory, one level above this test.
fs::path quillmer_executable() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillmer";
}

// A listening socket on 0.0.0.0:5001, or -1 when the port is not free.
int hold_port_5001() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5001);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service as a child process with its standard output and error piped.
class Service {
 public:
  Service() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string exe = quillmer_executable().string();
    char* argv[] = {exe.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }

  ~Service() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it holds n bytes or `wait` passes.
  std::string read_stdout(std::size_t n, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (stdout_.size() < n && std::chrono::steady_clock::now() < until) drain(out_, stdout_, 50);
    return stdout_;
  }

  // The exit status once the process has ended within `wait`.
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      drain(out_, stdout_, 0);
      drain(err_, stderr_, 0);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      else
        std::this_thread::sleep_for(20ms);
    }
    if (status_) {
      while (drain(out_, stdout_, 0)) {
      }
      while (drain(err_, stderr_, 0)) {
      }
    }
    return status_;
  }

  const std::string& err() const { return stderr_; }

 private:
  static bool drain(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
  std::optional<int> status_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(quillmer_executable()))
        << "build the quillmer executable first: " << quillmer_executable();
  }
};

// Both runs need port 5001, so they share one test and never run at once.
TEST_F(StartupTest, StartsAndServesThenRefusesATakenPort) {
  int probe = hold_port_5001();
  if (probe < 0) GTEST_SKIP() << "port 5001 is in use by another program";
  ::close(probe);

  {
    SCOPED_TRACE("normal start");
    // A folder that is already there is left as it is.
    const fs::path root = QUILLMER_SOURCE_ROOT;
    fs::create_directories(root / "uploads");
    const fs::path marker = root / "uploads" / ("startup-test-" + std::to_string(::getpid()));
    std::ofstream(marker) << "kept";

    Service service;
    std::string out = service.read_stdout(kBanner.size(), 10s);
    EXPECT_EQ(out.substr(0, kBanner.size()), kBanner);
    EXPECT_TRUE(fs::is_directory(root / "uploads"));
    EXPECT_TRUE(fs::is_directory(root / "results"));
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);

    quillmer::testing::HttpClient client("127.0.0.1", 5001);
    auto res = client.Get("/favicon.ico");
    for (int attempt = 0; attempt < 100 && !res; ++attempt) {
      std::this_thread::sleep_for(50ms);
      res = client.Get("/favicon.ico");
    }
    ASSERT_TRUE(res) << "the service does not answer on port 5001";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
  }  // stopped here

  {
    SCOPED_TRACE("port taken");
    int holder = -1;
    for (int attempt = 0; attempt < 100 && holder < 0; ++attempt) {
      holder = hold_port_5001();
      if (holder < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(holder, 0) << "port 5001 was not released";
    Service service;
    auto status = service.wait_exit(10s);
    ::close(holder);
    ASSERT_TRUE(status.has_value()) << "still running with port 5001 taken";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(service.err().find("5001"), std::string::npos) << service.err();
    EXPECT_NE(service.err().find("in use"), std::string::npos) << service.err();
  }
}

}  // namespace
