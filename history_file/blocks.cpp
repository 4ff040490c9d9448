/* Blocks from the kernel on huge page boundaries, for the text and records
   that the plug-in keeps for the life of the shell, and the choice of page
   size that makes them resident quickest on the machine as it is now. */
#include "blocks.h"

#include <stdint.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static const size_t HUGE_PAGE = (size_t) 2 << 20;

static uintptr_t
huge_page_ceil (uintptr_t address)
{
  return (address + HUGE_PAGE - 1) & ~(uintptr_t) (HUGE_PAGE - 1);
}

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

/* Makes the SIZE bytes at START resident in one call instead of a fault a
   page, in huge pages for the whole ones among them when HUGE, and in small
   pages only otherwise, whatever the system's default. Kernels before 5.14
   refuse, and the pages then come one fault at a time. */
static void
populate (char *start, size_t size, bool huge)
{
  size_t page = (size_t) sysconf (_SC_PAGESIZE);
  size_t whole = huge ? size & ~(HUGE_PAGE - 1) : 0;
  if (whole > 0)
    (void) madvise (start, whole, MADV_HUGEPAGE);
  if (size > whole)
    (void) madvise (start + whole, huge_page_ceil (size) - whole,
                    MADV_NOHUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void) madvise (start, (size + page - 1) & ~(page - 1), MADV_POPULATE_WRITE);
#else
  (void) page;
#endif
}

static long long
monotonic_ns (void)
{
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* The nanoseconds that making the SIZE bytes at START resident took. */
static long long
timed_populate (char *start, size_t size, bool huge)
{
  long long before = monotonic_ns ();
  populate (start, size, huge);
  return monotonic_ns () - before;
}

void
make_resident (char *block, size_t size)
{
  /* Nanoseconds a huge page's worth took, in small pages [0] and in a huge
     one [1], when each way was last tried. */
  long long cost[2] = { 0, 0 };
  for (size_t at = 0, steps = 0; at < size; steps++)
    {
      bool huge_quicker = cost[1] < cost[0];
      /* Each way is tried first for 2 MiB; after that the quicker one goes
         on 8 MiB at a time, and every eighth step tries the other again for
         2 MiB, since either may have changed. */
      bool trial = steps < 2 || steps % 8 == 7;
      bool huge = steps < 2 ? steps == 1 : trial != huge_quicker;
      size_t step = (trial ? 1 : 4) * HUGE_PAGE;
      if (step > size - at)
        step = size - at;
      long long took = timed_populate (block + at, step, huge);
      cost[huge]
          = (long long) ((double) took * (double) HUGE_PAGE / (double) step);
      at += step;
    }
}
