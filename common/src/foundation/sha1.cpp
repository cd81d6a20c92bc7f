/*
 * Computes SHA-1 digests, either step by step through the class or in one call for a buffer. Input
 * passes through update, which hands whole 64-byte blocks to a transform; final adds the padding
 * and length, writes the digest and wipes the running state. The transforms choose at run time
 * between portable code and the x86 SHA instructions, and both give the same state. A pair
 * transform advances two independent messages by the same number of blocks. After final, reset
 * must come before any new input.
 */
#include "foundation/sha1.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string.h>

#include "foundation/byteOrder.h"
#include "foundation/cpuFeatures.h"
#include "foundation/digestBlocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SHA1_HAVE_HW 1
#endif

namespace {

// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Runs n whole 64-byte blocks through the 80 rounds and adds each result to the state. With n 0
// the state is unchanged.
void transform_portable(uint32_t st[5], const uint8_t *p, size_t n)
{
    for (; n; --n, p += 64) {
        // Only the last 16 schedule words are kept, as a ring, instead of all 80.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                // The offsets are i-3, i-8, i-14 and i-16 modulo 16. For i = 16 they are slots 13,
                // 8, 2 and 0, and the new word then replaces slot 0, the oldest.
                wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            uint32_t f, k;
            if (i < 20) {
                // Takes each bit from c where b is 1 and from d where b is 0, without needing a
                // NOT.
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                // Majority: a bit is set when at least two of b, c and d have it.
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const uint32_t t = rotl(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

#ifdef SHA1_HAVE_HW
// Lets the compiler emit these instructions in the marked functions only, so the rest still runs
// on older CPUs. Calling a marked function without the CPU check can end in an illegal
// instruction.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds with the round function F; W is the message word group, E the
// value sha1nexte produced for it.
#define SHA1_QUAD(F, W)                                                                                      \
    do {                                                                                                     \
        e_in = _mm_sha1nexte_epu32(e_saved, W);                                                              \
        e_saved = abcd;                                                                                      \
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, F);                                                           \
    } while (0)
// Next message group from the four before it: W = msg2(msg1(W-4, W-3) ^ W-2, W-1).
#define SHA1_NEXT(W0, W1, W2, W3) W0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(W0, W1), W2), W3)

// Same result as the portable transform, four rounds per step. abcd holds four of the state words
// and the fifth travels separately in the top lane of e0.
SHA_TARGET void transform_hw(uint32_t st[5], const uint8_t *p, size_t n)
{
    // Reverses all 16 bytes of a load. That turns each big-endian word into native order and also
    // puts the first word in the highest lane, where the SHA instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    // 0x1B reverses the four words, so st[0] lands in the highest lane; the same shuffle undoes it
    // at the end.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    for (; n; --n, p += 64) {
        const __m128i abcd_start = abcd;
        const __m128i e_start = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), mask);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), mask);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), mask);
        __m128i e_in, e_saved;

        // rounds 0-3
        e_in = _mm_add_epi32(e0, w0);
        e_saved = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, 0);
        SHA1_QUAD(0, w1); // 4-7
        SHA1_QUAD(0, w2); // 8-11
        SHA1_QUAD(0, w3); // 12-15
        // From here each group must be computed before the quad that uses it. This one overwrites
        // words 0-3 with words 16-19, made from all four groups.
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(0, w0); // 16-19
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(1, w1); // 20-23
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(1, w2);
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(1, w3);
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(1, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(1, w1); // 36-39
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(2, w2); // 40-43
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(2, w3);
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(2, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(2, w1);
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(2, w2); // 56-59
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(3, w3); // 60-63
        SHA1_NEXT(w0, w1, w2, w3);
        SHA1_QUAD(3, w0);
        SHA1_NEXT(w1, w2, w3, w0);
        SHA1_QUAD(3, w1);
        SHA1_NEXT(w2, w3, w0, w1);
        SHA1_QUAD(3, w2);
        SHA1_NEXT(w3, w0, w1, w2);
        SHA1_QUAD(3, w3); // 76-79

        // e after round 79 is the a from before the last four rounds, rotated by 30. sha1nexte
        // does that rotation and adds the block's starting e in one step.
        e0 = _mm_sha1nexte_epu32(e_saved, e_start);
        abcd = _mm_add_epi32(abcd, abcd_start);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), _mm_shuffle_epi32(abcd, 0x1B));
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef SHA1_QUAD
#undef SHA1_NEXT

