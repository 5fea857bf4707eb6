// Header fields as the tests' servers and clients hand them over.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

namespace quillmer::testing {

// Orders header names regardless of case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
  }
};

// Header fields by name, each name's values in the order received.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

}  // namespace quillmer::testing
