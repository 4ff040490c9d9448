/* The history plug-in: every raw line the shell hands over is remembered in
   memory and appended at once to plugins/.history, the file is read back when
   the plug-in starts, and the history builtin lists it all, numbered from 1.

   Entries are never freed: they live as long as the shell. Nothing here
   reports a failure; a history file that cannot be read or written only means
   history kept in memory. */
#include "plugin_descriptor.h"

#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

/* Gives up on an error other than an interruption: history on disk is best
   effort. False when it gave up. */
static bool
write_all (int fd, struct iovec *parts, int count)
{
  while (count > 0)
    {
      ssize_t written = writev (fd, parts, count);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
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

/* An empty file, or one that cannot be probed, counts as ending in one. */
static bool
ends_in_newline (int fd, off_t size)
{
  char last;
  if (size <= 0)
    return true;
  return pread (fd, &last, 1, size - 1) != 1 || last == '\n';
}

/* One write of the text and its newline, so that shells sharing the file
   never interleave inside a line. A file left without its last newline gets
   one first, so that the text starts a line of its own. */
static void
append_line (const char *text, size_t length)
{
  int fd = open (HISTORY_FILE, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    fd = open (HISTORY_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;

  /* Held across the probe and the write: another shell's long write, half
     done, must not look like a line that lacks its newline. */
  flock (fd, LOCK_EX);
  /* The end found by lseek, which costs a fraction of an fstat; -1 for a
     pipe or the like, which is neither probed nor taken back. */
  off_t size = lseek (fd, 0, SEEK_END);
  struct iovec parts[] = { { (void *) "\n", 1 },
                           { (void *) text, length },
                           { (void *) "\n", 1 } };
  int skip = ends_in_newline (fd, size) ? 1 : 0;
  /* A write cut short, by a full disk or a size limit, would leave the front
     of a line that was never typed: take it back while the lock is held. A
     file that cannot be truncated, such as a device, refuses harmlessly. */
  if (!write_all (fd, parts + skip, 3 - skip) && size >= 0)
    (void) ftruncate (fd, size);
  close (fd);
}

static void
save_entry (struct history_entry entry)
{
  append_line (entry.command, strlen (entry.command));
}

/* Blocks come straight from the kernel in whole huge pages, 2 MiB each: a
   history is megabytes of text kept for good, and on a virtual machine every
   4 KiB page fault costs several microseconds. */
static const size_t HUGE_PAGE = (size_t) 2 << 20;

static uintptr_t
huge_page_ceil (uintptr_t address)
{
  return (address + HUGE_PAGE - 1) & ~(uintptr_t) (HUGE_PAGE - 1);
}

/* A block of at least *SIZE bytes that starts on a huge page boundary; *SIZE
   becomes its whole length, a multiple of HUGE_PAGE. The pages are only
   reserved: none is resident until it is touched. Null when memory is
   short. */
static void *
allocate_block (size_t *size)
{
  size_t length = huge_page_ceil (*size);
  char *area = (char *) mmap (nullptr, length + HUGE_PAGE,
                              PROT_READ | PROT_WRITE,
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

/* Huge pages for the whole ones among the SIZE bytes at START: a huge page
   that is only partly used would cost its full 2 MiB all the same. */
static void
advise_huge_pages (char *start, size_t size)
{
  uintptr_t from = huge_page_ceil ((uintptr_t) start);
  uintptr_t to = ((uintptr_t) start + size) & ~(uintptr_t) (HUGE_PAGE - 1);
  if (to > from)
    (void) madvise ((void *) from, to - from, MADV_HUGEPAGE);
}

/* Makes the SIZE bytes at START resident in one call instead of a fault a
   page. Kernels before 5.14 refuse, and the pages then come one fault at a
   time. */
static void
populate (char *start, size_t size)
{
#ifdef MADV_POPULATE_WRITE
  size_t page = (size_t) sysconf (_SC_PAGESIZE);
  (void) madvise (start, (size + page - 1) & ~(page - 1), MADV_POPULATE_WRITE);
#else
  (void) start;
  (void) size;
#endif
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

/* A load in progress. The file is read a piece at a time into TEXT, and each
   piece is split into lines while it is still in the cache. The texts stay
   in TEXT and the records come from large blocks: loaded entries are never
   freed, and two small blocks per line would cost more time and memory than
   the lines themselves. */
struct loader
  {
    char *text;                 /* The block being read into. */
    size_t capacity;            /* Its length; the last byte stays free. */
    size_t used;                /* Bytes read into it. */
    size_t split;               /* Bytes of it already split into lines. */
    char *line;                 /* Start of the line not yet ended. */
    struct history_entry *entry;        /* The next free record. */
    struct history_entry *limit;        /* Where more_records must decide. */
    struct history_entry *records_end;  /* End of the records block. */
    char *decided;              /* Huge pages are settled up to here. */
    size_t records_size;        /* Length of each records block. */
    size_t expected;            /* The file's size when it was opened. */
    size_t base;                /* Where in the file TEXT starts. */
    size_t count;               /* Entries linked. */
  };

/* How many lines are likely still to come: the rest of the file at the
   average length of the lines split so far, or of those just read when none
   is split yet. */
static size_t
lines_ahead (const struct loader *l)
{
  size_t at = l->base + (size_t) (l->line - l->text);
  size_t left = l->expected > at ? l->expected - at : 0;
  if (l->count > 0)
    return (size_t) ((double) left * (double) l->count / (double) at);
  size_t newlines = 0;
  size_t from = l->split;
  for (; from + 64 <= l->used; from += 64)
    newlines += (size_t) __builtin_popcountll (newline_mask (l->text + from));
  size_t seen = from - l->split;
  return seen > 0 ? (size_t) ((double) left * (double) newlines
                              / (double) seen) : 0;
}

/* A fresh block of records, its huge pages still to be decided. False when
   memory is short. */
static bool
new_records (struct loader *l)
{
  struct history_entry *records =
      (struct history_entry *) allocate_block (&l->records_size);
  if (records == nullptr)
    return false;
  l->entry = records;
  l->limit = records;
  l->records_end = records + l->records_size / sizeof *records;
  l->decided = (char *) records;
  return true;
}

/* Called when the next record starts a huge page of records not yet decided,
   or the records run out. A huge page is asked for only when the lines still
   to come look like filling it. False when memory is short. */
static bool
more_records (struct loader *l)
{
  if (l->entry == l->records_end && !new_records (l))
    return false;
  char *next = (char *) (l->entry + 1);
  if (next > l->decided)
    {
      size_t ahead = lines_ahead (l) * sizeof *l->entry;
      if (ahead >= (size_t) (l->decided + HUGE_PAGE - (char *) l->entry))
        (void) madvise (l->decided, HUGE_PAGE, MADV_HUGEPAGE);
      l->decided += HUGE_PAGE;
    }
  /* The first record that reaches past the settled pages. */
  size_t settled = (size_t) (l->decided - (char *) l->entry) / sizeof *l->entry;
  l->limit = l->entry + settled < l->records_end ? l->entry + settled
                                                 : l->records_end;
  return true;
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

/* False when memory for the record is short. */
static inline bool
end_line (struct loader *l, char *end)
{
  if (l->entry == l->limit && !more_records (l))
    return false;
  link_line (l->entry++, &l->line, end);
  l->count++;
  return true;
}

/* Makes entries of the lines that end in the bytes read and not yet split,
   64 bytes a step: history lines are short, and a call per line would cost
   more than the line. Fewer than 64 bytes left wait for the next piece,
   unless AT_END. False when memory for a record is short. */
static bool
split_lines (struct loader *l, bool at_end)
{
  char *text = l->text;
  size_t at = l->split;
  bool room = true;
  for (; room && at + 64 <= l->used; at += 64)
    for (uint64_t mask = newline_mask (text + at); room && mask != 0;
         mask &= mask - 1)
      room = end_line (l, text + at + __builtin_ctzll (mask));
  for (; room && at_end && at < l->used; at++)
    if (text[at] == '\n')
      room = end_line (l, text + at);
  l->split = at;
  return room;
}

/* Moves the line not yet ended into a block twice as large, for a file that
   has grown since it was opened. False when memory is short. */
static bool
grow_text (struct loader *l)
{
  size_t size = 2 * l->capacity;
  char *text = (char *) allocate_block (&size);
  if (text == nullptr)
    return false;
  size_t kept = (size_t) (l->text + l->used - l->line);
  memcpy (text, l->line, kept);
  l->base += l->used - kept;
  l->split -= l->used - kept;
  l->used = kept;
  l->text = text;
  l->capacity = size;
  l->line = text;
  return true;
}

/* Reads FD to its end and links an entry for every line, the last one even
   without its newline. When a read fails or memory runs short partway, the
   complete lines read so far are kept. */
static void
read_lines (int fd, struct loader *l)
{
  /* Small enough to stay in the cache until it is split. */
  const size_t piece = (size_t) 1 << 18;
  for (;;)
    {
      if (l->used + 1 == l->capacity && !grow_text (l))
        {
          split_lines (l, true);
          return;
        }
      size_t room = l->capacity - 1 - l->used;
      ssize_t got = read (fd, l->text + l->used, room < piece ? room : piece);
      if (got > 0)
        {
          l->used += (size_t) got;
          if (!split_lines (l, false))
            return;
        }
      else if (got < 0 && errno == EINTR)
        continue;
      else
        {
          if (split_lines (l, true) && got == 0
              && l->line < l->text + l->used)
            end_line (l, l->text + l->used);
          return;
        }
    }
}

/* The blocks are sized from the file: the text to hold it all, with a byte
   to spare so that the read which finds the end needs no growth, and the
   records for lines of 16 bytes on average. The number of entries loaded;
   none when there was no memory to start with. A load of nothing gives its
   blocks back. */
static size_t
load_lines (int fd)
{
  struct stat st;
  size_t expected = fstat (fd, &st) == 0 && st.st_size > 0
                        ? (size_t) st.st_size : 0;
  struct loader l = {};
  l.expected = expected;
  l.capacity = expected + 2;
  l.text = (char *) allocate_block (&l.capacity);
  if (l.text == nullptr)
    return 0;
  /* A huge page comes in one fault, zeroed just before the read fills it,
     while it is still in the cache; the small pages after the last whole
     one come in a single call. */
  advise_huge_pages (l.text, expected + 2);
  size_t whole = (expected + 2) & ~(HUGE_PAGE - 1);
  populate (l.text + whole, expected + 2 - whole);
  l.line = l.text;
  l.records_size = (expected / 16 + 1) * sizeof *l.entry;
  if (new_records (&l))
    read_lines (fd, &l);
  if (l.count == 0)
    {
      munmap (l.text, l.capacity);
      if (l.entry != nullptr)
        munmap (l.entry, l.records_size);
    }
  return l.count;
}

static void
load_history (void)
{
  int fd = open (HISTORY_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  /* Waits out another shell's append, which holds the lock exclusively, so
     that the front of its line is not loaded as a command never typed. */
  flock (fd, LOCK_SH);
  int count = (int) load_lines (fd);
  close (fd);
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
    { nullptr, nullptr }, 10,
    init_plugin, process_raw_cmdline, nullptr, history_builtin,
    { nullptr, nullptr, nullptr },
  };
}
