// POST /estimate: the scan estimate, computed on the request thread. A body
// the HTTP layer will not hand over never reaches the handler; a refusal of
// the estimate answers 400 with its message; any other failure (a missing
// bound, a value that is not a number) is left to the HTTP layer's 500 page.
#include "planning/estimate.h"
#include "platform/http_server.h"
#include "platform/refusal.h"
#include "server/service.h"

namespace quillmer {
namespace {

void answer_estimate(const http::Request& req, http::Response& res) {
  no_store(res);
  nlohmann::json data = http::parse_json_body(req);
  nlohmann::json reply;
  try {
    reply = estimate(data);
  } catch (const Refusal& refusal) {
    return http::reply_error(res, refusal.status, refusal.message);
  }
  http::reply_json(res, reply);
}

}  // namespace

void add_estimate_routes(http::App& app) { app.post("/estimate", answer_estimate); }

}  // namespace quillmer
