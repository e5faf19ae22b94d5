// The buffer decoder of C30 data words. No state: any thread may call it.
#include "IEEEconv.h"

#include <cstring>

namespace ferrox {

namespace {

// The buffer decoder works on 16 words at a time as one GCC vector (one
// AVX-512 register, two AVX2 or four SSE2 registers, plain words where the
// target has none), with the same arithmetic as C30BitsToIEEEBits.
constexpr std::size_t kBlockWords = 16;
using WordBlock = uint32_t __attribute__((vector_size(kBlockWords * sizeof(uint32_t))));
using SignedWordBlock = int32_t __attribute__((vector_size(kBlockWords * sizeof(uint32_t))));

void StoreBits(float *dst, uint32_t bits) noexcept { std::memcpy(dst, &bits, sizeof bits); }

}  // namespace

// One copy per instruction set, chosen once when the library is loaded.
// Sanitizer builds keep one copy: the loader runs the choosing function
// before the thread sanitizer's run-time is set up, and its instrumented
// code would fault there.
#if defined(FERROX_SANITIZED)
#define FERROX_DECODER_CLONES
#elif defined(__x86_64__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#elif defined(__i386__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx512f", "avx2", "sse2", "default")))
#else
#define FERROX_DECODER_CLONES
#endif

FERROX_DECODER_CLONES
void ConvertC30BufferToIEEE(const uint32_t *src, float *dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + kBlockWords <= n; i += kBlockWords) {
        // The whole block is read before any of it is written: in place is safe.
        WordBlock w;
        std::memcpy(&w, src + i, sizeof w);
        const WordBlock x = w << 8;
        const SignedWordBlock y = reinterpret_cast<SignedWordBlock>(x) >> 8;
        const WordBlock magnitude = reinterpret_cast<WordBlock>(y < 0 ? -y : y);
        const WordBlock exponent = ((w >> 1) + 0x3F800000u) & 0x7F800000u;
        const WordBlock bits = (exponent + magnitude) | (x & 0x80000000u);
        const WordBlock zero = {};
        const WordBlock out = (w >> 25) == 0x40u ? zero : bits;  // flushed to +0
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) StoreBits(dst + i, C30BitsToIEEEBits(src[i]));
}

}  // namespace ferrox
