/* The newline scanner of the plug-in's load: a history's lines are short, so
   the lines are found 64 bytes a step, as a mask, rather than a call per
   line. It is inline here, since a call for every 64 bytes would cost more
   than the scan itself. SSE2, which every x86-64 processor has, keeps this
   to x86-64, the one platform the quorl shell loads the plug-in on. */
#ifndef HISTORY_FILE_SCAN_H
#define HISTORY_FILE_SCAN_H

#include <emmintrin.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The newlines among the 64 bytes at P, one bit each, the lowest for P[0].
   All 64 bytes must be readable. */
static inline uint64_t
newline_mask (const char *p)
{
  const __m128i newline = _mm_set1_epi8 ('\n');
  uint64_t mask = 0;
  for (int part = 0; part < 4; part++)
    {
      __m128i bytes = _mm_loadu_si128 ((const __m128i *) (p + 16 * part));
      uint64_t bits
          = (unsigned) _mm_movemask_epi8 (_mm_cmpeq_epi8 (bytes, newline));
      mask |= bits << (16 * part);
    }
  return mask;
}

#ifdef __cplusplus
}
#endif

#endif
