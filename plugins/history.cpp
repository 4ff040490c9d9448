/* The history plug-in: every raw line the shell hands over is remembered in
   memory and appended at once to plugins/.history, the file is read back when
   the plug-in starts, and the history builtin lists it all, numbered from 1.

   Entries are never freed: they live as long as the shell. Nothing here
   reports a failure; a history file that cannot be read or written only means
   history kept in memory, and so does one that is not the user's own: the
   path is found from wherever the shell stands, so whoever controls that
   folder must not choose where typed lines go. */
#include "plugin_descriptor.h"

#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

struct history_entry
  {
    char *command;              /* The line less one trailing newline. */
    struct list_elem elem;      /* In cmdlist. */
  };

/* Oldest first: the file's lines, then this run's. */
static struct list cmdlist;

/* Relative, so it follows the shell's working directory at each open. */
static const char *HISTORY_FILE = "plugins/.history";

static size_t
length_less_newline (const char *text)
{
  size_t length = strlen (text);
  return length > 0 && text[length - 1] == '\n' ? length - 1 : length;
}

/* Null when memory is short. */
static struct history_entry *
history_entry_create (const char *text)
{
  size_t length = length_less_newline (text);
  struct history_entry *entry = (struct history_entry *) malloc (sizeof *entry);
  char *command = (char *) malloc (length + 1);
  if (entry == nullptr || command == nullptr)
    {
      free (entry);
      free (command);
      return nullptr;
    }
  memcpy (command, text, length);
  command[length] = '\0';
  entry->command = command;
  return entry;
}

/* Anyone who can read the history file can take its lock and keep it, and
   some file systems have no locks at all: the wait is bounded, and without
   the lock the file is read or appended all the same, since a typed line
   must never be lost to someone else's lock. */
static void
lock_history (int fd, int operation)
{
  const long long wait_ns = 2000000000LL;
  long long deadline = -1;
  struct timespec pause = { 0, 1000000 };
  while (flock (fd, operation | LOCK_NB) != 0)
    {
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK)
        return;
      struct timespec now;
      clock_gettime (CLOCK_MONOTONIC, &now);
      long long now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
      if (deadline < 0)
        deadline = now_ns + wait_ns;
      else if (now_ns >= deadline)
        return;
      /* A signal cuts the pause short; the deadline still holds. */
      nanosleep (&pause, nullptr);
      if (pause.tv_nsec < 64000000)
        pause.tv_nsec *= 2;
    }
}

/* Only a regular file of the effective user's with no other name may be the
   history: whoever controls the working directory must not be able to make
   it another account's file, a FIFO or device, or a hard link to one of the
   user's other files such as a login script. */
static bool
is_own_file (int fd)
{
  struct stat st;
  return fstat (fd, &st) == 0 && S_ISREG (st.st_mode)
         && st.st_uid == geteuid () && st.st_nlink == 1;
}

/* HISTORY_FILE opened through the symbolic link in its place, when the
   effective user made that link; -1 otherwise. The link is checked and read
   through a descriptor of its own and its target resolved from the same
   folder, so that nothing can be swapped in between. A target that is itself
   a link is not followed. */
