// SHA-256 block transform with the x86 SHA extensions. This file alone is compiled with -msha
// -msse4.1 (see CMakeLists.txt); its transform runs only after CPUID has reported SHA, SSSE3 and
// SSE4.1, so the rest of the program stays runnable on processors without them.
#include "tools/updater/engine/sha256_impl.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__SHA__) && defined(__SSE4_1__)
#define NORVANE_HAVE_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif
#endif

namespace sha256_impl {

#ifdef NORVANE_HAVE_SHA_EXTENSIONS
namespace {

// The instructions keep the state as the two vectors ABEF and CDGH and run two rounds per
// sha256rnds2; the message schedule advances four words at a time with sha256msg1/msg2.
void transformShaExtensions(uint32_t state[8], const uint8_t* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i* k = reinterpret_cast<const __m128i*>(kRoundConstants);

  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  while (blocks--) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }

    // Quad q covers rounds 4q..4q+3. While it runs, the quad q+1 is completed (from quad 4 on)
    // and the first half of the schedule is done for quad q+3.
#define NV_QUAD(q)                                                                      \
  do {                                                                                  \
    __m128i& cur = m[(q) & 3];                                                          \
    __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(k + (q)));                        \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                \
    if ((q) >= 3 && (q) <= 14) {                                                        \
      __m128i& next = m[((q) + 1) & 3];                                                 \
      next = _mm_add_epi32(next, _mm_alignr_epi8(cur, m[((q) + 3) & 3], 4));            \
      next = _mm_sha256msg2_epu32(next, cur);                                           \
    }                                                                                   \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                 \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                \
    if ((q) >= 1 && (q) <= 12) {                                                        \
      __m128i& prev = m[((q) + 3) & 3];                                                 \
      prev = _mm_sha256msg1_epu32(prev, cur);                                           \
    }                                                                                   \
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

  tmp = _mm_shuffle_epi32(state0, 0x1B);         // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);      // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);   // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);      // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool processorHasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  if (!ssse3 || !sse41) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ebx & (1u << 29);
}

}  // namespace

BlockFunction shaExtensionsTransform() {
  return processorHasShaExtensions() ? &transformShaExtensions : nullptr;
}

#else

BlockFunction shaExtensionsTransform() { return nullptr; }

#endif  // NORVANE_HAVE_SHA_EXTENSIONS

}  // namespace sha256_impl
