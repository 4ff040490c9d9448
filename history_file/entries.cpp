/* The history file read plainly, for the programs beside the plug-in: a
   whole file, or its newest lines, in one block, split where asked. */
#include "entries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

size_t
count_newlines (const char *from, const char *to)
{
  /* A run at a time into one byte is a loop that compilers turn into wide
     compares, as long as the run is a multiple of their width; a byte
     holds a run's count, which is at most 240. */
  const ptrdiff_t run = 240;
  size_t count = 0;
  for (; to - from >= run; from += run)
    {
      unsigned char in_run = 0;
      for (ptrdiff_t i = 0; i < run; i++)
        in_run += from[i] == '\n';
      count += in_run;
    }
  const uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
  for (; to - from >= 8; from += 8)
    {
      uint64_t word;
      memcpy (&word, from, 8);
      word ^= ones * '\n';
      /* A 1 in each byte that is zero, and in no other, summed by the
         multiplication into the top byte. */
      uint64_t zero = (~(((word & low7) + low7) | word) & ~low7) >> 7;
      count += (size_t) ((zero * ones) >> 56);
    }
  for (; from < to; from++)
    count += *from == '\n';
  return count;
}

size_t
count_entries (const char *bytes, size_t length)
{
  if (length == 0)
    return 0;
  size_t newlines = count_newlines (bytes, bytes + length);
  return bytes[length - 1] == '\n' ? newlines : newlines + 1;
}

bool
next_history_line (const char **cursor, const char *end,
                   struct history_line *line)
{
  if (*cursor >= end)
    return false;
  const char *start = *cursor;
  const char *newline
      = (const char *) memchr (start, '\n', (size_t) (end - start));
  const char *stop = newline != nullptr ? newline : end;
  *line = { start, (size_t) (stop - start) };
  *cursor = newline != nullptr ? newline + 1 : end;
  return true;
}

size_t
history_entry_length (const struct history_line *line)
{
  const char *nul = (const char *) memchr (line->text, '\0', line->length);
  return nul != nullptr ? (size_t) (nul - line->text) : line->length;
}

/* Makes the SIZE bytes at BLOCK resident in one call, in huge pages where
   whole ones fit, before the read fills them: a history of megabytes would
   otherwise take a page fault every 4 KiB, which costs more than the read's
   own copy. Kernels before 5.14 refuse, and the pages then come one fault at
   a time. */
static void
make_resident (char *block, size_t size)
{
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = (uintptr_t) sysconf (_SC_PAGESIZE);
  const uintptr_t huge = (uintptr_t) 2 << 20;
  uintptr_t from = ((uintptr_t) block + page - 1) & ~(page - 1);
  uintptr_t to = ((uintptr_t) block + size) & ~(page - 1);
  uintptr_t huge_from = (from + huge - 1) & ~(huge - 1);
  uintptr_t huge_to = to & ~(huge - 1);
  if (huge_to > huge_from)
    (void) madvise ((void *) huge_from, huge_to - huge_from, MADV_HUGEPAGE);
  if (to > from)
    (void) madvise ((void *) from, to - from, MADV_POPULATE_WRITE);
#else
  (void) block;
  (void) size;
#endif
}

bool
read_whole_file (int fd, char **bytes, size_t *length)
{
  struct stat st;
  size_t capacity = fstat (fd, &st) == 0 && st.st_size > 0
                        ? (size_t) st.st_size + 1
                        : 4096;
  char *block = (char *) malloc (capacity + 1);
  if (block != nullptr)
    make_resident (block, capacity + 1);
  size_t used = 0;
  for (;;)
    {
      if (block == nullptr)
        return false;
      if (used == capacity)
        {
          capacity *= 2;
          char *grown = (char *) realloc (block, capacity + 1);
          if (grown == nullptr)
            free (block);
          block = grown;
          continue;
        }
      ssize_t got = read (fd, block + used, capacity - used);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        {
          int saved = errno;
          free (block);
          errno = saved;
          return false;
        }
      if (got == 0)
        break;
      used += (size_t) got;
    }
  block[used] = '\0';
  *bytes = block;
  *length = used;
  return true;
}

