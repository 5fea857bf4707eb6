// Vector types and the one run-time choice of instruction set for the hot
// loops of the matching room. Internal.
//
// Each hot loop is written once as an always-inline template over its
// vector type and compiled twice: with 16-byte vectors for any x86-64, and
// with 32-byte vectors in a function built for AVX2. Neither uses fused
// multiply-add, and every lane does the same scalar arithmetic in the same
// order whatever the vector width, so both give the same bits.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMER_X86 1
#define QUILLMER_AVX2 __attribute__((target("avx2")))
#else
#define QUILLMER_X86 0
#define QUILLMER_AVX2
#endif

#define QUILLMER_INLINE __attribute__((always_inline)) inline

namespace quillmer::detail {

typedef float F32x4 __attribute__((vector_size(16)));
typedef float F32x8 __attribute__((vector_size(32)));
typedef double F64x2 __attribute__((vector_size(16)));
typedef double F64x4 __attribute__((vector_size(32)));
typedef std::int32_t I32x4 __attribute__((vector_size(16)));
typedef std::int32_t I32x8 __attribute__((vector_size(32)));
typedef std::uint8_t U8x2 __attribute__((vector_size(2)));
typedef std::uint8_t U8x4 __attribute__((vector_size(4)));
typedef std::uint8_t U8x8 __attribute__((vector_size(8)));
typedef std::uint8_t U8x16 __attribute__((vector_size(16)));

// True when the AVX2 forms may run. Elsewhere than on x86 they are the
// portable forms compiled a second time.
inline bool use_avx2() {
#if QUILLMER_X86
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace quillmer::detail
