// What a provider's answer means beyond its body: whether it refused the
// scan's key, asked it to slow down, said its quota is spent, is in trouble,
// or (for Mapillary's signed thumbnail addresses) that an address expired.
// Each provider says so in its own way, mostly in the body rather than the
// HTTP status, so each kind of request is heard by its own rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.h"

namespace quillmer {

// Who answers a request, and so how its answer is read.
enum class Speaker {
  streetview_metadata,  // JSON with "status"
  streetview_image,     // an image, or an HTTP status
  mapillary_graph,      // the Graph API: JSON, {"error": {"code": ...}} on failure
  mapillary_thumbnail,  // a signed CDN address that expires
  baidu_panorama,       // an image, or JSON with a non-zero "status" in its place
  tile,                 // a tile server: HTTP statuses only
};

enum class Heard {
  fine,           // an answer, or a failure that says nothing of the provider
  refused,        // the key or token was refused (tiles: this tile, perhaps alone)
  throttled,      // too fast: wait and ask again
  quota_spent,    // a total or daily quota is used up: waiting will not help soon
  in_trouble,     // the provider failed to answer (no connection, 5xx, its own error)
  stale_address,  // a thumbnail address that expired; the record has a fresh one
};

struct Hearing {
  Heard heard = Heard::fine;
  // What the provider said, for the scan's message: its own words where it
  // gave some ("The provided API key is invalid."), else its code or status
  // ("OVER_QUERY_LIMIT", "status 302", "HTTP 503", "no connection").
  std::string said;
  // Seconds the provider asked to wait (Retry-After), when it did.
  std::optional<double> retry_after;
};

// How `speaker`'s answer to one request is heard: `failure` when the request
// failed (its kind, status, body and Retry-After), else nullptr and `body`
// the reply (empty for a decoded image, which is always fine). Never throws.
Hearing hear(Speaker speaker, const FetchError* failure, std::string_view body = {});

// Retry-After as seconds to wait: delta-seconds or an HTTP date (a date in
// the past gives 0); nullopt when it is neither.
std::optional<double> retry_after_seconds(std::string_view value);

}  // namespace quillmer