/* The history that VERDICT says HOLD holds, read whole and given back. */
static enum history_verdict
read_held (enum history_verdict verdict, struct history_hold *hold,
           char **bytes, size_t *length)
{
  if (verdict != HISTORY_OPENED)
    return verdict;
  bool read = read_whole_file (hold->fd, bytes, length);
  int saved = errno;
  release_history_file (hold);
  errno = saved;
  return read ? HISTORY_OPENED : HISTORY_NO_FILE;
}

enum history_verdict
read_history_file (const struct history_place *where, char **bytes,
                   size_t *length)
{
  const struct history_request request = { *where, O_RDONLY, LOCK_SH, false };
  struct history_hold hold;
  return read_held (hold_history_file (&request, &hold), &hold, bytes, length);
}

enum history_verdict
read_history_input (const struct history_place *where, char **bytes,
                    size_t *length)
{
  struct history_hold hold;
  return read_held (hold_history_input (where, &hold), &hold, bytes, length);
}

/* Reads the LENGTH bytes at OFFSET of FD into BLOCK. The file ending before
   them has been cut short since its size was asked. */
static bool
read_at (int fd, char *block, size_t length, off_t offset)
{
  while (length > 0)
    {
      ssize_t got = pread (fd, block, length, offset);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        {
          if (got == 0)
            errno = EIO;
          return false;
        }
      block += got;
      length -= (size_t) got;
      offset += got;
    }
  return true;
}

/* The end of a file, read backwards into the back of a block that doubles
   whenever it is full, so that each byte is read once and copied a few
   times at most. */
struct tail
{
  char *block;
  size_t capacity; /* what it holds, less room for a NUL */
  size_t held;     /* the file's last HELD bytes, at the block's end */
};

static bool
grow_tail (struct tail *t)
{
  size_t capacity = t->capacity * 2;
  char *grown = (char *) malloc (capacity + 1);
  if (grown == nullptr)
    return false;
  memcpy (grown + capacity - t->held, t->block + t->capacity - t->held,
          t->held);
  free (t->block);
  t->block = grown;
  t->capacity = capacity;
  return true;
}

/* Reads FD, which ends at END, into T backwards until it holds MAX_ENTRIES
   lines or the whole file, and sets *FIRST to where the oldest of them
   starts in the file. The file's last byte ends its last line whether or not
   it is a newline, so it starts no line after it. */
static bool
read_tail (int fd, off_t end, size_t max_entries, struct tail *t, off_t *first)
{
  size_t starts = 0;
  *first = max_entries == 0 ? end : 0;
  while ((off_t) t->held < end && starts < max_entries)
    {
      if (t->held == t->capacity && !grow_tail (t))
        return false;
      off_t before = end - (off_t) t->held;
      size_t step = t->capacity - t->held;
      if ((off_t) step > before)
        step = (size_t) before;
      char *at = t->block + t->capacity - t->held - step;
      if (!read_at (fd, at, step, before - (off_t) step))
        return false;
      t->held += step;
      size_t scan = before == end ? step - 1 : step;
      const char *newline;
      while (starts < max_entries
             && (newline = (const char *) memrchr (at, '\n', scan)) != nullptr)
        {
          scan = (size_t) (newline - at);
          if (++starts == max_entries)
            *first = before - (off_t) step + (off_t) scan + 1;
        }
    }
  return true;
}

enum history_verdict
read_history_tail (const struct history_place *where, size_t max_entries,
                   char **bytes, size_t *length)
{
  const struct history_request request = { *where, O_RDONLY, LOCK_SH, false };
  struct history_hold hold;
  enum history_verdict verdict = hold_history_file (&request, &hold);
  if (verdict != HISTORY_OPENED)
    return verdict;
  int fd = hold.fd;
  const size_t first_capacity = 65536;
  struct tail t = { (char *) malloc (first_capacity + 1), first_capacity, 0 };
  struct stat st;
  off_t first = 0;
  bool read = t.block != nullptr && fstat (fd, &st) == 0
              && read_tail (fd, st.st_size, max_entries, &t, &first);
  int saved = errno;
  release_history_file (&hold);
  if (!read)
    {
      free (t.block);
      errno = saved;
      return HISTORY_NO_FILE;
    }
  size_t kept = (size_t) (st.st_size - first);
  memmove (t.block, t.block + t.capacity - kept, kept);
  t.block[kept] = '\0';
  *bytes = t.block;
  *length = kept;
  return HISTORY_OPENED;
}
