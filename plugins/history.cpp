/* The history plug-in: every raw line the shell hands over is remembered in
   memory and appended at once to plugins/.history, the file is read back when
   the plug-in starts, and the history builtin lists it all, numbered from 1.
   This file holds the hooks and the store; how a line is written whole, the
   blocks the load keeps its entries in and the newline scanner are the
   history file's, in history_file/.

   Entries are never freed: they live as long as the shell. Nothing here
   reports a failure; a history file that cannot be read or written only means
   history kept in memory, and so does one that is not the user's own: the
   path is found from wherever the shell stands, so whoever controls that
   folder must not choose where typed lines go.

   The work is shaped by its workload. At start-up a history of megabytes is
   read once and split into entries, which is most of what the plug-in ever
   costs, so the load reads into a few large blocks and finds newlines 64
   bytes at a time. Then each command appends one short line, with an open,
   a lock and a close per line so that shells sharing the file stay whole and
   a cd takes effect at once, and right after it, under the same lock, the
   line's record to the sidecar beside the history, which stays open from
   one line to the next. The listing is rare and is gathered into large
   writes. */
#include "blocks.h"
#include "context.h"
#include "entry_mark.h"
#include "filter.h"
#include "plugin_descriptor.h"
#include "record.h"
#include "rules.h"
#include "scan.h"
#include "write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

struct history_entry
{
  char *command;         /* The line less one trailing newline. */
  struct list_elem elem; /* In cmdlist. */
};

/* Oldest first: the file's lines, then this run's. */
static struct list cmdlist;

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
  struct history_entry *entry
      = (struct history_entry *) malloc (sizeof *entry);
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

/* What the rules remember from one line to the next, so that the folder's
   group and file system are asked about once: all zeros at first, as the
   rules want it, and constant-initialised, so that nothing runs when the
   plug-in is loaded. */
static constinit struct history_cache rules_cache = {};

/* Holds the history under the working folder, opened with FLAGS and held
   with flock's LOCK, in *HOLD; false when it cannot be: one that the rules
   refuse counts as one that cannot be opened. */
static bool
hold_history (int flags, int lock, struct history_hold *hold)
{
  const struct history_request request
      = { { AT_FDCWD, nullptr, nullptr, &rules_cache }, flags, lock, false };
  return hold_history_file (&request, hold) == HISTORY_OPENED;
}

/* Where this shell's last append ended the file, or -1: write_history_line's
   hint, kept from one line to the next. */
static off_t last_end = -1;

/* This shell's session, and its sidecar kept open from one line to the
   next. */
static constinit struct recorder recorder = {};

/* QUORL_HISTORY_ENTRY and its value, which the environment holds as this
   very buffer (putenv), put there at start-up: a line costs a format in
   place, with no allocation, where setenv would allocate and keep every
   value it ever set. */
static char entry_variable[HISTORY_ENTRY_MARK_MAX];

/* Tells the programs that the line about to run starts which entry it was
   written as, at START in the history HOLD holds, and that it is this
   process that runs them; or, when START is -1, with an empty value, that
   it is in no history file, so that no program takes an older entry for
   its own. */
static void
mark_entry (const struct history_hold *hold, off_t start, const char *text,
            size_t length)
{
  if (start < 0)
    format_entry_mark (entry_variable, nullptr);
  else
    {
      const struct history_entry_mark mark
          = { getpid (), hold->identity, (uint64_t) start, length,
              history_context_hash (text, length) };
      format_entry_mark (entry_variable, &mark);
    }
  /* Once in the environment, the buffer is the value; it is put there
     again only when something else set or removed the name. */
  if (getenv (HISTORY_ENTRY_VARIABLE)
      != entry_variable + sizeof HISTORY_ENTRY_VARIABLE)
    putenv (entry_variable);
}

/* Appends TEXT, LENGTH bytes, as a line of its own, with an open, a lock
   and a close, so that shells sharing the file stay whole and a cd takes
   effect at once. */
