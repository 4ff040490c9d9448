/* Memory for what the plug-in keeps for good: blocks straight from the
   kernel, on a huge page boundary, with huge pages asked for where whole
   ones are filled. A history is megabytes of text kept until the shell
   ends, and on a virtual machine every 4 KiB page fault costs several
   microseconds, so a 2 MiB page that comes in one fault is what start-up
   is shaped by. Blocks are never given back but by the caller's own
   munmap of the whole length it was given. */
#ifndef HISTORY_FILE_BLOCKS_H
#define HISTORY_FILE_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static const size_t HUGE_PAGE = (size_t) 2 << 20;

/* ADDRESS rounded up to a huge page boundary. */
static inline uintptr_t
huge_page_ceil (uintptr_t address)
{
  return (address + HUGE_PAGE - 1) & ~(uintptr_t) (HUGE_PAGE - 1);
}

/* A block of at least *SIZE bytes that starts on a huge page boundary; *SIZE
   becomes its whole length, a multiple of HUGE_PAGE. The pages are only
   reserved: none is resident until it is touched. Null when memory is
   short. */
void *allocate_block (size_t *size);

/* Asks for huge pages for the whole ones among the SIZE bytes at START: a
   huge page that is only partly used would cost its full 2 MiB all the
   same. A kernel that refuses leaves the small pages. */
void advise_huge_pages (char *start, size_t size);

/* Makes the SIZE bytes at START resident in one call instead of a fault a
   page. Kernels before 5.14 refuse, and the pages then come one fault at a
   time. */
void populate_pages (char *start, size_t size);

#ifdef __cplusplus
}
#endif

#endif
