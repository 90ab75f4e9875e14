// Key loading, the block loop and the fixed-size big-number arithmetic of the version-file
// decryption.
#include "tools/updater/formats/rsa.h"

#include <cstring>
#include <new>

#include "build_config.h"

namespace {

using Digit = uint32_t;
using Wide = uint64_t;

// Capacities: a number of up to 65 digits, a double-length product and the normalised dividend of
// a division with its one extra digit. Every operation takes the digit count it is to use.
constexpr int kDigits = 65;
constexpr int kProductDigits = 2 * kDigits;
constexpr int kDividendDigits = kProductDigits + 1;
constexpr int kKeyDigits = 32;
constexpr int kBlockBytes = 128;
constexpr int kPlainBytes = 127;
constexpr size_t kKeyTextLength = 200;

// Stores through a volatile pointer so that clearing a temporary is not dropped as a dead store.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

void setZero(Digit* a, int n) {
  for (int i = 0; i < n; ++i) a[i] = 0;
}

void copy(Digit* r, const Digit* a, int n) {
  for (int i = 0; i < n; ++i) r[i] = a[i];
}

// Index of the highest nonzero digit plus one; 0 for zero.
int digitCount(const Digit* a, int n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

int compare(const Digit* a, const Digit* b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// r = a << bits over n digits (0 <= bits < 32); returns the bits shifted out of the top.
Digit shiftLeft(Digit* r, const Digit* a, int bits, int n) {
  if (bits == 0) {
    copy(r, a, n);
    return 0;
  }
  Digit carry = 0;
  for (int i = 0; i < n; ++i) {
    Digit d = a[i];
    r[i] = (d << bits) | carry;
    carry = d >> (32 - bits);
  }
  return carry;
}

// r = a >> bits over n digits (0 <= bits < 32).
void shiftRight(Digit* r, const Digit* a, int bits, int n) {
  if (bits == 0) {
    copy(r, a, n);
    return;
  }
  Digit carry = 0;
  for (int i = n - 1; i >= 0; --i) {
    Digit d = a[i];
    r[i] = (d >> bits) | carry;
    carry = d << (32 - bits);
  }
}

// r += a * d over n digits; returns the carry out of digit n-1.
Digit multiplyAdd(Digit* r, const Digit* a, Digit d, int n) {
  Wide carry = 0;
  for (int i = 0; i < n; ++i) {
    Wide t = Wide{a[i]} * d + r[i] + carry;
    r[i] = static_cast<Digit>(t);
    carry = t >> 32;
  }
  return static_cast<Digit>(carry);
}

// r -= a * d over n digits; returns the borrow out of digit n-1.
Digit multiplySubtract(Digit* r, const Digit* a, Digit d, int n) {
  Wide borrow = 0;
  for (int i = 0; i < n; ++i) {
    Wide product = Wide{a[i]} * d + borrow;
    Digit low = static_cast<Digit>(product);
    borrow = product >> 32;
    if (r[i] < low) ++borrow;
    r[i] -= low;
  }
  return static_cast<Digit>(borrow);
}

// r (2n digits) = a * b (n digits each).
void multiply(Digit* r, const Digit* a, const Digit* b, int n) {
  Digit t[kProductDigits];
  setZero(t, 2 * n);
  int bn = digitCount(b, n);
  for (int i = 0; i < n; ++i) {
    if (a[i] != 0) t[i + bn] += multiplyAdd(&t[i], b, a[i], bn);
  }
  copy(r, t, 2 * n);
  wipe(t, sizeof t);
}

// r (mn digits) = a (an digits) mod m (mn digits, not zero); long division after Knuth, with the
// quotient digits estimated from the top two dividend digits and corrected at most twice.
void remainder(Digit* r, const Digit* a, int an, const Digit* m, int mn) {
  const int dn = digitCount(m, mn);
  setZero(r, mn);
  if (dn == 0) return;  // callers never pass zero; refuse quietly rather than divide by it
  an = digitCount(a, an);
  if (an < dn || (an == dn && compare(a, m, dn) < 0)) {
    copy(r, a, an);  // already below the divisor
    return;
  }
  const int shift = __builtin_clz(m[dn - 1]);
  Digit v[kDigits] = {};
  Digit u[kDividendDigits] = {};
  shiftLeft(v, m, shift, dn);
  u[an] = shiftLeft(u, a, shift, an);
  const Digit vtop = v[dn - 1];
  const Digit vnext = dn >= 2 ? v[dn - 2] : 0;
  for (int j = an - dn; j >= 0; --j) {
    Wide top = (Wide{u[j + dn]} << 32) | u[j + dn - 1];
    Wide qhat = top / vtop;
    Wide rhat = top % vtop;
    if (dn >= 2) {
      while (qhat > 0xFFFFFFFFull || qhat * vnext > ((rhat << 32) | u[j + dn - 2])) {
        --qhat;
        rhat += vtop;
        if (rhat > 0xFFFFFFFFull) break;
      }
    }
    Digit borrow = multiplySubtract(&u[j], v, static_cast<Digit>(qhat), dn);
    if (u[j + dn] < borrow) {
      // The estimate was one too large: add the divisor back.
      u[j + dn] -= borrow;
      Digit carry = 0;
      for (int i = 0; i < dn; ++i) {
        Wide s = Wide{u[j + i]} + v[i] + carry;
        u[j + i] = static_cast<Digit>(s);
        carry = static_cast<Digit>(s >> 32);
      }
      u[j + dn] += carry;
    } else {
      u[j + dn] -= borrow;
    }
  }
  shiftRight(r, u, shift, dn);
  wipe(u, sizeof u);
  wipe(v, sizeof v);
}

// r = a * b mod m, all n digits, a and b below m.
void modMultiply(Digit* r, const Digit* a, const Digit* b, const Digit* m, int n) {
  Digit product[kProductDigits];
  multiply(product, a, b, n);
  remainder(r, product, 2 * n, m, n);
  wipe(product, sizeof product);
}

// r = base ^ exponent mod m: two exponent bits at a time from the top, with base, base^2 and base^3
// precomputed. base must be below m; r may not alias base.
void modExponent(Digit* r, const Digit* base, const Digit* exponent, int en, const Digit* m,
                 int n) {
  Digit powers[3][kDigits];
  Digit result[kDigits];
  copy(powers[0], base, n);
  modMultiply(powers[1], base, base, m, n);
  modMultiply(powers[2], powers[1], base, m, n);
  setZero(result, n);
  result[0] = 1;
  // A modulus of one makes every residue zero, including the starting one.
  if (digitCount(m, n) == 1 && m[0] == 1) result[0] = 0;

  int top = digitCount(exponent, en) - 1;
  for (int i = top; i >= 0; --i) {
    Digit e = exponent[i];
    int bit = 30;
    if (i == top) {
      while (bit > 0 && ((e >> bit) & 3) == 0) bit -= 2;
    }
    for (; bit >= 0; bit -= 2) {
      modMultiply(result, result, result, m, n);
      modMultiply(result, result, result, m, n);
      Digit group = (e >> bit) & 3;
      if (group != 0) modMultiply(result, result, powers[group - 1], m, n);
    }
  }
  copy(r, result, n);
  wipe(powers, sizeof powers);
  wipe(result, sizeof result);
}

// Big-endian bytes into n digits: the last byte lands in the low bits of digit 0; missing bytes are
// zero digits, surplus leading bytes are dropped.
void fromBigEndian(Digit* r, int n, const uint8_t* bytes, size_t count) {
  setZero(r, n);
  for (size_t k = 0; k < count; ++k) {
    size_t position = count - 1 - k;  // k-th byte from the end
    size_t digit = k / 4;
    if (digit >= static_cast<size_t>(n)) break;
    r[digit] |= Digit{bytes[position]} << (8 * (k % 4));
  }
}

int32_t readLength(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return static_cast<int32_t>(v);
}

// Reads the field at *offset: its length must be non-negative and it must lie inside the decoded
// bytes.
bool readField(const uint8_t* blob, size_t size, size_t* offset, const uint8_t** field,
               size_t* length) {
  if (*offset + 4 > size) return false;
  int32_t n = readLength(blob + *offset);
  if (n < 0 || *offset + 4 + static_cast<size_t>(n) > size) return false;
  *field = blob + *offset + 4;
  *length = static_cast<size_t>(n);
  *offset += 4 + static_cast<size_t>(n);
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int decodeBase64Quad(const char quad[4], uint8_t out[3]) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = quad[i] == '=' ? -2 : base64Value(quad[i]);
    if (v[i] == -1) return 0;
  }
  if (v[0] < 0 || v[1] < 0) return 0;
  int count = 3;
  if (v[2] < 0) {
    if (v[3] >= 0) return 0;
    count = 1;
  } else if (v[3] < 0) {
    count = 2;
  }
  uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2] < 0 ? 0 : v[2]) << 6 |
                  uint32_t(v[3] < 0 ? 0 : v[3]);
  out[0] = static_cast<uint8_t>(bits >> 16);
  if (count > 1) out[1] = static_cast<uint8_t>(bits >> 8);
  if (count > 2) out[2] = static_cast<uint8_t>(bits);
  return count;
}

