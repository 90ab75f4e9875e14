// SHA-256 block transforms for x86: with the SHA extensions, and with AVX2 and BMI2 for processors
// without them. This file alone is compiled with -msha -msse4.1 (see CMakeLists.txt); the AVX2 code
// enables its instructions per function. Nothing here runs unless sha256.cc has seen, through
// CPUID, that the processor (and for AVX2 the operating system) supports the instructions, so the
// rest of the program stays runnable on processors without them.
#include "tools/updater/formats/sha256_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__SHA__) && defined(__SSE4_1__)
#define NORVANE_HAVE_SHA_EXTENSIONS 1
#include <immintrin.h>
#endif
#endif

namespace sha256_impl {

#ifdef NORVANE_HAVE_SHA_EXTENSIONS
namespace {

struct NativeSha {
  static __m128i rounds2(__m128i cdgh, __m128i abef, __m128i wk) {
    return _mm_sha256rnds2_epu32(cdgh, abef, wk);
  }
  static __m128i message1(__m128i a, __m128i b) { return _mm_sha256msg1_epu32(a, b); }
  static __m128i message2(__m128i a, __m128i b) { return _mm_sha256msg2_epu32(a, b); }
};

// The three SHA instructions written out as the processor manual defines them, on plain SSE4.1.
// The tests run the same transform with these on processors that lack the extensions, which
// checks the data flow (lane order, schedule interleaving) of the code that the extensions run.
struct EmulatedSha {
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  static uint32_t lane(__m128i v, int i) {
    switch (i) {
      case 0:
        return static_cast<uint32_t>(_mm_extract_epi32(v, 0));
      case 1:
        return static_cast<uint32_t>(_mm_extract_epi32(v, 1));
      case 2:
        return static_cast<uint32_t>(_mm_extract_epi32(v, 2));
      default:
        return static_cast<uint32_t>(_mm_extract_epi32(v, 3));
    }
  }
  static __m128i make(uint32_t w3, uint32_t w2, uint32_t w1, uint32_t w0) {
    return _mm_set_epi32(static_cast<int>(w3), static_cast<int>(w2), static_cast<int>(w1),
                         static_cast<int>(w0));
  }
  static __m128i rounds2(__m128i src1, __m128i src2, __m128i wk) {
    uint32_t a = lane(src2, 3), b = lane(src2, 2), c = lane(src1, 3), d = lane(src1, 2);
    uint32_t e = lane(src2, 1), f = lane(src2, 0), g = lane(src1, 1), h = lane(src1, 0);
    for (int i = 0; i < 2; ++i) {
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      uint32_t t = ch + s1 + lane(wk, i) + h;
      uint32_t na = t + maj + s0, ne = t + d;
      h = g;
      g = f;
      f = e;
      e = ne;
      d = c;
      c = b;
      b = a;
      a = na;
    }
    return make(a, b, e, f);
  }
  static uint32_t sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
  static uint32_t sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
  static __m128i message1(__m128i src1, __m128i src2) {
    uint32_t w4 = lane(src2, 0), w3 = lane(src1, 3), w2 = lane(src1, 2), w1 = lane(src1, 1),
             w0 = lane(src1, 0);
    return make(w3 + sigma0(w4), w2 + sigma0(w3), w1 + sigma0(w2), w0 + sigma0(w1));
  }
  static __m128i message2(__m128i src1, __m128i src2) {
    uint32_t w14 = lane(src2, 2), w15 = lane(src2, 3);
    uint32_t w16 = lane(src1, 0) + sigma1(w14);
    uint32_t w17 = lane(src1, 1) + sigma1(w15);
    uint32_t w18 = lane(src1, 2) + sigma1(w16);
    uint32_t w19 = lane(src1, 3) + sigma1(w17);
    return make(w19, w18, w17, w16);
  }
};

// The instructions keep the state as the two vectors ABEF and CDGH and run two rounds per
// sha256rnds2; the message schedule advances four words at a time with sha256msg1/msg2.
template <typename Sha>
void transformWith(uint32_t state[8], const uint8_t* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i* k = reinterpret_cast<const __m128i*>(kRoundConstants);

  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  while (blocks--) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byte_swap);
    }

    // Quad q covers rounds 4q..4q+3. While it runs, the quad q+1 is completed (from quad 4 on)
    // and the first half of the schedule is done for quad q+3.
#define NV_QUAD(q)                                                           \
  do {                                                                       \
    __m128i& cur = m[(q)&3];                                                 \
    __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(k + (q)));              \
    state1 = Sha::rounds2(state1, state0, msg);                              \
    if ((q) >= 3 && (q) <= 14) {                                             \
      __m128i& next = m[((q) + 1) & 3];                                      \
      next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[((q) + 3) & 3], 4)); \
      next = Sha::message2(next, cur);                                       \
    }                                                                        \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                      \
    state0 = Sha::rounds2(state0, state1, msg);                              \
    if ((q) >= 1 && (q) <= 12) {                                             \
      __m128i& prev = m[((q) + 3) & 3];                                      \
      prev = Sha::message1(prev, cur);                                       \
    }                                                                        \
  } while (0)

    NV_QUAD(0);
    NV_QUAD(1);
    NV_QUAD(2);
    NV_QUAD(3);
    NV_QUAD(4);
    NV_QUAD(5);
    NV_QUAD(6);
    NV_QUAD(7);
    NV_QUAD(8);
    NV_QUAD(9);
    NV_QUAD(10);
    NV_QUAD(11);
    NV_QUAD(12);
    NV_QUAD(13);
    NV_QUAD(14);
    NV_QUAD(15);
#undef NV_QUAD

    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
    data += 64;
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// Two blocks at a time with a vector message schedule (sha256_avx2.inc), built twice: for AVX2
// with BMI2, where a rotate takes three instructions, and for AVX-512VL, where it is one
// instruction and three-way XORs are one more; the schedule shares the execution ports with the
// scalar rounds, so fewer vector instructions make the rounds faster.
namespace avx2 {
#define NV_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define NV_ROTR(x, n) _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - (n)))
#define NV_XOR3(a, b, c) _mm256_xor_si256(_mm256_xor_si256(a, b), c)
#define NV_TRANSFORM transformAvx2
#include "tools/updater/formats/sha256_avx2.inc"
#undef NV_TRANSFORM
#undef NV_XOR3
#undef NV_ROTR
#undef NV_TARGET
}  // namespace avx2

namespace avx512 {
#define NV_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define NV_ROTR(x, n) _mm256_ror_epi32(x, n)
#define NV_XOR3(a, b, c) _mm256_ternarylogic_epi32(a, b, c, 0x96)
#define NV_TRANSFORM transformAvx512
#include "tools/updater/formats/sha256_avx2.inc"
#undef NV_TRANSFORM
#undef NV_XOR3
#undef NV_ROTR
#undef NV_TARGET
}  // namespace avx512

}  // namespace

BlockFunction shaExtensionsTransformUnchecked() { return &transformWith<NativeSha>; }
BlockFunction emulatedShaExtensionsTransform() { return &transformWith<EmulatedSha>; }
BlockFunction avx2TransformUnchecked() { return &avx2::transformAvx2; }
BlockFunction avx512TransformUnchecked() { return &avx512::transformAvx512; }

#else

BlockFunction shaExtensionsTransformUnchecked() { return nullptr; }
BlockFunction emulatedShaExtensionsTransform() { return nullptr; }
BlockFunction avx2TransformUnchecked() { return nullptr; }
BlockFunction avx512TransformUnchecked() { return nullptr; }

#endif  // NORVANE_HAVE_SHA_EXTENSIONS

}  // namespace sha256_impl
