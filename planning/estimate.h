// The scan estimate: how many points, images or tiles a scan would fetch and
// what a Street View scan may cost. Pure: counts only, never builds a grid.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmer {

// data is the parsed request body. Returns the estimate object for the mode
// (the empty object for an unknown mode). Throws Refusal (platform/refusal.h,
// status 400) for the inputs it refuses (a spacing not above 0, a
// mid-latitude outside (-90, 90), a count that would take too many steps or
// does not fit a 64-bit integer), and any other exception for a malformed
// request (a missing bound, a value that is not a number), which the HTTP
// layer answers 500.
nlohmann::json estimate(const nlohmann::json& data);

}  // namespace quillmer