// Two messages' blocks through the rounds together: each message's rounds
// wait on each other, the two do not, so the SHA unit is kept busy with the
// other's while one waits.
struct sha1Lane {
    // abcd and e0 carry the state from block to block; the other members are working values of the
    // current block.
    __m128i abcd, e0, abcd_start, e_start, e_in, e_saved, w0, w1, w2, w3;
};

// Saves the starting state, loads the 16 message words and already runs rounds 0-3, so the pair
// steps begin at group 1.
SHA_TARGET inline void lane_load(sha1Lane &l, const uint8_t *p, __m128i mask)
{
    l.abcd_start = l.abcd;
    l.e_start = l.e0;
    l.w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask);
    l.w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), mask);
    l.w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), mask);
    l.w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), mask);
    l.e_in = _mm_add_epi32(l.e0, l.w0);
    l.e_saved = l.abcd;
    l.abcd = _mm_sha1rnds4_epu32(l.abcd, l.e_in, 0);
}

// F is a template parameter because the instruction takes the round function as a compile-time
// constant.
template <int F>
SHA_TARGET inline void lane_quad(sha1Lane &l, __m128i w)
{
    l.e_in = _mm_sha1nexte_epu32(l.e_saved, w);
    l.e_saved = l.abcd;
    l.abcd = _mm_sha1rnds4_epu32(l.abcd, l.e_in, F);
}

SHA_TARGET inline __m128i lane_next(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);
}

// Rounds 4 to 79 as transform_hw runs them: a quad on the group in hand,
// then the next group from the four before it.
template <int F>
SHA_TARGET inline void pair_step(sha1Lane &a, sha1Lane &b, int group)
{
    // Pointers let the group number choose the register: the four groups are used in turn and
    // overwritten in place.
    __m128i *wa[4] = {&a.w0, &a.w1, &a.w2, &a.w3};
    __m128i *wb[4] = {&b.w0, &b.w1, &b.w2, &b.w3};
    const int g = group & 3;
    // Groups 1 to 3 use words loaded from the message. Group 5, for example, has g = 1 and
    // rebuilds w1 from w1, w2, w3 and w0, the same order as in the single-message version.
    if (group >= 4) {
        *wa[g] = lane_next(*wa[g], *wa[(g + 1) & 3], *wa[(g + 2) & 3], *wa[(g + 3) & 3]);
        *wb[g] = lane_next(*wb[g], *wb[(g + 1) & 3], *wb[(g + 2) & 3], *wb[(g + 3) & 3]);
    }
    lane_quad<F>(a, *wa[g]);
    lane_quad<F>(b, *wb[g]);
}

// Both messages must have n blocks available, as one counter drives the two.
SHA_TARGET void transform_hw_pair(uint32_t sa[5], const uint8_t *pa, uint32_t sb[5], const uint8_t *pb,
                                  size_t n)
{
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    sha1Lane a{}, b{};
    a.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sa)), 0x1B);
    a.e0 = _mm_set_epi32(static_cast<int>(sa[4]), 0, 0, 0);
    b.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sb)), 0x1B);
    b.e0 = _mm_set_epi32(static_cast<int>(sb[4]), 0, 0, 0);
    for (; n; --n, pa += 64, pb += 64) {
        lane_load(a, pa, mask);
        lane_load(b, pb, mask);
        // Groups 1 to 19: round functions 0 (to 19), 1 (to 39), 2 (to 59), 3.
        pair_step<0>(a, b, 1);
        pair_step<0>(a, b, 2);
        pair_step<0>(a, b, 3);
        pair_step<0>(a, b, 4);
        // Group 5 covers rounds 20 to 23, where the second round function starts.
        pair_step<1>(a, b, 5);
        pair_step<1>(a, b, 6);
        pair_step<1>(a, b, 7);
        pair_step<1>(a, b, 8);
        pair_step<1>(a, b, 9);
        pair_step<2>(a, b, 10);
        pair_step<2>(a, b, 11);
        pair_step<2>(a, b, 12);
        pair_step<2>(a, b, 13);
        pair_step<2>(a, b, 14);
        pair_step<3>(a, b, 15);
        pair_step<3>(a, b, 16);
        pair_step<3>(a, b, 17);
        pair_step<3>(a, b, 18);
        pair_step<3>(a, b, 19);
        a.e0 = _mm_sha1nexte_epu32(a.e_saved, a.e_start);
        a.abcd = _mm_add_epi32(a.abcd, a.abcd_start);
        b.e0 = _mm_sha1nexte_epu32(b.e_saved, b.e_start);
        b.abcd = _mm_add_epi32(b.abcd, b.abcd_start);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sa), _mm_shuffle_epi32(a.abcd, 0x1B));
    sa[4] = static_cast<uint32_t>(_mm_extract_epi32(a.e0, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sb), _mm_shuffle_epi32(b.abcd, 0x1B));
    sb[4] = static_cast<uint32_t>(_mm_extract_epi32(b.e0, 3));
}
#endif

} // namespace

