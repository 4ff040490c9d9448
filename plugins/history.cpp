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
   read once and its entries counted, which is most of what the plug-in ever
   costs; they are made, from the bytes read and 64 bytes a step, only when
   the history is first listed, since most shells never list it. Then each
   command appends one short line, with an open, a lock and a close per line
   so that shells sharing the file stay whole and a cd takes effect at once,
   and right after it, under the same lock, the line's record to the sidecar
   beside the history, which stays open from one line to the next. The
   listing is rare and is gathered into large writes. */
#include "blocks.h"
#include "context.h"
#include "entries.h"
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
   written as, MARK, which names this process as the one that runs them;
   or, with a null MARK, with an empty value, that it is in no history
   file, so that no program takes an older entry for its own. */
static void
mark_entry (const struct history_entry_mark *mark)
{
  format_entry_mark (entry_variable, mark);
  /* Once in the environment, the buffer is the value; it is put there
     again only when something else set or removed the name. */
  if (getenv (HISTORY_ENTRY_VARIABLE)
      != entry_variable + sizeof HISTORY_ENTRY_VARIABLE)
    putenv (entry_variable);
}

/* Saves the entry TEXT, LENGTH bytes, to the file as a line of its own,
   with an open, a lock and a close, so that shells sharing the file stay
   whole and a cd takes effect at once. */
static void
save_entry (const char *text, size_t length)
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
      mark_entry (nullptr);
      return;
    }
  struct rlimit limit;
  const struct rlimit *asked
      = getrlimit (RLIMIT_FSIZE, &limit) == 0 ? &limit : nullptr;
  off_t start = write_history_line (&hold, text, length, &last_end, asked);
  /* The start is known only for a line written whole under a lock that
     kept every other writer out. The mark and the record name the entry
     by the same hash of its bytes. */
  if (start < 0)
    mark_entry (nullptr);
  else
    {
      const struct history_entry_mark mark
          = { getpid (), hold.identity, (uint64_t) start, length,
              history_context_hash (text, length) };
      mark_entry (&mark);
      /* The benchmarks build the plug-in without its record too, to weigh
         what the record costs a line. */
#ifndef HISTORY_WITHOUT_RECORDS
      append_record (&recorder, &rules_cache, &hold, start, length, mark.hash,
                     asked);
#endif
    }
  release_history_file (&hold);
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
      mark_entry (nullptr);
      return;
    }
  save_entry (line.text, line.length);
  free (line.masked);
  if (entry != nullptr)
    previous_entry = entry->command;
}

/* The history file as init read it: its bytes, and the records set aside for
   the entries they make. Most shells never list their history, and making a
   million records costs more than reading the bytes, so the entries are
   linked into cmdlist only when the history is first asked for. Their texts
   stay in TEXT, each newline becoming the NUL that ends one, and their
   records fill one block: loaded entries are never freed, and two small
   blocks per line would cost more time and memory than the lines
   themselves. */
struct loaded_file
{
  char *text;      /* From allocate_block; null when nothing is kept. */
  size_t capacity; /* Its length. */
  size_t length;   /* Bytes whose newlines end all entries but the last. */
  size_t count;    /* Entries they make. */
  struct history_entry *records; /* Room for COUNT, resident once linked. */
  size_t records_size;           /* Its length. */
  const char *last; /* The last entry's text, ended already; or null. */
  bool linked;      /* The entries are in cmdlist. */
};

static struct loaded_file loaded;

/* Moves the bytes read into a block twice as large, for a file that has
   grown since it was opened. False when memory is short. */
static bool
grow_text (struct loaded_file *l)
{
  size_t size = 2 * l->capacity;
  char *text = (char *) allocate_block (&size);
  if (text == nullptr)
    return false;
  memcpy (text, l->text, l->length);
  munmap (l->text, l->capacity);
  l->text = text;
  l->capacity = size;
  return true;
}

/* The bytes up to the last newline among the LENGTH at TEXT. */
static size_t
complete_lines (const char *text, size_t length)
{
  const char *newline = (const char *) memrchr (text, '\n', length);
  return newline != nullptr ? (size_t) (newline - text) + 1 : 0;
}

