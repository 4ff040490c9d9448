/* Which of a few dozen keywords a text holds, in any case, found in one
   pass: the gate in front of the secrets' patterns, which nearly every line
   of a history is turned back at. A position is first sifted by its first
   two bytes, or over a whole block 16 or 32 positions at a time by the
   nibbles of its first four, then by a hash of its first four bytes, and
   only then compared with the keywords that start with its byte. */
#ifndef HISTORY_FILE_KEYWORDS_H
#define HISTORY_FILE_KEYWORDS_H

#include <stddef.h>
#include <stdint.h>

enum
{
  KEYWORDS_MAX = 128
};

struct keyword
{
  const char *text; /* lower case, two bytes at least */
  unsigned length;
  unsigned id; /* below 64 */
};

/* All zeros until keywords_init fills it; then only read. */
struct keyword_set
{
  struct keyword keywords[KEYWORDS_MAX]; /* by their first byte */
  unsigned short first[257];             /* keywords starting with byte B: from
                                first[B] to first[B + 1] */
  uint64_t pairs[1024]; /* every case of each keyword's first two bytes */
  uint64_t short_pairs[1024]; /* the same for keywords shorter than four */
  uint64_t quads[1024];       /* a hash of the first four bytes, lower case */
  /* For the block scan: for each of the first four bytes, the keywords'
     buckets by the byte's low and high nibble, every case of a letter among
     them; in two sieves, one of buckets by the first byte modulo 8, one by
     the second, which a position must both pass. */
  uint8_t low[2][4][16];
  uint8_t high[2][4][16];
};

/* Fills SET with the COUNT KEYWORDS, each lower case and two bytes long at
   least; COUNT is at most KEYWORDS_MAX. */
void keywords_init (struct keyword_set *set, const struct keyword *keywords,
                    unsigned count);

/* The ids of the keywords that the LENGTH bytes at TEXT hold, a bit each. */
uint64_t keywords_in (const struct keyword_set *set, const char *text,
                      size_t length);

/* Where in the SIZE bytes at TEXT the first keyword starts; null when none
   does. */
const char *next_keyword (const struct keyword_set *set, const char *text,
                          size_t size);

/* The widest scan this processor can run, in positions at a time: 32
   (AVX2), 16 (SSSE3) or 1. */
unsigned keyword_scan_width (void);

/* next_keyword with a scan of WIDTH positions at a time, which the
   processor must be able to run: for the tests that hold every width to
   the same answers. */
const char *next_keyword_by (const struct keyword_set *set, const char *text,
                             size_t size, unsigned width);

#endif
