#include "platform/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_tls.h"

namespace quillmer {
namespace {

namespace fs = std::filesystem;

TEST(WritableDataDir, BesideTheExecutableWhenWritableElseTheUsersDataFolder) {
  struct Case {
    bool writable;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A writable folder wins whatever the environment says.
      {true, "/data", "/home/ann", "/opt/q"},
      {true, nullptr, nullptr, "/opt/q"},
      // System-wide install: XDG_DATA_HOME first, then ~/.local/share.
      {false, "/data", "/home/ann", "/data/quillmer"},
      {false, nullptr, "/home/ann", "/home/ann/.local/share/quillmer"},
      // Empty and relative values count as unset.
      {false, "", "/home/ann", "/home/ann/.local/share/quillmer"},
      {false, "data", "/home/ann", "/home/ann/.local/share/quillmer"},
      {false, nullptr, "", "/opt/q"},
      {false, nullptr, "ann", "/opt/q"},
      {false, nullptr, nullptr, "/opt/q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writable ? "writable" : "read-only") +
                 " xdg=" + (c.xdg ? c.xdg : "(unset)") + " home=" + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(writable_data_dir("/opt/q", c.writable, "quillmer", c.xdg, c.home),
              fs::path(c.expected));
  }
}

TEST(DirIsWritable, FollowsTheFolderMode) {
  const fs::path dir = testing::make_temp_dir();
  EXPECT_TRUE(dir_is_writable(dir));
  EXPECT_FALSE(dir_is_writable(dir / "missing"));
  ::chmod(dir.c_str(), 0555);
  // The superuser may write into any folder, so only others see it read-only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(dir_is_writable(dir));
  }
  ::chmod(dir.c_str(), 0755);
}

}  // namespace
}  // namespace quillmer