int loadPublicKey(RsaKey* key) {
  const char* text = key->keyText ? key->keyText : build_config::kPublicKey;
  size_t text_length = 0;
  while (text_length < kKeyTextLength && text[text_length] != '\0') ++text_length;

  uint8_t blob[kKeyTextLength];
  size_t size = 0;
  for (size_t i = 0; i + 4 <= text_length; i += 4) size += decodeBase64Quad(text + i, blob + size);

  int result = 0;
  size_t offset = 0;
  const uint8_t* field = nullptr;
  size_t length = 0;
  uint32_t exponent = 0;
  size_t exponent_bytes = 0;
  if (!readField(blob, size, &offset, &field, &length)) {
    result = 1;  // the type string itself is not checked
  } else if (!readField(blob, size, &offset, &field, &length) || length == 0) {
    result = 2;
  } else {
    fromBigEndian(&exponent, 1, field, length);
    exponent_bytes = length;
    if (!readField(blob, size, &offset, &field, &length)) {
      result = 3;
    } else {
      fromBigEndian(key->modulus, kKeyDigits, field, length);
      if (digitCount(key->modulus, kKeyDigits) == 0) {
        result = 3;
      } else {
        key->exponent = exponent;
        key->exponentLength = static_cast<int>(8 * exponent_bytes);
        key->modulusLength = static_cast<int>(8 * length);
      }
    }
  }
  if (result != 0) {
    wipe(key->modulus, sizeof key->modulus);
    key->modulusLength = 0;
    key->exponentLength = 0;
  }
  wipe(blob, sizeof blob);
  return result;
}