/* Reads FD to its end into L's block, which has room for the file as it
   was when it was opened and a byte to spare, so that the read which finds
   the end needs no growth. When a read fails or memory runs short partway,
   only the complete lines read so far are kept, as the entries of a file
   cut short there. The last byte of the block always stays spare. */
static void
read_text (int fd, struct loaded_file *l)
{
  for (;;)
    {
      if (l->length + 1 == l->capacity && !grow_text (l))
        break;
      ssize_t got
          = read (fd, l->text + l->length, l->capacity - 1 - l->length);
      if (got > 0)
        l->length += (size_t) got;
      else if (got < 0 && errno == EINTR)
        continue;
      else if (got == 0)
        return;
      else
        break;
    }
  l->length = complete_lines (l->text, l->length);
}

/* Ends the last of L's entries where its line ends, so that it can be
   compared with before any is linked; L->LENGTH then stops there. */
static void
end_last_entry (struct loaded_file *l)
{
  char *end = l->text + l->length;
  if (end[-1] == '\n')
    end--;
  *end = '\0';
  l->length = (size_t) (end - l->text);
  const char *newline = (const char *) memrchr (l->text, '\n', l->length);
  l->last = newline != nullptr ? newline + 1 : l->text;
}

/* Reads FD into L, counts its entries as the list will hold them and sets
   aside their records, so that linking them later needs no memory. Nothing
   is kept, and none are counted, when there are none, or when memory for
   the bytes or the records is short. */
static void
read_loaded_file (int fd, struct loaded_file *l)
{
  struct stat st;
  size_t expected
      = fstat (fd, &st) == 0 && st.st_size > 0 ? (size_t) st.st_size : 0;
  *l = {};
  l->capacity = expected + 2;
  l->text = (char *) allocate_block (&l->capacity);
  if (l->text == nullptr)
    return;
  make_resident (l->text, expected + 2);
  read_text (fd, l);
  l->count = count_entries (l->text, l->length);
  l->records_size = l->count * sizeof *l->records;
  if (l->count > 0)
    l->records = (struct history_entry *) allocate_block (&l->records_size);
  if (l->records == nullptr)
    {
      munmap (l->text, l->capacity);
      *l = {};
    }
  else
    end_last_entry (l);
}

/* Ends at END the line that starts at *LINE, makes ENTRY of it, links it
   before BEFORE and moves *LINE past it. */
static inline void
link_line (struct history_entry *entry, char **line, char *end,
           struct list_elem *before)
{
  *end = '\0';
  entry->command = *line;
  list_insert (before, &entry->elem);
  *line = end + 1;
}

/* Links the loaded entries into cmdlist, ahead of the lines this run has
   recorded since, the first time it is called; nothing can fail, since
   their records were set aside when the file was read. The lines are found
   64 bytes a step: history lines are short, and a call per line would cost
   more than the line. */
static void
link_loaded (struct loaded_file *l)
{
  if (l->linked || l->count == 0)
    return;
  l->linked = true;
  make_resident ((char *) l->records, l->count * sizeof *l->records);
  struct list_elem *before = list_begin (&cmdlist);
  struct history_entry *entry = l->records;
  char *text = l->text;
  char *line = text;
  size_t at = 0;
  for (; at + 64 <= l->length; at += 64)
    for (uint64_t mask = newline_mask (text + at); mask != 0; mask &= mask - 1)
      link_line (entry++, &line, text + at + __builtin_ctzll (mask), before);
  for (; at < l->length; at++)
    if (text[at] == '\n')
      link_line (entry++, &line, text + at, before);
  link_line (entry, &line, text + l->length, before);
}

static void
load_history (void)
{
  /* Waits out another shell's append, which holds the lock exclusively, so
     that the front of its line is not loaded as a command never typed. */
  struct history_hold hold;
  if (!hold_history (O_RDONLY, LOCK_SH, &hold))
    return;
  read_loaded_file (hold.fd, &loaded);
  release_history_file (&hold);
  printf ("Loaded %d history entries\n", (int) loaded.count);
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
  link_loaded (&loaded);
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
  mark_entry (nullptr);
  /* The session's id is in the environment of every program the shell
     runs, so that a tool it runs knows which lines are this session's. */
  start_recording (&recorder);
  setenv (HISTORY_SESSION_VARIABLE, recorder.session_text, 1);
  load_history ();
  previous_entry = loaded.last;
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
