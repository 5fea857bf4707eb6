#include "scans/result_texts.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "scans/scan_record.h"

namespace quillmer {

std::size_t ResultTexts::text_size() const {
  std::size_t size = 0;
  for (const Piece& p : pieces_) size += p.end - p.begin;
  return size == 0 ? 0 : size - 1;  // without the last ","
}

void ResultTexts::join_to(std::string& out) const {
  std::size_t left = text_size();
  for (const Piece& p : pieces_) {
    const std::size_t n = std::min(left, p.end - p.begin);
    out.append(*p.text, p.begin, n);
    left -= n;
  }
}

std::vector<SharedResult> ResultTexts::matches() const {
  std::string array = "[";
  array.reserve(text_size() + 2);
  join_to(array);
  array += ']';
  std::vector<SharedResult> out;
  out.reserve(count_);
  const nlohmann::json all = nlohmann::json::parse(array, nullptr, false);
  if (!all.is_array()) return out;
  for (const nlohmann::json& each : all)
    if (auto match = match_from_json(each))
      out.push_back(std::make_shared<const MatchResult>(std::move(*match)));
  return out;
}

void ResultLog::append(std::string_view json) {
  open_starts_.push_back(static_cast<std::uint32_t>(open_.size()));
  open_ += json;
  open_ += ',';
  if (open_starts_.size() < kBlockSize) return;
  // Sealed at its exact size; the open block keeps its buffer for the next.
  sealed_.push_back(Block{std::make_shared<const std::string>(open_), std::move(open_starts_)});
  open_.clear();
  open_starts_ = {};
  open_starts_.reserve(kBlockSize);
}

ResultTexts ResultLog::from(std::size_t first, std::size_t limit) const {
  ResultTexts taken;
  if (first >= size() || limit == 0) return taken;
  const std::size_t end = first + std::min(limit, size() - first);
  taken.count_ = end - first;
  const std::size_t sealed_results = sealed_.size() * kBlockSize;
  // Where result i's text begins; the end of a block's text for the index
  // one past its last.
  for (std::size_t b = first / kBlockSize; b < sealed_.size() && b * kBlockSize < end; ++b) {
    const Block& block = sealed_[b];
    const std::size_t begin = b == first / kBlockSize ? block.starts[first % kBlockSize] : 0;
    const std::size_t stop =
        end < (b + 1) * kBlockSize ? block.starts[end % kBlockSize] : block.text->size();
    taken.pieces_.push_back({block.text, begin, stop});
  }
  if (end <= sealed_results) return taken;
  const std::size_t begin = first > sealed_results ? open_starts_[first - sealed_results] : 0;
  const std::size_t stop = end - sealed_results < open_starts_.size()
                               ? open_starts_[end - sealed_results]
                               : open_.size();
  auto copy = std::make_shared<const std::string>(open_, begin, stop - begin);
  taken.pieces_.push_back({copy, 0, copy->size()});
  return taken;
}

void ResultLog::truncate(std::size_t n) {
  if (n >= size()) return;
  const std::size_t block = n / kBlockSize, kept = n % kBlockSize;
  if (block < sealed_.size()) {
    // Opens the block that n falls in again, with its first `kept` texts.
    Block& reopened = sealed_[block];
    open_.assign(*reopened.text, 0, reopened.starts[kept]);
    open_starts_.assign(reopened.starts.begin(), reopened.starts.begin() + kept);
    sealed_.resize(block);
    return;
  }
  open_.resize(open_starts_[kept]);
  open_starts_.resize(kept);
}

}  // namespace quillmer
