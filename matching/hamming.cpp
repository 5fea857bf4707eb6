#include "matching/hamming.h"

#include <cstring>

#include "matching/simd.h"

namespace quillmer::detail {

namespace {

constexpr std::size_t kWords = kHammingBytes / 8;

// The descriptors as 64-bit words, kWords a descriptor, whatever the
// alignment of the bytes they come in.
std::vector<std::uint64_t> words(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::uint64_t> out(count * kWords);
  if (count) std::memcpy(out.data(), bytes, count * kHammingBytes);
  return out;
}

// The search, written once and compiled with and without the population
// count instruction. Two queries go through the train descriptors together,
// so each train descriptor is read once for both.
QUILLMER_INLINE void search(const std::uint64_t* q, std::size_t query_count, const std::uint64_t* t,
                            std::size_t train_count, TwoNearest* out) {
  const auto keep = [](TwoNearest& n, int d, int j) {
    // Strictly nearer only, so that the first of equals stays named.
    if (d < n.second_distance) {
      if (d < n.best_distance) {
        n.second_distance = n.best_distance;
        n.best_distance = d;
        n.best = j;
      } else {
        n.second_distance = d;
      }
    }
  };
  std::size_t i = 0;
  for (; i + 2 <= query_count; i += 2) {
    const std::uint64_t* a = q + i * kWords;
    const std::uint64_t* b = a + kWords;
    TwoNearest na, nb;
    for (std::size_t j = 0; j < train_count; ++j) {
      const std::uint64_t* r = t + j * kWords;
      const int da = __builtin_popcountll(a[0] ^ r[0]) + __builtin_popcountll(a[1] ^ r[1]) +
                     __builtin_popcountll(a[2] ^ r[2]) + __builtin_popcountll(a[3] ^ r[3]);
      const int db = __builtin_popcountll(b[0] ^ r[0]) + __builtin_popcountll(b[1] ^ r[1]) +
                     __builtin_popcountll(b[2] ^ r[2]) + __builtin_popcountll(b[3] ^ r[3]);
      keep(na, da, static_cast<int>(j));
      keep(nb, db, static_cast<int>(j));
    }
    out[i] = na;
    out[i + 1] = nb;
  }
  for (; i < query_count; ++i) {
    const std::uint64_t* a = q + i * kWords;
    TwoNearest na;
    for (std::size_t j = 0; j < train_count; ++j) {
      const std::uint64_t* r = t + j * kWords;
      keep(na,
           __builtin_popcountll(a[0] ^ r[0]) + __builtin_popcountll(a[1] ^ r[1]) +
               __builtin_popcountll(a[2] ^ r[2]) + __builtin_popcountll(a[3] ^ r[3]),
           static_cast<int>(j));
    }
    out[i] = na;
  }
}

#if QUILLMER_X86
__attribute__((target("popcnt"))) void search_popcnt(const std::uint64_t* q,
                                                     std::size_t query_count,
                                                     const std::uint64_t* t,
                                                     std::size_t train_count, TwoNearest* out) {
  search(q, query_count, t, train_count, out);
}

bool has_popcnt() {
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}
#endif

void search_portable(const std::uint64_t* q, std::size_t query_count, const std::uint64_t* t,
                     std::size_t train_count, TwoNearest* out) {
  search(q, query_count, t, train_count, out);
}

}  // namespace

std::vector<TwoNearest> two_nearest_hamming(const std::uint8_t* queries, std::size_t query_count,
                                            const std::uint8_t* train, std::size_t train_count) {
  std::vector<TwoNearest> out(query_count);
  const std::vector<std::uint64_t> q = words(queries, query_count);
  const std::vector<std::uint64_t> t = words(train, train_count);
#if QUILLMER_X86
  if (has_popcnt()) {
    search_popcnt(q.data(), query_count, t.data(), train_count, out.data());
    return out;
  }
#endif
  search_portable(q.data(), query_count, t.data(), train_count, out.data());
  return out;
}

}  // namespace quillmer::detail
