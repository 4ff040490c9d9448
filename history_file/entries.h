/* The history file's format read plainly: one entry a line, less its
   newline; a last line without a newline is an entry too; an entry's text
   ends at its first NUL byte, as the plug-in keeps it. The reader that
   programs other than the plug-in use, and the model the plug-in's fast
   loader must agree with. */
#ifndef HISTORY_FILE_ENTRIES_H
#define HISTORY_FILE_ENTRIES_H

#include <stdbool.h>
#include <stddef.h>

#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line of a history file: LENGTH bytes at TEXT, without the newline,
   which may hold NUL bytes. */
struct history_line
{
  const char *text;
  size_t length;
};

/* Takes the line that starts at *CURSOR, before END, into *LINE and moves
   *CURSOR past its newline. False, with *LINE untouched, when *CURSOR is at
   END: no line is left. */
bool next_history_line (const char **cursor, const char *end,
                        struct history_line *line);

/* The length of the entry that LINE gives: the line up to its first NUL. */
size_t history_entry_length (const struct history_line *line);

/* The newlines in [FROM, TO). Long stretches are counted a run of bytes at
   a time and short ones eight bytes at a time, so that a history of a
   million lines costs a few milliseconds, and so do the thousands of short
   stretches between the hits of a search. */
size_t count_newlines (const char *from, const char *to);

/* The entries in the LENGTH bytes at BYTES: its lines, the last one even
   without its newline. */
size_t count_entries (const char *bytes, size_t length);

/* Reads the whole history at WHERE as the rules allow, under the plug-in's
   locks (hold_history_file, with flock's shared lock), so that a shell's
   append in progress, on this machine or another, is not read half done;
   after the locks' bounded wait it reads on without them. On
   HISTORY_OPENED, *BYTES is a block of *LENGTH bytes and a NUL after them,
   from malloc and the caller's to free; otherwise nothing is kept. A read
   that fails, or memory that is short, gives HISTORY_NO_FILE with errno
   set. */
enum history_verdict read_history_file (const struct history_place *where,
                                        char **bytes, size_t *length);

/* As read_history_file, for a file that a user names to be read once, such
   as a side of a merge, as hold_history_input finds it: its folder may be a
   sticky one such as /tmp. */
enum history_verdict read_history_input (const struct history_place *where,
                                         char **bytes, size_t *length);

/* Reads FD from where it stands to its end, into a block that grows as the
   file does, since a shell may append while it is read. On true, *BYTES is
   a block of *LENGTH bytes and a NUL after them, from malloc and the
   caller's to free; false, with errno set and nothing kept, when a read
   fails or memory is short. */
bool read_whole_file (int fd, char **bytes, size_t *length);

/* As read_history_file, but only the newest MAX_ENTRIES entries: the file is
   read backwards from its end until it has given that many lines, so that
   the cost follows MAX_ENTRIES and the length of those lines, not the size
   of the file. On HISTORY_OPENED, *BYTES holds the lines from the start of
   the oldest one kept to the file's end (all of the file when it has no more
   lines than that, none when MAX_ENTRIES is 0), with a NUL after them, from
   malloc and the caller's to free. A read that fails, a file cut short while
   it is read (EIO), or memory that is short gives HISTORY_NO_FILE with errno
   set. */
enum history_verdict read_history_tail (const struct history_place *where,
                                        size_t max_entries, char **bytes,
                                        size_t *length);

#ifdef __cplusplus
}
#endif

#endif
