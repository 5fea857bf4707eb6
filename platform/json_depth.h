// A guard for JSON text from outside: nlohmann's parser builds any depth on
// the heap, but copying, comparing and printing a value recurse once per
// level, so a reply of a few megabytes of "[" would overflow the stack of
// whatever thread later copies it. Text that nests deeper than this is
// treated as unreadable.
#pragma once

#include <string_view>

namespace quillmer {

inline constexpr int kMaxJsonDepth = 256;

// False when the arrays and objects of text (a JSON document, or what claims
// to be one) nest deeper than max_depth. Brackets inside strings do not count.
// Linear in the size of text.
bool json_nesting_within(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace quillmer