static int
open_through_own_link (int flags)
{
  const char *name = strrchr (HISTORY_FILE, '/') + 1;
  char folder_path[PATH_MAX];
  snprintf (folder_path, sizeof folder_path, "%.*s",
            (int) (name - HISTORY_FILE), HISTORY_FILE);
  int folder = open (folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return -1;
  int link = openat (folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  char target[PATH_MAX];
  ssize_t length = -1;
  if (link >= 0 && fstatat (link, "", &st, AT_EMPTY_PATH) == 0
      && S_ISLNK (st.st_mode) && st.st_uid == geteuid ())
    length = readlinkat (link, "", target, sizeof target);
  int fd = -1;
  if (length > 0 && (size_t) length < sizeof target)
    {
      target[length] = '\0';
      fd = openat (folder, target, flags, 0600);
    }
  if (link >= 0)
    close (link);
  close (folder);
  return fd;
}

/* HISTORY_FILE opened with FLAGS when it passes is_own_file, else -1. Nothing
   here can block: a FIFO opens at once and is then refused. */
static int
open_history (int flags)
{
  flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = open (HISTORY_FILE, flags, 0600);
  if (fd < 0 && errno == ELOOP)
    fd = open_through_own_link (flags);
  if (fd >= 0 && !is_own_file (fd))
    {
      close (fd);
      errno = EPERM;
      return -1;
    }
  return fd;
}

/* Gives up on an error other than an interruption: history on disk is best
   effort. False when it gave up; *DONE counts the bytes written either
   way. */
static bool
write_all (int fd, struct iovec *parts, int count, size_t *done)
{
  *done = 0;
  while (count > 0)
    {
      ssize_t written = count == 1
                            ? write (fd, parts->iov_base, parts->iov_len)
                            : writev (fd, parts, count);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      *done += (size_t) written;
      for (; count > 0 && (size_t) written >= parts->iov_len; parts++, count--)
        written -= (ssize_t) parts->iov_len;
      if (count > 0)
        {
          parts->iov_base = (char *) parts->iov_base + written;
          parts->iov_len -= (size_t) written;
        }
    }
  return true;
}

/* Where this shell's last append ended the file, or -1. Only a hint: after
   a cd, or another shell's line, the file open now may end elsewhere, and
   the probe in find_end says so. */
static off_t last_end = -1;

/* Sets *SIZE to where FD ends and tells whether it ends in a newline; an
   empty file, or one that cannot be probed, counts as ending in one. Two
   bytes asked for at the remembered end less one give exactly one back only
   when the file ends there, and that byte is its last: one call instead of
   an lseek and a pread. */
static bool
find_end (int fd, off_t *size)
{
  char probe[2];
  if (last_end > 0 && pread (fd, probe, 2, last_end - 1) == 1)
    {
      *size = last_end;
      return probe[0] == '\n';
    }
  char last;
  *size = lseek (fd, 0, SEEK_END);
  return *size <= 0 || pread (fd, &last, 1, *size - 1) != 1 || last == '\n';
}

/* The kernel copies a write to a regular file a page at a time and lets a
   fatal signal cut it short between two pages; within one page it is whole
   or absent. An unknown offset counts as crossing. */
static bool
crosses_page (off_t start, size_t length)
{
  const off_t page = (off_t) sysconf (_SC_PAGESIZE);
  return start < 0 || start / page != (start + (off_t) length - 1) / page;
}

/* The signals whose default action ends or stops the shell, held back so that
   one arriving mid-write waits until the line is whole. */
static void
hold_fatal_signals (sigset_t *saved)
{
  sigset_t fatal;
  sigemptyset (&fatal);
  sigaddset (&fatal, SIGINT);
  sigaddset (&fatal, SIGTERM);
  sigaddset (&fatal, SIGHUP);
  sigaddset (&fatal, SIGQUIT);
  sigaddset (&fatal, SIGTSTP);
  sigprocmask (SIG_BLOCK, &fatal, saved);
}

/* Writes the COUNT PARTS, LENGTH bytes in all, at the end of FD, which was
   at SIZE. A write cut short, by a full disk or a size limit, would leave the
   front of a line that was never typed: it is taken back, but only when some
   of it was written and nobody has changed the file's end since, so that no
   one else's bytes are cut off and a file emptied meanwhile is not refilled
   with zeros. */
static void
write_line (int fd, off_t size, struct iovec *parts, int count, size_t length)
{
  bool hold = crosses_page (size, length);
  sigset_t saved;
  if (hold)
    hold_fatal_signals (&saved);
  size_t done;
  bool whole = write_all (fd, parts, count, &done);
  if (!whole && done > 0 && size >= 0
      && lseek (fd, 0, SEEK_END) == size + (off_t) done)
    (void) ftruncate (fd, size);
  if (hold)
    sigprocmask (SIG_SETMASK, &saved, nullptr);
  last_end = whole && size >= 0 ? size + (off_t) length : -1;
}

/* One write of the text and its newline, so that shells sharing the file
   never interleave inside a line. A file left without its last newline gets
   one first, so that the text starts a line of its own. */
static void
append_line (const char *text, size_t length)
{
  /* Without O_NOATIME the probe's read would make every line write the
     file's inode a second time, for an access time that tells nothing. Only
     the file's owner may ask for it, and only the owner's file is used. */
  int fd = open_history (O_RDWR | O_APPEND | O_CREAT | O_NOATIME);
  /* Read access is only for the probe of the file's last byte: a file the
     user made write-only still takes the line, and find_end then finds the
     end without the probe. */
  if (fd < 0 && errno == EACCES)
    fd = open_history (O_WRONLY | O_APPEND | O_CREAT | O_NOATIME);
  if (fd < 0)
    return;

  /* Held across the probe and the write: another shell's long write, half
     done, must not look like a line that lacks its newline. The close
     releases it. */
  lock_history (fd, LOCK_EX);
  off_t size;
  int skip = find_end (fd, &size) ? 1 : 0;
  struct iovec parts[] = { { (void *) "\n", 1 },
                           { (void *) text, length },
                           { (void *) "\n", 1 } };
  size_t total = length + 2 - (size_t) skip;
  /* A short line goes as one plain write from a copy, which costs less than
     gathering its pieces. */
  char copy[256];
  if (total <= sizeof copy)
    {
      char *end = copy;
      if (skip == 0)
        *end++ = '\n';
      memcpy (end, text, length);
      end[length] = '\n';
      struct iovec whole = { copy, total };
      write_line (fd, size, &whole, 1, total);
    }
  else
    write_line (fd, size, parts + skip, 3 - skip, total);
  close (fd);
}

static void
save_entry (struct history_entry entry)
{
  append_line (entry.command, strlen (entry.command));
}

static size_t
end_of_last_line (const char *text, size_t size)
{
  while (size > 0 && text[size - 1] != '\n')
    size--;
  return size;
}

/* A history is megabytes of text that is kept for good: in huge pages it
   costs a few page faults instead of one per 4 KiB. Only the whole huge pages
   inside the block are asked for, so that nothing outside it turns
   resident. */
static void *
allocate_block (size_t size)
{
  void *block = malloc (size);
  const uintptr_t huge = (uintptr_t) 2 << 20;
  uintptr_t start = ((uintptr_t) block + huge - 1) & ~(huge - 1);
  uintptr_t end = ((uintptr_t) block + size) & ~(huge - 1);
  if (block != nullptr && end > start)
    (void) madvise ((void *) start, end - start, MADV_HUGEPAGE);
  return block;
}

/* The newlines among the 64 bytes at P, one bit each. */
static inline uint64_t
newline_mask (const char *p)
{
  const __m128i newline = _mm_set1_epi8 ('\n');
  uint64_t mask = 0;
  for (int part = 0; part < 4; part++)
    {
      __m128i bytes = _mm_loadu_si128 ((const __m128i *) (p + 16 * part));
      uint64_t bits = (unsigned) _mm_movemask_epi8 (_mm_cmpeq_epi8 (bytes,
                                                                    newline));
      mask |= bits << (16 * part);
    }
  return mask;
}

/* Sixteen bytes a step: history lines are short, and a call per line would
   cost more than the line. Each byte lane counts its newlines, and the lanes
   are summed before any of them can wrap. */
static size_t
count_newlines (const char *text, size_t size)
{
  const __m128i newline = _mm_set1_epi8 ('\n');
  size_t count = 0;
  size_t at = 0;
  while (at + 16 <= size)
    {
      __m128i lanes = _mm_setzero_si128 ();
      for (int step = 0; step < 255 && at + 16 <= size; step++, at += 16)
        {
          __m128i bytes = _mm_loadu_si128 ((const __m128i *) (text + at));
          lanes = _mm_sub_epi8 (lanes, _mm_cmpeq_epi8 (bytes, newline));
        }
      __m128i sums = _mm_sad_epu8 (lanes, _mm_setzero_si128 ());
      count += (size_t) _mm_cvtsi128_si64 (sums)
               + (size_t) _mm_extract_epi16 (sums, 4);
    }
  for (; at < size; at++)
    count += text[at] == '\n';
  return count;
}

/* Reads all of FD into one NUL-terminated block and sets *SIZE to its length
   without the NUL and *NEWLINES to the newlines in it, counted a piece at a
   time while the piece is still in the cache. When a read fails or memory
   runs short partway, the complete lines read so far are kept. Null when no
   memory could be had. */
static char *
read_all (int fd, size_t *size, size_t *newlines)
{
  const size_t piece = (size_t) 1 << 20;
  struct stat st;
  /* Room for one byte more than the file holds, so that the read which finds
     the end needs no growth, and for the NUL. */
  size_t capacity = fstat (fd, &st) == 0 && st.st_size > 0
                        ? (size_t) st.st_size + 2 : 4096;
  char *text = (char *) allocate_block (capacity);
  size_t used = 0;
  *newlines = 0;
  while (text != nullptr)
    {
      if (used + 1 == capacity)
        {
          char *grown = (char *) realloc (text, capacity * 2);
          if (grown == nullptr)
            {
              used = end_of_last_line (text, used);
              break;
            }
          text = grown;
          capacity *= 2;
        }
      size_t room = capacity - 1 - used;
      ssize_t got = read (fd, text + used, room < piece ? room : piece);
      if (got > 0)
        {
          *newlines += count_newlines (text + used, (size_t) got);
          used += (size_t) got;
        }
      else if (got < 0 && errno == EINTR)
        continue;
      else
        {
          /* What is cut off holds no newline, so the count stands. */
          if (got < 0)
            used = end_of_last_line (text, used);
          break;
        }
    }
  if (text != nullptr)
    text[used] = '\0';
  *size = used;
  return text;
}

/* Ends at END the line that starts at *LINE, makes ENTRY of it and moves
   *LINE past it. */
static inline void
link_line (struct history_entry *entry, char **line, char *end)
{
  *end = '\0';
  entry->command = *line;
  list_push_back (&cmdlist, &entry->elem);
  *line = end + 1;
}

/* Makes an entry of every line of TEXT, the last one even without its
   newline. The records come from one block and the texts stay in TEXT: loaded
   entries are never freed, and two small blocks per line would cost more
   time and memory than the lines themselves. */
static int
link_lines (char *text, size_t size, size_t newlines)
{
  size_t lines = newlines + (size > 0 && text[size - 1] != '\n');
  struct history_entry *entries =
      lines > 0 ? (struct history_entry *) allocate_block (lines
                                                           * sizeof *entries)
                : nullptr;
  if (entries == nullptr)
    {
      free (text);
      return 0;
    }
  struct history_entry *entry = entries;
  char *line = text;
  size_t at = 0;
  for (; at + 64 <= size; at += 64)
    for (uint64_t mask = newline_mask (text + at); mask != 0; mask &= mask - 1)
      link_line (entry++, &line, text + at + __builtin_ctzll (mask));
  for (; at < size; at++)
    if (text[at] == '\n')
      link_line (entry++, &line, text + at);
  if (entry < entries + lines)
    link_line (entry, &line, text + size);
  return (int) lines;
}

static void
load_history (void)
{
  int fd = open_history (O_RDONLY);
  if (fd < 0)
    return;
  /* Waits out another shell's append, which holds the lock exclusively, so
     that the front of its line is not loaded as a command never typed. */
  lock_history (fd, LOCK_SH);
  size_t size;
  size_t newlines;
  char *text = read_all (fd, &size, &newlines);
  close (fd);
  int count = text != nullptr ? link_lines (text, size, newlines) : 0;
  printf ("Loaded %d history entries\n", count);
}

/* The listing is gathered here and handed to stdout in large pieces: one
   formatted print per entry would cost several times the copying. */
static struct
  {
    char bytes[1 << 16];
    size_t used;
  } listing;

static void
emit (const char *data, size_t length)
{
  if (length > sizeof listing.bytes - listing.used)
    {
      fwrite (listing.bytes, 1, listing.used, stdout);
      listing.used = 0;
      if (length > sizeof listing.bytes)
        {
          fwrite (data, 1, length, stdout);
          return;
        }
    }
  memcpy (listing.bytes + listing.used, data, length);
  listing.used += length;
}

/* The bytes of "%d]\t" for a positive NUMBER. */
static void
emit_label (int number)
{
  char label[16];
  char *start = label + sizeof label;
  *--start = '\t';
  *--start = ']';
  unsigned value = (unsigned) number;
  do
    *--start = (char) ('0' + value % 10);
  while ((value /= 10) != 0);
  emit (start, (size_t) (label + sizeof label - start));
}

static void
print_history (void)
{
  int number = 1;
  for (struct list_elem *e = list_begin (&cmdlist); e != list_end (&cmdlist);
       e = list_next (e), number++)
    {
      const char *text = list_entry (e, struct history_entry, elem)->command;
      emit_label (number);
      emit (text, strlen (text));
      emit (" \n", 2);
    }
  fwrite (listing.bytes, 1, listing.used, stdout);
  listing.used = 0;
}

static bool
init_plugin (void *)
{
  fputs ("Plugin 'history' initialized...\n", stdout);
  list_init (&cmdlist);
  load_history ();
  return true;
}

/* Every line is recorded, whatever it holds. Without memory for its entry a
   line still reaches the file. */
static bool
process_raw_cmdline (char **line)
{
  if (line == nullptr || *line == nullptr)
    return false;
  const char *text = *line;
  struct history_entry *entry = history_entry_create (text);
  if (entry != nullptr)
    {
      list_push_back (&cmdlist, &entry->elem);
      save_entry (*entry);
    }
  else
    append_line (text, length_less_newline (text));
  return false;
}

static bool
history_builtin (struct plugin_command *cmd)
{
  if (cmd == nullptr || cmd->argv == nullptr || cmd->argv[0] == nullptr
      || strcmp (cmd->argv[0], "history") != 0)
    return false;
  print_history ();
  return true;
}

extern "C"
{
  __attribute__ ((visibility ("default"))) constinit
  struct plugin_descriptor quorl_module = {
    .link = { nullptr, nullptr },
    /* Not ours to interpret: 10 is what the quorl shell looks for in this
       slot of every plug-in, and the plug-in never reads it. */
    .host_value = 10,
    .init_hook = init_plugin,
    .raw_cmdline_hook = process_raw_cmdline,
    .reserved_40 = nullptr,
    .builtin_hook = history_builtin,
    .reserved_56 = { nullptr, nullptr, nullptr },
  };
}
