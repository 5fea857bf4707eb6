// A scan's results as the status reply writes them: each match's JSON text,
// made once when the match is committed, so that a poll copies text instead
// of building it again, and a poll that asks only for the newer results
// copies only those.
//
// ResultLog is the writer's side, kept inside the scan record and guarded by
// its mutex; it is not thread-safe itself. Texts are appended in blocks of
// kBlockSize: a full block is sealed, never changed again and shared with
// every reader that takes it, so that taking any number of results copies at
// most one open block of text and one pointer per sealed block. ResultTexts
// is what a reader took: a value of its own, read outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/scan_sink.h"

namespace quillmer {

using SharedResult = std::shared_ptr<const MatchResult>;

// Results [first, first + size()) of a scan, as taken at one moment.
class ResultTexts {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The length of join_to's text.
  std::size_t text_size() const;
  // Appends the texts in order, joined by ",".
  void join_to(std::string& out) const;
  // Each result read back from its text (for the exports); a text that does
  // not read back is left out.
  std::vector<SharedResult> matches() const;

 private:
  friend class ResultLog;
  // A run of texts, each followed by ",", in one shared string.
  struct Piece {
    std::shared_ptr<const std::string> text;
    std::size_t begin = 0, end = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t count_ = 0;
};

class ResultLog {
 public:
  static constexpr std::size_t kBlockSize = 256;

  std::size_t size() const { return sealed_.size() * kBlockSize + open_starts_.size(); }
  // Appends one result's JSON text.
  void append(std::string_view json);
  // The results from index `first` on, at most `limit` of them; none when
  // first is past the end.
  ResultTexts from(std::size_t first, std::size_t limit = kAll) const;
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  // Keeps the first n results and drops the rest.
  void truncate(std::size_t n);

 private:
  struct Block {
    std::shared_ptr<const std::string> text;  // kBlockSize texts, each followed by ","
    std::vector<std::uint32_t> starts;        // where each begins in text
  };
  std::vector<Block> sealed_;
  std::string open_;  // the texts after the sealed blocks, each followed by ","
  std::vector<std::uint32_t> open_starts_;
};

}  // namespace quillmer
