/* Keywords found in one pass. The block scan uses SSSE3's byte shuffle,
   which every x86-64 processor made since 2011 has, and falls back to the
   pass a line takes on one that lacks it; both end in the same exact
   comparison, so they find the same. */
#include "keywords.h"

#include <cpuid.h>
#include <string.h>
#include <tmmintrin.h>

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
  uint8_t bucket = (uint8_t) (1u << (text[0] % 8));
  for (unsigned j = 0; j < 4; j++)
    if (j >= k->length)
      for (unsigned n = 0; n < 16; n++)
        {
          set->low[j][n] |= bucket;
          set->high[j][n] |= bucket;
        }
    else
      {
        unsigned char c = text[j];
        set->low[j][c & 15] |= bucket;
        set->high[j][c >> 4] |= bucket;
        if (c != upper (c))
          set->high[j][upper (c) >> 4] |= bucket;
      }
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

uint64_t
keywords_in (const struct keyword_set *set, const char *text, size_t length)
{
  const unsigned char *t = (const unsigned char *) text;
  uint64_t ids = 0;
  for (size_t i = 0; i + 1 < length; i++)
    if (sifted (set, t + i, length - i))
      ids |= ids_at (set, t + i, length - i);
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

/* The same, sixteen positions at a time while four loads of sixteen bytes
   from the first of them stay within SIZE: a position passes when each of
   its four bytes, by both nibbles, is one of the same bucket's. */
__attribute__ ((target ("ssse3"))) static size_t
next_by_sixteen (const struct keyword_set *set, const unsigned char *text,
                 size_t size, size_t *stopped)
{
  const __m128i nibble = _mm_set1_epi8 (15);
  __m128i low[4], high[4];
  for (int j = 0; j < 4; j++)
    {
      low[j] = _mm_loadu_si128 ((const __m128i *) set->low[j]);
      high[j] = _mm_loadu_si128 ((const __m128i *) set->high[j]);
    }
  size_t i = 0;
  for (; i + 19 <= size; i += 16)
    {
      __m128i buckets = _mm_set1_epi8 (-1);
      for (int j = 0; j < 4; j++)
        {
          __m128i bytes = _mm_loadu_si128 ((const __m128i *) (text + i + j));
          __m128i lows = _mm_and_si128 (bytes, nibble);
          __m128i highs = _mm_and_si128 (_mm_srli_epi16 (bytes, 4), nibble);
          buckets = _mm_and_si128 (
              buckets, _mm_and_si128 (_mm_shuffle_epi8 (low[j], lows),
                                      _mm_shuffle_epi8 (high[j], highs)));
        }
      unsigned empty = (unsigned) _mm_movemask_epi8 (
          _mm_cmpeq_epi8 (buckets, _mm_setzero_si128 ()));
      for (unsigned passed = ~empty & 0xffff; passed != 0;
           passed &= passed - 1)
        {
          size_t at = i + (size_t) __builtin_ctz (passed);
          if (sifted (set, text + at, size - at)
              && ids_at (set, text + at, size - at))
            return at;
        }
    }
  *stopped = i;
  return size;
}

static bool
has_ssse3 (void)
{
  static int known; /* 0 not asked yet, 1 yes, 2 no */
  unsigned a, b, c, d;
  if (known == 0)
    known = __get_cpuid (1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0 ? 1 : 2;
  return known == 1;
}

const char *
next_keyword (const struct keyword_set *set, const char *text, size_t size)
{
  const unsigned char *t = (const unsigned char *) text;
  size_t from = 0, at = size;
  if (has_ssse3 ())
    at = next_by_sixteen (set, t, size, &from);
  if (at == size)
    at = next_one_by_one (set, t, from, size);
  return at < size ? text + at : nullptr;
}
