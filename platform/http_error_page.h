// The short HTML pages that the HTTP layer answers on its own (unknown path,
// wrong method, oversized or unreadable body, failed handler).
#pragma once

#include <string>
#include <string_view>

namespace quillmer::http {

// The reason phrase of a status, e.g. "Not Found"; "Error" for one it does
// not know.
std::string_view reason_phrase(int status);

// A complete HTML document naming the status and saying in one sentence what
// went wrong. Served as "text/html; charset=utf-8".
std::string error_page(int status);

// The page that answers OPTIONS: the methods that the path takes.
std::string options_page(std::string_view allow);

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

}  // namespace quillmer::http
