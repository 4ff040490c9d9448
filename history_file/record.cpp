/* The record of each line typed, appended beside the history. A line costs
   the plug-in a dozen short system calls already; the record adds three in
   the common case of one shell in one folder: getcwd, to know the folder,
   a statx of the sidecar kept open, to know it still has its name and where
   it ends, and the write, under the size limit the line's own write asked
   for. */
#include "record.h"

#include "append.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void
close_sidecar (struct recorder *r)
{
  if (r->open)
    close (r->fd);
  r->open = r->usable = r->end_known = r->stated = false;
}

/* A session started anew states its own origin, even in a sidecar that an
   earlier one kept open. */
void
start_recording (struct recorder *r)
{
  close_sidecar (r);
  uint64_t session = 0;
  if (getrandom (&session, sizeof session, GRND_NONBLOCK)
      != (ssize_t) sizeof session)
    {
      struct timespec now;
      clock_gettime (CLOCK_REALTIME, &now);
      session = ((uint64_t) now.tv_sec * 1000000000u + (uint64_t) now.tv_nsec)
                ^ ((uint64_t) getpid () << 40);
    }
  r->session = session != 0 ? session : 1;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; i++)
    r->session_text[i] = digits[(r->session >> (60 - 4 * i)) & 15];
  r->session_text[16] = '\0';
  r->host_length = 0;
  if (gethostname (r->host, sizeof r->host) == 0)
    {
      r->host[sizeof r->host - 1] = '\0';
      r->host_length = strlen (r->host);
    }
}

namespace
{

/* The sidecar's size, and whether it is still the one beside the history:
   one whose name a rewrite renamed over, or that was removed or given a
   second name, is not. Its owner is the rules' to check when it is opened:
   only root can change it. */
bool
look_at (int fd, bool network, struct statx *st)
{
  const unsigned needed = STATX_NLINK | STATX_SIZE;
  return statx (fd, "", AT_EMPTY_PATH | (network ? AT_STATX_FORCE_SYNC : 0),
                needed, st)
             == 0
         && (st->stx_mask & needed) == needed && st->stx_nlink == 1;
}

/* Whether R's sidecar lies in the folder that the history of HOLD was
   found in. */
bool
beside (const struct recorder *r, const struct history_hold *hold)
{
  return r->beside_dev == hold->identity.folder_dev
         && r->beside_ino == hold->identity.folder_ino;
}

/* Opens the sidecar beside the history that HISTORY holds, found from the
   working folder FOLDER, by the history's own rules, as *R's, and finds
   out whether records of this version may go into it: an empty one, or
   one whose first line is this version's header. False when it cannot be
   opened, or when what is found at the sidecar's name is not in the
   history's folder: the history's folder was swapped for another since. */
bool
open_sidecar (struct recorder *r, struct history_cache *cache,
              const char *folder, size_t folder_length,
              const struct history_hold *history, struct statx *st)
{
  /* Read access is for the header and the probe of the last byte; without
     O_NOATIME each of those reads would write the inode. Held with no lock
     of its own, the hold is its descriptor alone, which is kept. */
  const struct history_request request
      = { { AT_FDCWD, HISTORY_FOLDER, HISTORY_CONTEXT_NAME, cache },
          O_RDWR | O_APPEND | O_CREAT | O_NOATIME,
          0,
          false };
  struct history_hold hold;
  if (hold_history_file (&request, &hold) != HISTORY_OPENED)
    return false;
  int fd = hold.fd;
  if (hold.identity.folder_dev != history->identity.folder_dev
      || hold.identity.folder_ino != history->identity.folder_ino
      || !look_at (fd, history->network, st))
    {
      close (fd);
      return false;
    }
  const size_t header = sizeof HISTORY_CONTEXT_HEADER - 1;
  char first[sizeof HISTORY_CONTEXT_HEADER];
  r->open = true;
  r->fd = fd;
  r->usable = st->stx_size == 0
              || (pread (fd, first, header, 0) == (ssize_t) header
                  && memcmp (first, HISTORY_CONTEXT_HEADER, header) == 0);
  r->end_known = r->stated = false;
  memcpy (r->folder, folder, folder_length);
  r->folder_length = folder_length;
  r->beside_dev = history->identity.folder_dev;
  r->beside_ino = history->identity.folder_ino;
  return true;
}

/* Whether a record appended at SIZE must start with a newline: the last
   record, another shell's perhaps, was cut short by a crash. Where our own
   last record ended the file, it ends in a newline. */
bool
needs_newline (const struct recorder *r, off_t size)
{
  char last;
  return size > 0 && !(r->end_known && size == r->end)
         && (pread (r->fd, &last, 1, size - 1) != 1 || last != '\n');
}

/* Formats into R->lines what the record of OFFSET and LENGTH bytes of hash
   HASH takes in a sidecar of SIZE bytes: a newline first where one lacks,
   the header in a new sidecar, our origin where it is not stated, and the
   record. *LABEL is set to the origin's; the length written is given. */
size_t
format_lines (struct recorder *r, off_t size, off_t offset, size_t length,
              uint32_t hash, uint64_t *label)
{
  char *out = r->lines;
  size_t room = sizeof r->lines, used = 0;
  if (needs_newline (r, size))
    out[used++] = '\n';
  if (size == 0)
    used += format_context_header (out + used, room - used);
  *label = r->stated ? r->label : HISTORY_NO_LABEL;
  if (!r->stated)
    {
      struct history_origin origin
          = { r->session, r->host_length > 0 ? r->host : nullptr,
              r->host_length, r->folder_length > 0 ? r->folder : nullptr,
              r->folder_length };
      uint64_t at = (uint64_t) size + used;
      size_t written
          = format_context_origin (out + used, room - used, at, &origin);
      used += written;
      *label = written > 0 ? at : HISTORY_NO_LABEL;
    }
  struct timespec now;
  clock_gettime (CLOCK_REALTIME, &now);
  struct history_record record
      = { (uint64_t) offset, length, hash,
          (int64_t) now.tv_sec * 1000 + now.tv_nsec / 1000000, *label };
  size_t written = format_context_record (out + used, room - used, &record);
  return written > 0 ? used + written : 0;
}

} // namespace

void
append_record (struct recorder *r, struct history_cache *cache,
               const struct history_hold *hold, off_t offset, size_t length,
               uint32_t hash, const struct rlimit *limit)
{
  if (hold->linked)
    {
      close_sidecar (r);
      return;
    }
  char folder[PATH_MAX];
  size_t folder_length
      = getcwd (folder, sizeof folder) != nullptr ? strlen (folder) : 0;
  struct statx st;
  if (r->open
      && (folder_length != r->folder_length
          || memcmp (folder, r->folder, folder_length) != 0
          || !beside (r, hold) || !look_at (r->fd, hold->network, &st)))
    close_sidecar (r);
  if (!r->open && !open_sidecar (r, cache, folder, folder_length, hold, &st))
    return;
  if (!r->usable)
    return;
  off_t size = (off_t) st.stx_size;
  uint64_t label;
  size_t total = format_lines (r, size, offset, length, hash, &label);
  if (total == 0)
    return;
  struct iovec whole = { r->lines, total };
  bool written = append_whole (r->fd, size, &whole, 1, total, limit);
  r->end_known = written;
  r->end = size + (off_t) total;
  r->stated = written && label != HISTORY_NO_LABEL;
  r->label = label;
}
