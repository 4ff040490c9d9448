/* Blocks from the kernel on huge page boundaries, for the text and records
   that the plug-in keeps for the life of the shell. */
#include "blocks.h"

#include <sys/mman.h>
#include <unistd.h>

void *
allocate_block (size_t *size)
{
  size_t length = huge_page_ceil (*size);
  char *area
      = (char *) mmap (nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    return nullptr;
  char *block = (char *) huge_page_ceil ((uintptr_t) area);
  if (block > area)
    munmap (area, (size_t) (block - area));
  munmap (block + length, (size_t) (area + HUGE_PAGE - block));
  *size = length;
  return block;
}

void
advise_huge_pages (char *start, size_t size)
{
  uintptr_t from = huge_page_ceil ((uintptr_t) start);
  uintptr_t to = ((uintptr_t) start + size) & ~(uintptr_t) (HUGE_PAGE - 1);
  if (to > from)
    (void) madvise ((void *) from, to - from, MADV_HUGEPAGE);
}

void
populate_pages (char *start, size_t size)
{
#ifdef MADV_POPULATE_WRITE
  size_t page = (size_t) sysconf (_SC_PAGESIZE);
  (void) madvise (start, (size + page - 1) & ~(page - 1), MADV_POPULATE_WRITE);
#else
  (void) start;
  (void) size;
#endif
}
