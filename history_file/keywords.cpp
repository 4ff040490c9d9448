/* Keywords found in one pass. The block scan uses AVX2's byte shuffle where
   the processor has it, SSSE3's, which every x86-64 processor made since
   2011 has, on one without, and else the pass a position at a time; each
   ends in the same exact comparison, so they find the same. */
#include "keywords.h"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

static inline unsigned char
lower (unsigned char c)
{
  return c >= 'A' && c <= 'Z' ? (unsigned char) (c + 32) : c;
}

/* The four bytes of X in lower case, at once. */
static inline uint32_t
lower4 (uint32_t x)
{
  /* Bytes past 0x7f are kept out first, so that no sum carries into the
     next byte. */
  uint32_t y = x & 0x7f7f7f7fu;
  uint32_t upper = ((y + 0x3f3f3f3fu) ^ (y + 0x25252525u)) & ~x & 0x80808080u;
  return x | upper >> 2;
}

static inline unsigned
quad_hash (uint32_t quad)
{
  return (quad * 0x9e3779b1u) >> 16;
}

static inline bool
has_bit (const uint64_t *bits, unsigned i)
{
  return (bits[i / 64] >> (i % 64) & 1) != 0;
}

static inline void
set_bit (uint64_t *bits, unsigned i)
{
  bits[i / 64] |= (uint64_t) 1 << (i % 64);
}

static unsigned char
upper (unsigned char c)
{
  return c >= 'a' && c <= 'z' ? (unsigned char) (c - 32) : c;
}

/* Puts K's first four bytes in BUCKET of the sieve LOW and HIGH, a byte
   past its end standing for any. */
static void
mark_nibbles (uint8_t (*low)[16], uint8_t (*high)[16], const struct keyword *k,
              uint8_t bucket)
{
  const unsigned char *text = (const unsigned char *) k->text;
  for (unsigned j = 0; j < 4; j++)
    if (j >= k->length)
      for (unsigned n = 0; n < 16; n++)
        {
          low[j][n] |= bucket;
          high[j][n] |= bucket;
        }
    else
      {
        unsigned char c = text[j];
        low[j][c & 15] |= bucket;
        high[j][c >> 4] |= bucket;
        if (c != upper (c))
          high[j][upper (c) >> 4] |= bucket;
      }
}

static void
mark (struct keyword_set *set, const struct keyword *k)
{
  const unsigned char *text = (const unsigned char *) k->text;
  const unsigned char firsts[2] = { text[0], upper (text[0]) };
  const unsigned char seconds[2] = { text[1], upper (text[1]) };
  for (unsigned char a : firsts)
    for (unsigned char b : seconds)
      {
        set_bit (set->pairs, a | (unsigned) b << 8);
        if (k->length < 4)
          set_bit (set->short_pairs, a | (unsigned) b << 8);
      }
  if (k->length >= 4)
    {
      uint32_t quad;
      memcpy (&quad, text, 4);
      set_bit (set->quads, quad_hash (quad));
    }
  for (unsigned sieve = 0; sieve < 2; sieve++)
    mark_nibbles (set->low[sieve], set->high[sieve], k,
                  (uint8_t) (1u << (text[sieve] % 8)));
}

void
keywords_init (struct keyword_set *set, const struct keyword *keywords,
               unsigned count)
{
  memset (set, 0, sizeof *set);
  unsigned placed = 0;
  for (unsigned b = 0; b < 256; b++)
    {
      set->first[b] = (unsigned short) placed;
      for (unsigned i = 0; i < count; i++)
        if ((unsigned char) keywords[i].text[0] == b)
          {
            set->keywords[placed++] = keywords[i];
            mark (set, &keywords[i]);
          }
    }
  set->first[256] = (unsigned short) placed;
}

/* Whether a keyword may start at TEXT, with ROOM bytes from there on, two
   at least. */
