// The static folder's confinement on arbitrary request paths, over a real
// folder tree with files, sub-folders and symbolic links that point inside,
// outside (to a sibling whose name shares the root's prefix, and by absolute
// path), to nothing, and at themselves. Whatever the path, a file that comes
// back is a regular file that lies inside the root.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/temp_dir.h"
#include "server/pages.h"

namespace fs = std::filesystem;
using quillmer::fuzz::write_file;

namespace {

struct Tree {
  quillmer::fuzz::TempDir tmp;
  fs::path root;       // the folder handed in: a link to real_root
  fs::path real_root;  // canonical
  fs::path outside;

  Tree() {
    const fs::path base = tmp.path();
    fs::create_directories(base / "static" / "css" / "deep");
    fs::create_directories(base / "static-private");
    fs::create_directories(base / "outside");
    write_file(base / "static" / "index.html", "<p>page</p>");
    write_file(base / "static" / "app.js", "void 0;");
    write_file(base / "static" / "css" / "site.css", "p{}");
    write_file(base / "static" / "css" / "deep" / "a.txt", "a");
    write_file(base / "static-private" / "key.txt", "private");
    write_file(base / "outside" / "secret.txt", "secret");
    const fs::path s = base / "static";
    fs::create_symlink("index.html", s / "home.html");                          // inside
    fs::create_directory_symlink("css", s / "styles");                          // inside
    fs::create_symlink("css/../app.js", s / "up.js");                           // inside, via ..
    fs::create_symlink("../outside/secret.txt", s / "leak.txt");                // outside
    fs::create_directory_symlink("../static-private", s / "private");           // prefix sibling
    fs::create_directory_symlink(base / "outside", s / "abs");                  // absolute
    fs::create_symlink("/etc/passwd", s / "passwd");                            // system file
    fs::create_directory_symlink("..", s / "css" / "parent");                   // back to root
    fs::create_directory_symlink("../..", s / "css" / "deep" / "grandparent");  // climbs out
    fs::create_symlink("missing.txt", s / "dangling");                          // to nothing
    fs::create_symlink("loop", s / "loop");                                     // to itself
    fs::create_directory_symlink("static", base / "root-link");
    root = base / "root-link";
    real_root = fs::canonical(s);
    outside = fs::canonical(base / "outside");
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

bool strictly_inside(const fs::path& dir, const fs::path& file) {
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f)
    if (f == file.end() || *d != *f) return false;
  return f != file.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tree& t = tree();
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  const auto found = quillmer::confined_file(t.root, rel);
  if (!found) return 0;
  std::error_code ec;
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*found, ec)) && !ec);
  FUZZ_CHECK(fs::canonical(*found, ec) == *found && !ec);
  FUZZ_CHECK(strictly_inside(t.real_root, *found));
  FUZZ_CHECK(!strictly_inside(t.outside, *found));
  // Paths that climb, are absolute or hold a backslash never get this far.
  FUZZ_CHECK(!rel.empty() && rel.front() != '/' && rel.find('\\') == rel.npos);
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    FUZZ_CHECK(rel.substr(start, slash == rel.npos ? rel.npos : slash - start) != "..");
    if (slash == rel.npos) break;
    start = slash + 1;
  }
  return 0;
}
