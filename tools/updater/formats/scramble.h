// The name-keyed XOR scrambler of packets and installed data files.
//
// The keystream depends only on the key text, so the same call scrambles and
// descrambles. Keys that differ only in ASCII letter case, or in backslash
// versus slash, give the same keystream (a Windows path and its POSIX form
// name the same installed file).
//
// Stateless and reentrant: any thread may call it.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_SCRAMBLE_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_SCRAMBLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// XORs `length` bytes at `data` in place with the keystream of `key`.
void scramble(uint8_t* data, size_t length, std::string_view key);
inline void scramble(char* data, size_t length, std::string_view key) {
  scramble(reinterpret_cast<uint8_t*>(data), length, key);
}

// The same keystream applied piece by piece, for data that does not arrive in
// one buffer: feeding the pieces in order equals one scramble() over all of
// them, whatever the piece lengths. skip() moves the stream on without
// using it, in time that grows with the logarithm of the distance, so a
// stream can be placed at any offset of a large file. Owned by its user; not
// shared between threads (copies are independent).
class ScrambleStream {
 public:
  explicit ScrambleStream(std::string_view key);
  void apply(uint8_t* data, size_t length);
  // As if `length` bytes had been applied.
  void skip(uint64_t length);

 private:
  uint32_t next();
  // Moves the generator on by `outputs` outputs (word_ and used_ untouched).
  void advance(uint64_t outputs);

  uint32_t x_[5];      // x_[0] newest lagged value ... x_[3] oldest, x_[4] carry
  uint32_t word_ = 0;  // the output whose bytes are being used
  unsigned used_ = 4;  // bytes of word_ already used (4: draw a new one)
};

// The 32-bit seed of a key (exposed so tests can pin it on its own).
uint32_t scrambleSeed(std::string_view key);

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_SCRAMBLE_H_
