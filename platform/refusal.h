// A request refused: the status to answer and the short message the reply
// carries as {"error": message}. Checks return it beside their result, or
// throw it from deep inside a computation.
#pragma once

#include <string>

namespace quillmer {

struct Refusal {
  int status = 400;
  std::string message;
};

}  // namespace quillmer
