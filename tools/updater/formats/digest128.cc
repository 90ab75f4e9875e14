// Digest128: the MD5 construction (RFC 1321) with a table of additive constants of its own.
#include <cstring>

#include "tools/updater/formats/digest.h"

// Constant i (0..63, step order) is floor(|sin(i + 65)| * 2^32), the sine in radians: the sequence
// that MD5 uses for 1..64, continued for 65..128. None of these equals MD5's constant at the same
// position. Version hashes are only comparable under one table, so these values never change; the
// digest tests pin them and a known digest.
const uint32_t Digest128::kRoundConstants[64] = {
    0xd3ab0b59, 0x06cc0e72, 0xdb035b7a, 0xe5de96a6, 0x1d62899d, 0xc61db31f, 0xf3785158, 0x40fa9162,
    0xad40ed4d, 0xfc328b9a, 0x6345a842, 0x90ec6e1a, 0xffe08d98, 0x83941793, 0x71b15e2b, 0xfe6f7ca0,
    0xa14056ef, 0x502fc2f0, 0xf7e6bbbb, 0xbbb25c5e, 0x2d134ab5, 0xec67c5d5, 0xd262a75b, 0x090fdcf8,
    0xdc2d8232, 0xe4dcf720, 0x1b21ff60, 0xc78b169d, 0xf2c29e50, 0x3ec8d588, 0xaeea3d5f, 0xfbcc680f,
    0x612df908, 0x92c92784, 0xffcc04e2, 0x81a12dbc, 0x73b7f644, 0xfeacf7f6, 0x9f7c2ed5, 0x5255d887,
    0xf8750016, 0xba2602c9, 0x2f4ddb3d, 0xed43fa42, 0xd1160b20, 0x0b537cf7, 0xdd533e65, 0xe3d6c07e,
    0x18e0e9d3, 0xc8f47989, 0xf2080cd0, 0x3c95d750, 0xb0900b54, 0xfb6137a4, 0x5f1456d5, 0x94a2ef3f,
    0xffb25ac4, 0x7fabaa4e, 0x75bc3c33, 0xfee557a5, 0x9db4d3d9, 0x547a475c, 0xf8fe48b9, 0xb895ed69,
};

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform128(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  }
  static constexpr int kShift[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  const uint32_t* t = Digest128::kRoundConstants;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
        break;
    }
    uint32_t next = b + rotl(a + f + x[g] + t[i], kShift[i >> 4][i & 3]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

// Digest128's transform takes one block at a time.
void compress128(uint32_t state[4], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += digest_blocks::kBlockBytes) transform128(state, data);
}

// Stores through a volatile pointer, so the clearing is not dropped as a dead store.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

Digest128::~Digest128() {
  wipe(state_, sizeof state_);
  wipe(&blocks_, sizeof blocks_);
}

void Digest128::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  blocks_.reset();
  std::memset(blocks_.bytes, 0, sizeof blocks_.bytes);
}

void Digest128::Update(const void* data, size_t length) {
  if (length == 0) return;
  blocks_.absorb(static_cast<const uint8_t*>(data), length,
                 [&](const uint8_t* p, size_t blocks) { compress128(state_, p, blocks); });
}

void Digest128::Final(uint8_t out[16]) {
  blocks_.finish(digest_blocks::LengthOrder::kLittleEndian,
                 [&](const uint8_t* p, size_t blocks) { compress128(state_, p, blocks); });
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
  Reset();
}

void digest128Buffer(uint8_t out[16], const void* data, size_t length) {
  Digest128 d;
  d.Update(data, length);
  d.Final(out);
}
