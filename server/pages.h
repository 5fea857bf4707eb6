// Serving files: the confinement behind GET /static/<path:path> (which file
// a request path may name inside the static folder), reading a file whole,
// and the media type a file's extension gives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmer {

// The whole content of a file; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// The Content-Type for a file by its extension (any case);
// "application/octet-stream" for an extension not known.
std::string_view content_type_for(const std::filesystem::path& file);

// The file that a request path (already percent-decoded) names inside root,
// with every symbolic link resolved; nullopt unless it is a regular file that
// lies inside root. Paths with a NUL, a backslash or a ".." segment, and
// absolute paths, are refused before anything is looked up.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root,
                                                   std::string_view rel);

}  // namespace quillmer