static void
append_line (const char *text, size_t length)
{
  /* Without O_NOATIME the probe's read would make every line write the
     file's inode a second time, for an access time that tells nothing. Only
     the file's owner may ask for it, and only the owner's file is used. */
  const int flags = O_APPEND | O_CREAT | O_NOATIME;
  struct history_hold hold;
  /* Read access is only for the probe of the file's last byte: a file the
     user made write-only still takes the line, and the end is then found
     without the probe. */
  if (!hold_history (O_RDWR | flags, LOCK_EX, &hold)
      && !(errno == EACCES && hold_history (O_WRONLY | flags, LOCK_EX, &hold)))
    {
      mark_entry (nullptr, -1, text, length);
      return;
    }
  struct rlimit limit;
  const struct rlimit *asked
      = getrlimit (RLIMIT_FSIZE, &limit) == 0 ? &limit : nullptr;
  off_t start = write_history_line (&hold, text, length, &last_end, asked);
  mark_entry (&hold, start, text, length);
  /* The start is known only for a line written whole under a lock that
     kept every other writer out. The benchmarks build the plug-in without
     its record too, to weigh what the record costs a line. */
#ifndef HISTORY_WITHOUT_RECORDS
  if (start >= 0)
    append_record (&recorder, &rules_cache, &hold, start, text, length, asked);
#endif
  release_history_file (&hold);
}

static void
save_entry (struct history_entry entry)
{
  append_line (entry.command, strlen (entry.command));
}

/* The entry before the next line, as the filter compares with it: the last
   one that went to the file, or else the last one loaded. */
static const char *previous_entry;

/* The one decision of what of a line the file gets, as the user's filter
   asks, then the append: the LENGTH bytes at TEXT are ENTRY's, or the
   shell's line when there was no memory for an entry. */
static void
record_in_file (const char *text, size_t length,
                const struct history_entry *entry)
{
  struct file_line line;
  if (!history_file_line (text, length, previous_entry, &line))
    {
      /* Kept out of the file, it is no entry there for a program to take
         for its own, nor is the line before it. */
      mark_entry (nullptr, -1, text, length);
      return;
    }
  if (line.masked == nullptr && entry != nullptr)
    save_entry (*entry);
  else
    append_line (line.text, line.length);
  free (line.masked);
  if (entry != nullptr)
    previous_entry = entry->command;
}

/* A load in progress. The file is read a piece at a time into TEXT, and each
   piece is split into lines while it is still in the cache. The texts stay
   in TEXT and the records come from large blocks: loaded entries are never
   freed, and two small blocks per line would cost more time and memory than
   the lines themselves. */
struct loader
{
  char *text;                  /* The block being read into. */
  size_t capacity;             /* Its length; the last byte stays free. */
  size_t used;                 /* Bytes read into it. */
  size_t split;                /* Bytes of it already split into lines. */
  char *line;                  /* Start of the line not yet ended. */
  struct history_entry *entry; /* The next free record. */
  struct history_entry *limit; /* Where more_records must decide. */
  struct history_entry *records_end; /* End of the records block. */
  char *decided;                     /* Huge pages are settled up to here. */
  size_t records_size;               /* Length of each records block. */
  size_t expected;                   /* The file's size when it was opened. */
  size_t base;                       /* Where in the file TEXT starts. */
  size_t count;                      /* Entries linked. */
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
  return seen > 0
             ? (size_t) ((double) left * (double) newlines / (double) seen)
             : 0;
}

/* A fresh block of records, its huge pages still to be decided. False when
   memory is short. */
