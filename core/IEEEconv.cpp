// The buffer decoder of C30 data words. No state: any thread may call it.
#include "IEEEconv.h"

#include <cstring>

// The copies for wider instruction sets, chosen at run time, need an ELF
// target: the load-time choice of target_clones is an ELF feature, and the
// Windows compilers do not keep the 32- and 64-byte stack alignment that
// spilled AVX registers need. Elsewhere the plain copy serves.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(FERROX_SANITIZED) && defined(__ELF__)
#define FERROX_DECODER_SIMD 1
#include <immintrin.h>
#endif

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
#if !defined(FERROX_DECODER_SIMD)
#define FERROX_DECODER_CLONES
#elif defined(__x86_64__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx2", "default")))
#elif defined(__i386__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx2", "sse2", "default")))
#else
#define FERROX_DECODER_CLONES
#endif

namespace {

FERROX_DECODER_CLONES
void DecodeBlocks(const uint32_t *src, float *dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + kBlockWords <= n; i += kBlockWords) {
        // The whole block is read before any of it is written: in place is safe.
        WordBlock w;
        std::memcpy(&w, src + i, sizeof w);
        // The same result as C30BitsToIEEEBits, in fewer vector operations:
        // exponent e + 127 (mod 256) moved down to bits 30..23 beside the
        // fraction f, sign 0 ...
        const WordBlock c = (w + 0x7F000000u) >> 1;
        const WordBlock positive = (c & 0x7F800000u) | (w & 0x007FFFFFu);
        // ... and for s = 1 the sign set and the fraction 2^23 - f, as the
        // complement of f plus one (whose carry makes -2 * 2^e a -1.0 *
        // 2^(e+1)).
        const WordBlock negative = (positive ^ 0x807FFFFFu) + 1u;
        const WordBlock bits = (w & 0x00800000u) != 0u ? negative : positive;
        // Exponents -128 and -127 (0x80000000 <= w < 0x82000000: below
        // 0x82000000 as signed words) are flushed to +0.
        const WordBlock zero = {};
        const WordBlock out =
            reinterpret_cast<SignedWordBlock>(w) < static_cast<int32_t>(0x82000000u) ? zero : bits;
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) StoreBits(dst + i, C30BitsToIEEEBits(src[i]));
}

#if defined(FERROX_DECODER_SIMD)
#define FERROX_DECODER_AVX512 1
// The same arithmetic in seven AVX-512 operations per 16 words, with the
// masks the generic code cannot express: the positive form is one
// three-input logic operation with the flush as its zeroing mask, and s = 1
// selects the negation of its complement: (p ^ 0x807FFFFF) + 1 is
// -(p ^ 0x7F800000). The last words (fewer than 16) go through a masked
// load and store, not word by word.
__attribute__((target("avx512f"))) inline __m512i DecodeAvx512(__m512i w) noexcept {
    const __m512i kExponent = _mm512_set1_epi32(0x7F800000);
    const __mmask16 keep =
        _mm512_cmpge_epi32_mask(w, _mm512_set1_epi32(static_cast<int32_t>(0x82000000u)));
    const __m512i c =
        reinterpret_cast<__m512i>((reinterpret_cast<WordBlock>(w) + 0x7F000000u) >> 1);
    // (c & M) | (w & ~M), M = 0xFF800000: bit 31 of c is 0, so the sign is.
    const __m512i positive = _mm512_maskz_ternarylogic_epi32(
        keep, c, w, _mm512_set1_epi32(static_cast<int32_t>(0xFF800000u)), 0xE4);
    const __m512i flipped = _mm512_xor_si512(positive, kExponent);
    const __mmask16 negative = _mm512_mask_test_epi32_mask(keep, w, _mm512_set1_epi32(0x00800000));
    return _mm512_mask_sub_epi32(positive, negative, _mm512_setzero_si512(), flipped);
}

__attribute__((target("avx512f"))) void DecodeBlocksAvx512(const uint32_t *src, float *dst,
                                                           std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + kBlockWords <= n; i += kBlockWords)
        _mm512_storeu_si512(dst + i, DecodeAvx512(_mm512_loadu_si512(src + i)));
    if (i < n) {
        const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_epi32(dst + i, tail,
                                 DecodeAvx512(_mm512_maskz_loadu_epi32(tail, src + i)));
    }
}

bool HasAvx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}
#endif

}  // namespace

void ConvertC30BufferToIEEE(const uint32_t *src, float *dst, std::size_t n) noexcept {
#if defined(FERROX_DECODER_AVX512)
    static const bool avx512 = HasAvx512();
    if (avx512) {
        DecodeBlocksAvx512(src, dst, n);
        return;
    }
#endif
    DecodeBlocks(src, dst, n);
}

}  // namespace ferrox
