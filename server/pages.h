// The confinement behind GET /static/<path:path>: which file a request path
// may name inside the static folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmer {

// The file that a request path (already percent-decoded) names inside root,
// with every symbolic link resolved; nullopt unless it is a regular file that
// lies inside root. Paths with a NUL, a backslash or a ".." segment, and
// absolute paths, are refused before anything is looked up.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root,
                                                   std::string_view rel);

}  // namespace quillmer