static bool
new_records (struct loader *l)
{
  struct history_entry *records
      = (struct history_entry *) allocate_block (&l->records_size);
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
  size_t settled
      = (size_t) (l->decided - (char *) l->entry) / sizeof *l->entry;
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
          if (split_lines (l, true) && got == 0 && l->line < l->text + l->used)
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
  size_t expected
      = fstat (fd, &st) == 0 && st.st_size > 0 ? (size_t) st.st_size : 0;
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
  populate_pages (l.text + whole, expected + 2 - whole);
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
  /* Waits out another shell's append, which holds the lock exclusively, so
     that the front of its line is not loaded as a command never typed. */
  struct history_hold hold;
  if (!hold_history (O_RDONLY, LOCK_SH, &hold))
    return;
  int count = (int) load_lines (hold.fd);
  release_history_file (&hold);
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
flush_listing (void)
{
  fwrite (listing.bytes, 1, listing.used, stdout);
  listing.used = 0;
}

enum
{
  LABEL_WIDTH = 16
};

/* The label "N]\t" of an entry, its number kept in decimal and counted up in
   place: a division per digit for every entry would cost more than copying
   the entry's text. */
struct label
{
  /* The label ends at LABEL_WIDTH; the bytes after it are spare, so that
     LABEL_WIDTH bytes from its start can always be copied. */
  char bytes[2 * LABEL_WIDTH];
  char *start; /* The number's first digit. */
};

static void
label_init (struct label *label)
{
  memset (label->bytes, 0, sizeof label->bytes);
  char *end = label->bytes + LABEL_WIDTH;
  end[-1] = '\t';
  end[-2] = ']';
  end[-3] = '1';
  label->start = end - 3;
}

static void
label_count_up (struct label *label)
{
  char *digit = label->bytes + LABEL_WIDTH - 3;
  while (digit >= label->start && *digit == '9')
    *digit-- = '0';
  if (digit < label->start)
    *(label->start = digit) = '1';
  else
    ++*digit;
}

/* One entry as "N]\t%s \n". The whole label is copied at its full width,
   which costs less than copying its exact length; the room checked for
   covers it. */
static void
add_listing_line (const struct label *label, const char *text)
{
  size_t label_length = (size_t) (label->bytes + LABEL_WIDTH - label->start);
  size_t length = strlen (text);
  size_t needed = LABEL_WIDTH + length + 2;
  if (needed > sizeof listing.bytes - listing.used)
    {
      flush_listing ();
      if (needed > sizeof listing.bytes)
        {
          fwrite (label->start, 1, label_length, stdout);
          fwrite (text, 1, length, stdout);
          fwrite (" \n", 1, 2, stdout);
          return;
        }
    }
  char *out = listing.bytes + listing.used;
  memcpy (out, label->start, LABEL_WIDTH);
  out += label_length;
  memcpy (out, text, length);
  memcpy (out + length, " \n", 2);
  listing.used += label_length + length + 2;
}

static void
print_history (void)
{
  struct label label;
  label_init (&label);
  struct list_elem *end = list_end (&cmdlist);
  for (struct list_elem *e = list_begin (&cmdlist); e != end;
       e = list_next (e))
    {
      add_listing_line (&label,
                        list_entry (e, struct history_entry, elem)->command);
      /* Counted up only after the copy: a label read just after one of its
         bytes was written would wait for that write to land. */
      label_count_up (&label);
    }
  flush_listing ();
}

static bool
init_plugin (void *)
{
  fputs ("Plugin 'history' initialized...\n", stdout);
  list_init (&cmdlist);
  /* Before any line, so that the environment has grown by the name once
     and no line allocates for it. */
  mark_entry (nullptr, -1, nullptr, 0);
  /* The session's id is in the environment of every program the shell
     runs, so that a tool it runs knows which lines are this session's. */
  start_recording (&recorder);
  setenv (HISTORY_SESSION_VARIABLE, recorder.session_text, 1);
  load_history ();
  if (!list_empty (&cmdlist))
    previous_entry
        = list_entry (list_back (&cmdlist), struct history_entry, elem)
              ->command;
  return true;
}

/* Every line is kept in the session's list, whatever it holds; the file
   gets what the user's filter lets through, and with no filter asked for,
   every line. Without memory for its entry a line still reaches the
   file. */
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
      record_in_file (entry->command, strlen (entry->command), entry);
    }
  else
    record_in_file (text, length_less_newline (text), nullptr);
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

/* The one symbol the plug-in exports; everything else stays hidden. */
#define PLUGIN_API __attribute__ ((visibility ("default")))

extern "C" {
PLUGIN_API constinit struct plugin_descriptor quorl_module = {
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
