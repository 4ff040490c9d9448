/* Memory for what the plug-in keeps for good: blocks straight from the
   kernel, on a huge page boundary, made resident in one go. A history is
   megabytes of text and records kept until the shell ends, and what their
   fresh pages cost is most of what a start-up costs. Blocks are never given
   back but by the caller's own munmap of the whole length it was given. */
#ifndef HISTORY_FILE_BLOCKS_H
#define HISTORY_FILE_BLOCKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of at least *SIZE bytes that starts on a 2 MiB boundary; *SIZE
   becomes its whole length, a multiple of 2 MiB. The pages are only
   reserved: none is resident until it is touched. Null when memory is
   short. */
void *allocate_block (size_t *size);

/* Makes the first SIZE bytes of BLOCK, from allocate_block, resident, in
   huge pages where they come quicker than small ones. Just after a program
   freed as much they come several times quicker; on a virtual machine that
   has handed its free memory back to its host after a pause, each costs the
   host a fault for every 4 KiB of it, and small pages come quicker; and
   the two may be mixed. So the first 2 MiB are made resident in small pages
   and the next 2 MiB in a huge page, each timed, and the rest goes 8 MiB at
   a time the way that was quicker when each was last timed, with the other
   timed again now and then. Whatever the kernel refuses is left to come one
   fault at a time. */
void make_resident (char *block, size_t size);

#ifdef __cplusplus
}
#endif

#endif
