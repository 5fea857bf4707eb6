// The pieces of the reference photo upload: how a client file name gives the
// stored extension, the content-derived stem, and the store itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/refusal.h"

namespace quillmer {

// The extension of a client file name, dot included, ASCII lower-cased; ""
// when it has none. Only the last path component counts (after the last "/"
// or "\"); the extension starts at that component's last "." when some
// character other than "." stands before the dot within the component:
// "archive.txt.PNG" gives ".png", ".jpg", "..jpg" and "photo" give "".
std::string client_extension(std::string_view client_name);

// True for ".jpg", ".jpeg", ".png", ".webp" and ".bmp" (already lower-cased).
bool accepted_extension(std::string_view ext);

// The first 8 lower-case hexadecimal digits of the MD5 digest of content.
std::string content_stem(std::string_view content);

// An upload that passed every check made before anything is stored: the
// stored name (content stem and lower-cased extension) and the content of
// the "image" part, which points into the request body.
struct UploadAccepted {
  std::string name;
  std::string_view content;
};

// Reads an upload request from its Content-Type header and body, refusing
// with 400 and, in this order: no file part named "image" (no form-data body at all, one that does
// not parse, or only a plain field of that name): "No image"; the first such
// part with an empty client file name: "No file"; an extension that is not
// accepted: "Bad format". Touches no file.
std::variant<UploadAccepted, Refusal> read_upload(std::string_view content_type,
                                                  std::string_view body);

// Writes content to dir/name, replacing any file of that name. The bytes go
// to a fresh temporary file in dir first and are renamed into place, so a
// reader of dir/name sees either the old file or the whole new one. Throws
// std::runtime_error when anything fails; no temporary file is left behind.
void store_file_atomically(const std::filesystem::path& dir, const std::string& name,
                           std::string_view content);

}  // namespace quillmer
