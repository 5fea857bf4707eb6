// The Mapillary image search reply on arbitrary bodies: the parser never
// throws and gives only objects; a split search keeps the first record of
// each id, in order, and refuses (by exception) a record without an id.
#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string_view>

#include "engines/providers.h"
#include "fuzz/fuzz_check.h"
#include "platform/json_depth.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<json> records = quillmer::parse_mapillary_reply(body);
  for (const json& r : records) FUZZ_CHECK(r.is_object());
  // Records come only from replies shallow enough to copy and compare.
  if (!records.empty()) FUZZ_CHECK(quillmer::json_nesting_within(body));

  const bool all_have_ids =
      std::all_of(records.begin(), records.end(), [](const json& r) { return r.contains("id"); });
  // A search of two sub-boxes keeps each id once.
  using quillmer::Number;
  quillmer::MapillarySearch search(
      {Number::integer(0), Number::integer(0), Number::real(0.08), Number::real(0.16)});
  std::vector<json> unique;
  try {
    unique = search.take(0, records).fresh;
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!all_have_ids);
    return 0;
  }
  FUZZ_CHECK(all_have_ids);

  // The same list, worked out the slow way.
  std::set<json> seen;
  std::size_t k = 0;
  for (const json& r : records) {
    if (!seen.insert(r.at("id")).second) continue;
    FUZZ_CHECK(k < unique.size() && unique[k] == r);
    ++k;
  }
  FUZZ_CHECK(k == unique.size());
  return 0;
}
