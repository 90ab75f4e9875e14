// SHA-256 exactly as FIPS 180-2 defines it: the portable block transform, the runtime choice of the
// processor's transform, and the incremental interface on the block buffering of digest_blocks.h.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define NORVANE_X86 1
#endif

#include "tools/updater/formats/digest.h"
#include "tools/updater/formats/sha256_impl.h"

namespace sha256_impl {

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t loadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Fully unrolled with the eight working variables renamed instead of shifted, so that the compiler
// keeps them in registers; the message schedule is a 16-word ring.
void transformPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  uint32_t w[16];
  while (blocks--) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 16; ++i) w[i] = loadBe32(data + 4 * i);

#define NV_S0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define NV_S1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
#define NV_s0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define NV_s1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))
#define NV_ROUND(a, b, c, d, e, f, g, h, k, x)                    \
  do {                                                            \
    uint32_t t1 = h + NV_S1(e) + (g ^ (e & (f ^ g))) + (k) + (x); \
    uint32_t t2 = NV_S0(a) + ((a & b) | (c & (a | b)));           \
    d += t1;                                                      \
    h = t1 + t2;                                                  \
  } while (0)
#define NV_W(i) (w[(i)&15] += NV_s1(w[((i)-2) & 15]) + w[((i)-7) & 15] + NV_s0(w[((i)-15) & 15]))
#define NV_EIGHT(i, X)                                                    \
  NV_ROUND(a, b, c, d, e, f, g, h, kRoundConstants[(i) + 0], X((i) + 0)); \
  NV_ROUND(h, a, b, c, d, e, f, g, kRoundConstants[(i) + 1], X((i) + 1)); \
  NV_ROUND(g, h, a, b, c, d, e, f, kRoundConstants[(i) + 2], X((i) + 2)); \
  NV_ROUND(f, g, h, a, b, c, d, e, kRoundConstants[(i) + 3], X((i) + 3)); \
  NV_ROUND(e, f, g, h, a, b, c, d, kRoundConstants[(i) + 4], X((i) + 4)); \
  NV_ROUND(d, e, f, g, h, a, b, c, kRoundConstants[(i) + 5], X((i) + 5)); \
  NV_ROUND(c, d, e, f, g, h, a, b, kRoundConstants[(i) + 6], X((i) + 6)); \
  NV_ROUND(b, c, d, e, f, g, h, a, kRoundConstants[(i) + 7], X((i) + 7))
#define NV_PLAIN(i) w[(i)]

    NV_EIGHT(0, NV_PLAIN);
    NV_EIGHT(8, NV_PLAIN);
    NV_EIGHT(16, NV_W);
    NV_EIGHT(24, NV_W);
    NV_EIGHT(32, NV_W);
    NV_EIGHT(40, NV_W);
    NV_EIGHT(48, NV_W);
    NV_EIGHT(56, NV_W);

#undef NV_PLAIN
#undef NV_EIGHT
#undef NV_W
#undef NV_ROUND
#undef NV_s1
#undef NV_s0
#undef NV_S1
#undef NV_S0

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    data += 64;
  }
}

#ifdef NORVANE_X86
namespace {

// CPUID leaf 1: SSSE3 (ECX bit 9) and SSE4.1 (ECX bit 19); leaf 7: SHA (EBX bit 29).
bool cpuidHasSsse3AndSse41() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & (1u << 9)) && (ecx & (1u << 19));
}

bool cpuidHasSha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!cpuidHasSsse3AndSse41()) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ebx & (1u << 29);
}

// AVX2, BMI1 and BMI2 (leaf 7 EBX bits 5, 3, 8), AVX with OSXSAVE (leaf 1 ECX bits 28, 27), and
// the operating system saving the YMM registers (XCR0 bits 1 and 2).
bool cpuidHasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & (1u << 27)) || !(ecx & (1u << 28))) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 5)) && (ebx & (1u << 3)) && (ebx & (1u << 8));
}

// AVX-512F and AVX-512VL (leaf 7 EBX bits 16 and 31) on top of AVX2, and the operating system
// saving the opmask and upper ZMM state (XCR0 bits 5 to 7).
bool cpuidHasAvx512Vl() {
  if (!cpuidHasAvx2()) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0xE0u) != 0xE0u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 16)) && (ebx & (1u << 31));
}

}  // namespace

BlockFunction avx2Transform() { return cpuidHasAvx2() ? avx2TransformUnchecked() : nullptr; }
BlockFunction avx512Transform() {
  return cpuidHasAvx512Vl() ? avx512TransformUnchecked() : nullptr;
}
bool processorHasSse41() { return cpuidHasSsse3AndSse41(); }
BlockFunction shaExtensionsTransform() {
  return cpuidHasSha() ? shaExtensionsTransformUnchecked() : nullptr;
}
#else
BlockFunction avx2Transform() { return nullptr; }
BlockFunction avx512Transform() { return nullptr; }
bool processorHasSse41() { return false; }
BlockFunction shaExtensionsTransform() { return nullptr; }
#endif

BlockFunction activeTransform() {
  // A function-local static: initialised once, thread-safe, and the choice never changes during a
  // run, so every digest of a run comes from the same code.
  static const BlockFunction chosen = [] {
    if (BlockFunction f = shaExtensionsTransform()) return f;
    if (BlockFunction f = avx512Transform()) return f;
    if (BlockFunction f = avx2Transform()) return f;
    return &transformPortable;
  }();
  return chosen;
}

}  // namespace sha256_impl

void Sha256::Reset() {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(state_, kInitial, sizeof state_);
  blocks_.reset();
}

void Sha256::Update(const void* data, size_t length) {
  if (length == 0) return;
  const sha256_impl::BlockFunction transform = sha256_impl::activeTransform();
  blocks_.absorb(static_cast<const uint8_t*>(data), length,
                 [&](const uint8_t* p, size_t blocks) { transform(state_, p, blocks); });
}

void Sha256::Final(uint8_t out[32]) {
  const sha256_impl::BlockFunction transform = sha256_impl::activeTransform();
  blocks_.finish(digest_blocks::LengthOrder::kBigEndian,
                 [&](const uint8_t* p, size_t blocks) { transform(state_, p, blocks); });
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  Reset();
}