static inline bool
sifted (const struct keyword_set *set, const unsigned char *text, size_t room)
{
  unsigned pair = text[0] | (unsigned) text[1] << 8;
  if (!has_bit (set->pairs, pair))
    return false;
  if (room < 4 || has_bit (set->short_pairs, pair))
    return true;
  uint32_t quad;
  memcpy (&quad, text, 4);
  return has_bit (set->quads, quad_hash (lower4 (quad)));
}

/* The ids of the keywords that start at TEXT, with ROOM bytes there. */
static uint64_t
ids_at (const struct keyword_set *set, const unsigned char *text, size_t room)
{
  uint64_t ids = 0;
  unsigned char b = lower (text[0]);
  for (unsigned i = set->first[b]; i < set->first[b + 1]; i++)
    {
      const struct keyword *k = &set->keywords[i];
      if (k->length > room)
        continue;
      unsigned j = 1;
      while (j < k->length && lower (text[j]) == (unsigned char) k->text[j])
        j++;
      if (j == k->length)
        ids |= (uint64_t) 1 << k->id;
    }
  return ids;
}

/* The first keyword at or after FROM, before SIZE, a position at a time;
   SIZE when there is none. */
static size_t
next_one_by_one (const struct keyword_set *set, const unsigned char *text,
                 size_t from, size_t size)
{
  for (size_t i = from; i + 1 < size; i++)
    if (sifted (set, text + i, size - i) && ids_at (set, text + i, size - i))
      return i;
  return size;
}

/* The first of the positions AT + each bit of PASSED where a keyword
   starts, before SIZE; SIZE when none. */
static inline size_t
first_passed (const struct keyword_set *set, const unsigned char *text,
              size_t size, size_t at, unsigned passed)
{
  for (; passed != 0; passed &= passed - 1)
    {
      size_t i = at + (size_t) __builtin_ctz (passed);
      if (sifted (set, text + i, size - i) && ids_at (set, text + i, size - i))
        return i;
    }
  return size;
}

/* The same, sixteen positions at a time while four loads of sixteen bytes
   from the first of them stay within SIZE: a position passes a sieve when
   each of its four bytes, by both nibbles, is one of the same bucket's, and
   goes on when it passes both. *STOPPED is where it left off. */
__attribute__ ((target ("ssse3"))) static size_t
next_by_sixteen (const struct keyword_set *set, const unsigned char *text,
                 size_t size, size_t *stopped)
{
  const __m128i nibble = _mm_set1_epi8 (15);
  __m128i low[2][4], high[2][4];
  for (int s = 0; s < 2; s++)
    for (int j = 0; j < 4; j++)
      {
        low[s][j] = _mm_loadu_si128 ((const __m128i *) set->low[s][j]);
        high[s][j] = _mm_loadu_si128 ((const __m128i *) set->high[s][j]);
      }
  size_t i = 0;
  for (; i + 19 <= size; i += 16)
    {
      __m128i first = _mm_set1_epi8 (-1), second = first;
      for (int j = 0; j < 4; j++)
        {
          __m128i bytes = _mm_loadu_si128 ((const __m128i *) (text + i + j));
          __m128i lows = _mm_and_si128 (bytes, nibble);
          __m128i highs = _mm_and_si128 (_mm_srli_epi16 (bytes, 4), nibble);
          first = _mm_and_si128 (
              first, _mm_and_si128 (_mm_shuffle_epi8 (low[0][j], lows),
                                    _mm_shuffle_epi8 (high[0][j], highs)));
          second = _mm_and_si128 (
              second, _mm_and_si128 (_mm_shuffle_epi8 (low[1][j], lows),
                                     _mm_shuffle_epi8 (high[1][j], highs)));
        }
      __m128i zero = _mm_setzero_si128 ();
      unsigned empty = (unsigned) _mm_movemask_epi8 (_mm_or_si128 (
          _mm_cmpeq_epi8 (first, zero), _mm_cmpeq_epi8 (second, zero)));
      size_t at = first_passed (set, text, size, i, ~empty & 0xffff);
      if (at < size)
        return at;
    }
  *stopped = i;
  return size;
}

