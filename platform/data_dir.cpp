#include "platform/data_dir.h"

#include <unistd.h>

namespace quillmer {

namespace fs = std::filesystem;

namespace {

bool usable(const char* dir) { return dir != nullptr && fs::path(dir).is_absolute(); }

}  // namespace

fs::path writable_data_dir(const fs::path& exe_dir, bool exe_dir_writable, std::string_view app,
                           const char* xdg_data_home, const char* home) {
  if (exe_dir_writable) return exe_dir;
  if (usable(xdg_data_home)) return fs::path(xdg_data_home) / app;
  if (usable(home)) return fs::path(home) / ".local" / "share" / app;
  return exe_dir;
}

bool dir_is_writable(const fs::path& dir) {
  // access() answers for the real user and also reports a read-only mount.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace quillmer
