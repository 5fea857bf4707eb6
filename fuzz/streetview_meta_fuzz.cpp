// The Street View metadata reply on arbitrary bodies: the parser never
// throws; a point that is not covered comes back as asked; a covered one
// comes only from an object whose "status" is "OK", with each coordinate
// either the reply's or the asked one. The engine then reads the location
// as numbers and writes them as number text, which must not fail either.
#include <cstdint>
#include <string_view>

#include "engines/providers.h"
#include "engines/sweep_rules.h"
#include "fuzz/fuzz_check.h"

using nlohmann::json;
using quillmer::Number;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Number lat = Number::real(48.8584), lng = Number::integer(2);
  const quillmer::PanoramaLookup look = quillmer::parse_streetview_metadata(body, lat, lng);

  const json reply = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!look.covered) {
    FUZZ_CHECK(look.lat == lat.to_json() && look.lng == lng.to_json());
    return 0;
  }
  FUZZ_CHECK(reply.is_object() && reply.contains("status") && reply["status"] == "OK");
  const json* location = reply.contains("location") ? &reply["location"] : nullptr;
  FUZZ_CHECK(location == nullptr || location->is_object());
  auto expect = [&](const char* key, const json& got, Number asked) {
    if (location && location->contains(key))
      FUZZ_CHECK(got == (*location)[key]);
    else
      FUZZ_CHECK(got == asked.to_json());
  };
  expect("lat", look.lat, lat);
  expect("lng", look.lng, lng);

  const auto plat = Number::from_json(look.lat), plng = Number::from_json(look.lng);
  if (plat && plng) {
    const std::string text = quillmer::number_text(*plat) + "," + quillmer::number_text(*plng);
    FUZZ_CHECK(!text.empty());
    (void)quillmer::engine_detail::location_key(plat->value(), plng->value(), 5);
  }
  return 0;
}