/* The same with AVX2, thirty-two positions at a time: its byte shuffle
   works in each half of a register on its own, so each half holds the
   tables. */
__attribute__ ((target ("avx2"))) static size_t
next_by_thirty_two (const struct keyword_set *set, const unsigned char *text,
                    size_t size, size_t *stopped)
{
  const __m256i nibble = _mm256_set1_epi8 (15);
  __m256i low[2][4], high[2][4];
  for (int s = 0; s < 2; s++)
    for (int j = 0; j < 4; j++)
      {
        low[s][j] = _mm256_broadcastsi128_si256 (
            _mm_loadu_si128 ((const __m128i *) set->low[s][j]));
        high[s][j] = _mm256_broadcastsi128_si256 (
            _mm_loadu_si128 ((const __m128i *) set->high[s][j]));
      }
  size_t i = 0;
  for (; i + 35 <= size; i += 32)
    {
      __m256i first = _mm256_set1_epi8 (-1), second = first;
      for (int j = 0; j < 4; j++)
        {
          __m256i bytes
              = _mm256_loadu_si256 ((const __m256i *) (text + i + j));
          __m256i lows = _mm256_and_si256 (bytes, nibble);
          __m256i highs
              = _mm256_and_si256 (_mm256_srli_epi16 (bytes, 4), nibble);
          first = _mm256_and_si256 (
              first,
              _mm256_and_si256 (_mm256_shuffle_epi8 (low[0][j], lows),
                                _mm256_shuffle_epi8 (high[0][j], highs)));
          second = _mm256_and_si256 (
              second,
              _mm256_and_si256 (_mm256_shuffle_epi8 (low[1][j], lows),
                                _mm256_shuffle_epi8 (high[1][j], highs)));
        }
      __m256i zero = _mm256_setzero_si256 ();
      unsigned empty = (unsigned) _mm256_movemask_epi8 (_mm256_or_si256 (
          _mm256_cmpeq_epi8 (first, zero), _mm256_cmpeq_epi8 (second, zero)));
      size_t at = first_passed (set, text, size, i, ~empty);
      if (at < size)
        return at;
    }
  *stopped = i;
  return size;
}

/* The widest of the scans that this processor and its system can run. */
static unsigned
widest (void)
{
  static unsigned known;
  if (known != 0)
    return known;
  unsigned a = 0, b = 0, c = 0, d = 0;
  known = 1;
  if (__get_cpuid (1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0)
    known = 16;
  /* AVX2 needs the system to keep the registers' upper halves too. */
  bool saved = false;
  if ((c & bit_OSXSAVE) != 0)
    {
      unsigned low, high;
      __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
      saved = (low & 6) == 6;
    }
  if (known == 16 && saved && __get_cpuid_count (7, 0, &a, &b, &c, &d)
      && (b & bit_AVX2) != 0)
    known = 32;
  return known;
}

unsigned
keyword_scan_width (void)
{
  return widest ();
}

const char *
next_keyword_by (const struct keyword_set *set, const char *text, size_t size,
                 unsigned width)
{
  const unsigned char *t = (const unsigned char *) text;
  size_t from = 0, at = size;
  if (width == 32)
    at = next_by_thirty_two (set, t, size, &from);
  else if (width == 16)
    at = next_by_sixteen (set, t, size, &from);
  if (at == size)
    at = next_one_by_one (set, t, from, size);
  return at < size ? text + at : nullptr;
}

const char *
next_keyword (const struct keyword_set *set, const char *text, size_t size)
{
  return next_keyword_by (set, text, size, widest ());
}

/* From one keyword to the next, each found as a block's are: a long line
   costs what a block does. */
uint64_t
keywords_in (const struct keyword_set *set, const char *text, size_t length)
{
  uint64_t ids = 0;
  for (size_t at = 0; at + 1 < length;)
    {
      const char *found = next_keyword (set, text + at, length - at);
      if (found == nullptr)
        break;
      at = (size_t) (found - text);
      ids |= ids_at (set, (const unsigned char *) found, length - at);
      at++;
    }
  return ids;
}
