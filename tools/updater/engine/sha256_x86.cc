// SHA-256 block transforms for x86: with the SHA extensions, and with AVX2 and BMI2 for processors
// without them. This file alone is compiled with -msha -msse4.1 (see CMakeLists.txt); the AVX2 code
// enables its instructions per function. Nothing here runs unless sha256.cc has seen, through
// CPUID, that the processor (and for AVX2 the operating system) supports the instructions, so the
// rest of the program stays runnable on processors without them.
#include "tools/updater/engine/sha256_impl.h"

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

// Two blocks at a time: the message schedule of both runs in the two 128-bit halves of AVX2
// vectors (block one low, block two high), the sums W+K go to a buffer, and the 64 rounds of each
// block run on scalar registers with the BMI rotates, free of schedule work. On processors without
// the SHA extensions this is the fast path.
#define NV_AVX2 __attribute__((target("avx2,bmi,bmi2")))

NV_AVX2 inline __m256i rotr8x(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
NV_AVX2 inline __m256i sigma0x(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr8x(x, 7), rotr8x(x, 18)), _mm256_srli_epi32(x, 3));
}
NV_AVX2 inline __m256i sigma1x(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr8x(x, 17), rotr8x(x, 19)), _mm256_srli_epi32(x, 10));
}

// Words t..t+3 from x0 = W[t-16..t-13], x1, x2, x3 = W[t-4..t-1], in each half.
NV_AVX2 inline __m256i nextQuad(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  __m256i t = _mm256_add_epi32(_mm256_add_epi32(x0, sigma0x(_mm256_alignr_epi8(x1, x0, 4))),
                               _mm256_alignr_epi8(x3, x2, 4));
  // W[t] and W[t+1] need sigma1 of W[t-2], W[t-1]; W[t+2] and W[t+3] of the two just made.
  __m256i low = sigma1x(_mm256_shuffle_epi32(x3, 0xEE));
  t = _mm256_add_epi32(t, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0x33));
  __m256i high = sigma1x(_mm256_shuffle_epi32(t, 0x44));
  return _mm256_add_epi32(t, _mm256_blend_epi32(_mm256_setzero_si256(), high, 0xCC));
}

NV_AVX2 inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// W+K of quad q for both blocks: low half to out[0], high half to out[1].
NV_AVX2 inline void storeQuad(const __m256i* x, uint32_t (*out)[64], int q) {
  const __m256i k = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * q)));
  const __m256i sum = _mm256_add_epi32(x[q & 3], k);
  _mm_store_si128(reinterpret_cast<__m128i*>(out[0] + 4 * q), _mm256_castsi256_si128(sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(out[1] + 4 * q), _mm256_extracti128_si256(sum, 1));
}

NV_AVX2 inline void scheduleQuad(__m256i* x, uint32_t (*out)[64], int q) {
  x[q & 3] = nextQuad(x[q & 3], x[(q + 1) & 3], x[(q + 2) & 3], x[(q + 3) & 3]);
  storeQuad(x, out, q);
}

// Loads the 16 words of two blocks (first low, second high) and stores quads 0 to 3.
NV_AVX2 inline void loadPair(__m256i* x, uint32_t (*out)[64], const uint8_t* first,
                             const uint8_t* second) {
  const __m256i byte_swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL,
                                              0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int i = 0; i < 4; ++i) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * i));
    x[i] =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), byte_swap);
    storeQuad(x, out, i);
  }
}

// The 64 rounds of one block, with W+K of round i at wk[i]. With kScheduleNext, quads 4 to 15 of
// the next pair's schedule are computed between the groups of eight rounds, so that the vector
// units work while the scalar rounds run.
template <bool kScheduleNext>
NV_AVX2 inline void roundsFromSchedule(uint32_t state[8], const uint32_t* wk, __m256i* x,
                                       uint32_t (*next)[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define NV_R(a, b, c, d, e, f, g, h, i)                                                  \
  do {                                                                                   \
    /* h + W+K does not wait for e, so it starts the round's sum. */                     \
    uint32_t t1 = h + wk[(i)];                                                           \
    t1 += (e & f) ^ (~e & g);                                                            \
    t1 += rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);                                  \
    d += t1;                                                                             \
    h = t1 + (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + (b ^ ((a ^ b) & (b ^ c))); \
  } while (0)
#pragma GCC unroll 8
  for (int group = 0; group < 8; ++group, wk += 8) {
    NV_R(a, b, c, d, e, f, g, h, 0);
    NV_R(h, a, b, c, d, e, f, g, 1);
    NV_R(g, h, a, b, c, d, e, f, 2);
    NV_R(f, g, h, a, b, c, d, e, 3);
    NV_R(e, f, g, h, a, b, c, d, 4);
    NV_R(d, e, f, g, h, a, b, c, 5);
    NV_R(c, d, e, f, g, h, a, b, 6);
    NV_R(b, c, d, e, f, g, h, a, 7);
    if (kScheduleNext && group < 6) {
      scheduleQuad(x, next, 4 + 2 * group);
      scheduleQuad(x, next, 5 + 2 * group);
    }
  }
#undef NV_R
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

NV_AVX2 void transformAvx2(uint32_t state[8], const uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
  // Two schedule buffers: the rounds read one pair's while the next pair's is being written.
  alignas(32) uint32_t wk[2][2][64];
  __m256i x[4];
  int current = 0;
  // A lone last block is scheduled in both halves; only the first half's rounds run.
  loadPair(x, wk[current], data, blocks >= 2 ? data + 64 : data);
  for (int q = 4; q < 16; ++q) scheduleQuad(x, wk[current], q);
  while (blocks > 0) {
    const size_t here = blocks >= 2 ? 2 : 1;
    const uint8_t* next = data + 64 * here;
    const size_t after = blocks - here;
    if (after > 0) {
      loadPair(x, wk[current ^ 1], next, after >= 2 ? next + 64 : next);
      roundsFromSchedule<true>(state, wk[current][0], x, wk[current ^ 1]);
    } else {
      roundsFromSchedule<false>(state, wk[current][0], x, nullptr);
    }
    if (here == 2) roundsFromSchedule<false>(state, wk[current][1], x, nullptr);
    current ^= 1;
    data = next;
    blocks = after;
  }
  // The buffers held message words.
  volatile uint32_t* clear = &wk[0][0][0];
  for (size_t i = 0; i < sizeof wk / sizeof(uint32_t); ++i) clear[i] = 0;
}
#undef NV_AVX2

}  // namespace

BlockFunction shaExtensionsTransformUnchecked() { return &transformWith<NativeSha>; }
BlockFunction emulatedShaExtensionsTransform() { return &transformWith<EmulatedSha>; }
BlockFunction avx2TransformUnchecked() { return &transformAvx2; }

#else

BlockFunction shaExtensionsTransformUnchecked() { return nullptr; }
BlockFunction emulatedShaExtensionsTransform() { return nullptr; }
BlockFunction avx2TransformUnchecked() { return nullptr; }

#endif  // NORVANE_HAVE_SHA_EXTENSIONS

}  // namespace sha256_impl
