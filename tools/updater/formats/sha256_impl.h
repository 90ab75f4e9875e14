// Block transforms of SHA-256, shared between sha256.cc and the processor-specific file. Internal
// to the digest code; not for other callers.
#ifndef NORVANE_TOOLS_UPDATER_FORMATS_SHA256_IMPL_H_
#define NORVANE_TOOLS_UPDATER_FORMATS_SHA256_IMPL_H_

#include <cstddef>
#include <cstdint>

namespace sha256_impl {

// Runs `blocks` consecutive 64-byte blocks through the compression function, updating state.
using BlockFunction = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);

extern const uint32_t kRoundConstants[64];

void transformPortable(uint32_t state[8], const uint8_t* data, size_t blocks);

// The transform with the x86 SHA extensions, or null when this build or this processor has none.
BlockFunction shaExtensionsTransform();

// The same transform whatever the processor says (null when the build has no x86 SHA code): only
// for shaExtensionsTransform, which checks CPUID first.
BlockFunction shaExtensionsTransformUnchecked();

// The same transform with the SHA instructions emulated on SSE4.1, for tests on processors without
// them; null when the build has no x86 SHA code. Needs SSSE3 and SSE4.1 (processorHasSse41).
BlockFunction emulatedShaExtensionsTransform();
bool processorHasSse41();

// Two blocks at a time with an AVX2 message schedule and BMI2 rotates, or null when this build or
// this processor has none; the Unchecked form skips the CPUID test.
BlockFunction avx2Transform();
BlockFunction avx2TransformUnchecked();

// The same two-block transform with its message schedule on AVX-512VL rotates and three-way XORs
// (256-bit vectors only), or null when this build or this processor has none.
BlockFunction avx512Transform();
BlockFunction avx512TransformUnchecked();

// The transform that Sha256 uses; picked once, on first use, from what the processor offers.
BlockFunction activeTransform();

}  // namespace sha256_impl

#endif  // NORVANE_TOOLS_UPDATER_FORMATS_SHA256_IMPL_H_
