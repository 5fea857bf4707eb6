// The image codec on arbitrary bytes: the probe and the full decode never
// crash, and a decode that succeeds agrees with the probe on the size and
// gives a pixel buffer of exactly width × height × 3 bytes.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "platform/codec.h"

namespace {

// A header may claim up to the codec's ceiling of 120 million pixels, and
// the decoders allocate the whole grid before they find the data missing.
// Such inputs are probed but not decoded here, to keep each run quick; the
// ceiling itself is covered by the unit tests.
constexpr std::int64_t kMaxFuzzPixels = 1 << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto info = quillmer::probe_image(bytes);
  if (info) {
    FUZZ_CHECK(info->width >= 1 && info->height >= 1);
    FUZZ_CHECK(static_cast<std::int64_t>(info->width) * info->height <=
               quillmer::kMaxDecodedPixels);
    if (static_cast<std::int64_t>(info->width) * info->height > kMaxFuzzPixels) return 0;
  }
  const auto img = quillmer::decode_image(bytes);
  if (!img) return 0;
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(img->width == info->width && img->height == info->height);
  FUZZ_CHECK(img->rgb.size() == static_cast<std::size_t>(img->width) * img->height * 3);
  const quillmer::GreyImage grey = quillmer::to_grey(*img);
  FUZZ_CHECK(grey.px.size() == static_cast<std::size_t>(img->width) * img->height);
  return 0;
}