// Both states advance by count blocks. Without the SHA instructions the messages are simply hashed
// one after the other, with the same result.
void sha1::transform_pair(uint32_t a[5], const uint8_t *pa, uint32_t b[5], const uint8_t *pb, size_t count)
{
#ifdef SHA1_HAVE_HW
    if (cpu_features::use_sha_hw()) {
        transform_hw_pair(a, pa, b, pb, count);
        return;
    }
#endif
    transform_portable(a, pa, count);
    transform_portable(b, pb, count);
}

void sha1::transform(uint32_t st[5], const uint8_t *blocks, size_t count)
{
#ifdef SHA1_HAVE_HW
    // This check is what permits the call to a function built for the SHA instructions.
    if (cpu_features::use_sha_hw()) {
        transform_hw(st, blocks, count);
        return;
    }
#endif
    transform_portable(st, blocks, count);
}

// reset leaves buffer and digest alone, so they are cleared here; get_hash before any final
// therefore gives zeros.
sha1::sha1()
{
    reset();
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digest, 0, sizeof digest);
}

// Sets the standard SHA-1 starting values and a zero length. The last digest stays readable until
// the next final.
void sha1::reset()
{
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    state[4] = 0xc3d2e1f0;
    count[0] = count[1] = 0;
}

void sha1::update(const void *data, uint32_t length)
{
    digest_blocks_update(state, buffer, count, transform, data, length);
}

void sha1::final()
{
    // The bit length is taken before padding, because the updates below advance count. It is
    // stored big-endian, with the high word count[1] first.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(count[1] >> (24 - 8 * i));
        bits[4 + i] = uint8_t(count[0] >> (24 - 8 * i));
    }
    static const uint8_t padding[64] = {0x80};
    // Padding ends at byte 56 of a block, leaving 8 for the length. With 3 bytes pending it is 53
    // long, and 3 + 53 + 8 = 64. With 60 pending there is no room, so 60 bytes of padding run into
    // a second block: 60 + 60 + 8 = 128. The length is always 1 to 64, so it fits the array and
    // includes the 0x80 byte.
    const uint32_t index = (count[0] >> 3) & 63;
    update(padding, index < 56 ? 56 - index : 120 - index);
    update(bits, 8);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = uint8_t(state[i] >> (24 - 8 * k));
    // Wipes what was derived from the message; the zeroed state is not a valid start, hence the
    // need for reset.
    explicit_bzero(buffer, sizeof buffer);
    explicit_bzero(state, sizeof state);
    count[0] = count[1] = 0;
}

void sha1::get_hash(uint8_t out[DIGEST_LENGTH]) const
{
    std::memcpy(out, digest, DIGEST_LENGTH);
}

// Adds the file's bytes to the running hash without resetting or finishing it, so the caller still
// has to call final. Data from earlier updates counts as coming before the file.
bool sha1::hash_file(const char *path)
{
    if (!path)
        return false;
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rbe"), &std::fclose);
    if (!f)
        return false;
    uint8_t piece[8000];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, f.get())) > 0)
        update(piece, static_cast<uint32_t>(got));
    return true;
}

// Appends the digest to out: bytes 10 and 255 become "0A FF" for type 0 and "10 255" for type 1.
// An unknown type appends an error text instead.
void sha1::report(std::string &out, int type) const
{
    if (type != 0 && type != 1) {
        out += "Error: Unknown report type!";
        return;
    }
    // The longest piece is a space, three digits and the terminator, 5 bytes.
    char text[8];
    for (int i = 0; i < DIGEST_LENGTH; ++i) {
        std::snprintf(text, sizeof text, type == 0 ? "%s%02X" : "%s%u", i ? " " : "", digest[i]);
        out += text;
    }
}

// Runs the whole sequence on a local object and returns out, so the call can be used inside an
// expression.
uint8_t *sha1_digest(const void *data, uint32_t length, uint8_t out[sha1::DIGEST_LENGTH])
{
    sha1 s;
    s.update(data, length);
    s.final();
    s.get_hash(out);
    return out;
}