std::unique_ptr<char[]> decryptBlocks(size_t length, const uint8_t* data, RsaKey* key,
                                      std::u16string* errorText, size_t* plainLength) {
  if (plainLength) *plainLength = 0;
  if (!data || length == 0) {
    if (errorText) *errorText = u"no data to decrypt";
    return nullptr;
  }
  if (key->modulusLength == 0 || key->exponentLength == 0) {
    if (loadPublicKey(key) != 0) {
      if (errorText) *errorText = u"bad key to decrypt data";
      return nullptr;
    }
    key->modulusLength = (key->modulusLength + 31) / 32;
    key->exponentLength = (key->exponentLength + 31) / 32;
  }
  // A modulus field with leading zero bytes counts more digits than the key holds; the arithmetic
  // uses the digits that carry the value, never more than the key's storage.
  int n = key->modulusLength < kKeyDigits ? key->modulusLength : kKeyDigits;
  n = digitCount(key->modulus, n);
  int en = key->exponentLength < 1 ? key->exponentLength : 1;
  if (n == 0) {
    if (errorText) *errorText = u"bad key to decrypt data";
    return nullptr;
  }

  const size_t blocks = (length + kBlockBytes - 1) / kBlockBytes;
  const size_t out_size = blocks * kPlainBytes + 1;
  std::unique_ptr<char[]> plain(new (std::nothrow) char[out_size]);
  if (!plain) {
    if (errorText) *errorText = u"no data to decrypt";
    return nullptr;
  }

  uint8_t block[kBlockBytes];
  Digit number[kKeyDigits];
  Digit base[kDigits];
  Digit result[kDigits];
  size_t position = 0;
  for (size_t b = 0; b < blocks; ++b) {
    size_t offset = b * kBlockBytes;
    size_t take = length - offset < size_t{kBlockBytes} ? length - offset : size_t{kBlockBytes};
    std::memset(block, 0, sizeof block);
    std::memcpy(block, data + offset, take);
    for (int i = 0; i < kKeyDigits; ++i) {
      number[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
                  uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
    }
    remainder(base, number, kKeyDigits, key->modulus, n);
    modExponent(result, base, &key->exponent, en, key->modulus, n);
    for (int i = 0; i < kKeyDigits; ++i) {
      Digit d = i < n ? result[i] : 0;
      for (int k = 0; k < 4; ++k) block[4 * i + k] = static_cast<uint8_t>(d >> (8 * k));
    }
    // The top byte of this result is overwritten by the next block's first byte; after the last
    // block it stays as the final byte.
    std::memcpy(plain.get() + position, block, kBlockBytes);
    position += kPlainBytes;
  }
  wipe(block, sizeof block);
  wipe(number, sizeof number);
  wipe(base, sizeof base);
  wipe(result, sizeof result);
  if (plainLength) *plainLength = out_size;
  return plain;
}
