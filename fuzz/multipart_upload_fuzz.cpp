// The upload route's reading of a request: the multipart/form-data parser
// and the checks made before anything is stored, then the codec's probe of
// the accepted content, as the route makes it of the stored copy.
//
// Input: the Content-Type header, a line feed, then the body. An input
// without a line feed is a body under the type
// `multipart/form-data; boundary=XyZ`.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "platform/codec.h"
#include "platform/multipart.h"
#include "server/upload.h"

namespace {

bool points_into(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = "multipart/form-data; boundary=XyZ";
  std::string_view body = input;
  if (std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    content_type = input.substr(0, nl);
    body = input.substr(nl + 1);
  }

  const auto parts = quillmer::multipart::parse_form(content_type, body);
  const quillmer::multipart::Part* image = nullptr;
  if (parts) {
    FUZZ_CHECK(!parts->empty());
    for (const auto& p : *parts) {
      FUZZ_CHECK(points_into(p.content, body));
      if (!image && p.name == "image" && p.filename) image = &p;
    }
  }

  const auto upload = quillmer::read_upload(content_type, body);
  if (const auto* refusal = std::get_if<quillmer::Refusal>(&upload)) {
    const std::string& m = refusal->message;
    FUZZ_CHECK(m == "No image" || m == "No file" || m == "Bad format");
    FUZZ_CHECK((m == "No image") == (image == nullptr));
    return 0;
  }
  const auto& accepted = std::get<quillmer::UploadAccepted>(upload);
  FUZZ_CHECK(image != nullptr && !image->filename->empty());
  FUZZ_CHECK(accepted.content.data() == image->content.data() &&
             accepted.content.size() == image->content.size());
  FUZZ_CHECK(points_into(accepted.content, body));
  // Stem of 8 lower-case hex digits, then an accepted extension: a name that
  // stays inside the upload folder.
  const std::string& name = accepted.name;
  FUZZ_CHECK(name.size() > 8 && is_lower_hex(std::string_view(name).substr(0, 8)));
  FUZZ_CHECK(quillmer::accepted_extension(std::string_view(name).substr(8)));
  FUZZ_CHECK(name.substr(0, 8) == quillmer::content_stem(accepted.content));

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(accepted.content.data());
  const auto info = quillmer::probe_image(std::span(bytes, accepted.content.size()));
  if (info) FUZZ_CHECK(info->width >= 1 && info->height >= 1);
  return 0;
}
