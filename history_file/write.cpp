/* One line written at the end of a held history, each a line of its own. An
   append is a few short system calls, and the ones here are kept few: the
   file's end is found in one call where it can be, and a short line goes as
   one plain write from a copy. */
#include "write.h"

#include "append.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* Sets *SIZE to where the file held ends and tells whether it ends in a
   newline; an empty file, or one that cannot be probed, counts as ending in
   one. Two bytes asked for at LAST_END less one give exactly one back only
   when the file ends there, and that byte is its last: one call instead of
   an lseek and a pread. On a network file system the size that this machine
   has may be another machine's appends behind, and so is asked of the
   server. */
static bool
find_end (const struct history_hold *hold, off_t last_end, off_t *size)
{
  char probe[2];
  int fd = hold->fd;
  if (!hold->network && last_end > 0
      && pread (fd, probe, 2, last_end - 1) == 1)
    {
      *size = last_end;
      return probe[0] == '\n';
    }
  struct statx st;
  if (hold->network)
    *size
        = statx (fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st)
                  == 0
              ? (off_t) st.stx_size
              : -1;
  else
    *size = lseek (fd, 0, SEEK_END);
  char last;
  return *size <= 0 || pread (fd, &last, 1, *size - 1) != 1 || last == '\n';
}

off_t
write_history_line (const struct history_hold *hold, const char *text,
                    size_t length, off_t *last_end, const struct rlimit *limit)
{
  /* Without a lock that keeps others out the size is unknown: nothing is
     taken back either, since the end may be someone else's by then. */
  off_t size = -1;
  int skip = !hold->across || find_end (hold, *last_end, &size) ? 1 : 0;
  struct iovec parts[] = { { (void *) "\n", 1 },
                           { (void *) text, length },
                           { (void *) "\n", 1 } };
  size_t total = length + 2 - (size_t) skip;
  bool whole;
  char copy[256];
  if (total <= sizeof copy)
    {
      char *end = copy;
      if (skip == 0)
        *end++ = '\n';
      memcpy (end, text, length);
      end[length] = '\n';
      struct iovec one = { copy, total };
      whole = append_whole (hold->fd, size, &one, 1, total, limit);
    }
  else
    whole
        = append_whole (hold->fd, size, parts + skip, 3 - skip, total, limit);
  *last_end = whole && size >= 0 ? size + (off_t) total : -1;
  return *last_end >= 0 ? *last_end - 1 - (off_t) length : -1;
}
