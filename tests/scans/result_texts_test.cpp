// The results' texts as readers take them: from any index, across the
// blocks the log seals, and after a scan goes back to a checkpoint.
#include "scans/result_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/number.h"

namespace quillmer {
namespace {

constexpr std::size_t B = ResultLog::kBlockSize;

// Result i's text; a comma inside it, as links and scores have.
std::string text(std::size_t i, const std::string& pass = "a,b") {
  return R"({"lat":)" + std::to_string(i) + R"(,"lng":2.5,"phase":")" + pass +
         R"(","score":61.5,"scores":{"phash":61.5}})";
}

// What taking results from `first` on must give: texts [first, end) joined by ",".
std::string joined(std::size_t first, std::size_t end, std::size_t renewed_from = SIZE_MAX) {
  std::string out;
  for (std::size_t i = first; i < end; ++i)
    out += (i > first ? "," : "") + text(i, i >= renewed_from ? "new" : "a,b");
  return out;
}

std::string taken(const ResultLog& log, std::size_t first) {
  ResultTexts t = log.from(first);
  std::string out;
  t.join_to(out);
  EXPECT_EQ(out.size(), t.text_size());
  EXPECT_EQ(t.size(), first < log.size() ? log.size() - first : 0);
  return out;
}

TEST(ResultLog, ReadersTakeAnySliceAcrossSealedBlocks) {
  ResultLog log;
  EXPECT_EQ(taken(log, 0), "");
  const std::size_t n = 2 * B + 7;
  for (std::size_t i = 0; i < n; ++i) log.append(text(i));
  ASSERT_EQ(log.size(), n);
  for (std::size_t first :
       {std::size_t{0}, std::size_t{1}, B - 1, B, B + 1, 2 * B, n - 1, n, n + 1, std::size_t(-1)}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(taken(log, first), first < n ? joined(first, n) : "");
  }
  // At most `limit` of them, ending in a sealed block, at its edge or in the open one.
  for (std::size_t first : {std::size_t{0}, std::size_t{5}, B, n - 2}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, B - 5, B, B + 1, 2 * B, n}) {
      SCOPED_TRACE(std::to_string(first) + " " + std::to_string(limit));
      ResultTexts t = log.from(first, limit);
      const std::size_t end = std::min(n, first + limit);
      std::string out;
      t.join_to(out);
      EXPECT_EQ(out, joined(first, end));
      EXPECT_EQ(out.size(), t.text_size());
      EXPECT_EQ(t.size(), end - first);
    }
  }
  // What a reader took stays as it was while the log grows.
  ResultTexts before = log.from(B + 3);
  for (std::size_t i = n; i < n + B; ++i) log.append(text(i));
  std::string out;
  before.join_to(out);
  EXPECT_EQ(out, joined(B + 3, n));
  const std::vector<SharedResult> matches = before.matches();
  ASSERT_EQ(matches.size(), n - B - 3);
  EXPECT_EQ(number_text(matches.front()->lat), std::to_string(B + 3));
  EXPECT_EQ(matches.front()->phase, "a,b");
}

TEST(ResultLog, GoingBackKeepsTheFirstResultsAndAppendsAfterThem) {
  const std::size_t n = 2 * B + 3;
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, B, B + 5, 2 * B, n - 1, n, 3 * B}) {
    SCOPED_TRACE(keep);
    ResultLog log;
    for (std::size_t i = 0; i < n; ++i) log.append(text(i));
    log.truncate(keep);
    const std::size_t kept = std::min(keep, n);
    ASSERT_EQ(log.size(), kept);
    for (std::size_t i = kept; i < kept + B + 1; ++i) log.append(text(i, "new"));
    for (std::size_t first : {std::size_t{0}, kept / 2, kept, kept + B})
      EXPECT_EQ(taken(log, first), joined(first, kept + B + 1, kept));
  }
}

}  // namespace
}  // namespace quillmer
