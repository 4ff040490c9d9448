/* Which entry of its history the command being run was recorded as. The
   plug-in records a line before the shell runs it, so a program that the
   line runs, such as quorl-history delete --last, finds its own invocation
   already in the history; the plug-in tells it which entry that is through
   the environment, which every program the shell runs inherits.

   The mark names the shell's process, and the entry by where the plug-in
   wrote it: the folder and the file (their device and inode numbers), the
   entry's offset and length in bytes and the XXH32 hash of those bytes, as
   the sidecar's records have it, in the value

     QUORL_HISTORY_ENTRY=SHELL_PID:FOLDER_DEV:FOLDER_INO:FILE_DEV:FILE_INO:OFFSET:LENGTH:HASH

   in decimal, the hash in 8 hex digits. Other shells' appends after the
   entry leave it where it is; a rewrite, which renames a new file into the
   same folder, moves it only towards the start, where it is found again by
   its length and hash.

   Every descendant of the shell inherits the variable, not only the
   programs the shell runs itself: a script that runs the tool three times
   would find the one mark three times, and the length and hash would find
   the entry again after each rewrite. So a mark speaks only to a program
   whose parent is SHELL_PID; any other takes it for no mark at all. */
#ifndef HISTORY_FILE_ENTRY_MARK_H
#define HISTORY_FILE_ENTRY_MARK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HISTORY_ENTRY_VARIABLE "QUORL_HISTORY_ENTRY"

/* Room for the variable, its name, '=' and value, and a NUL. */
#define HISTORY_ENTRY_MARK_MAX 192

struct history_entry_mark
{
  pid_t shell; /* the process of the shell that wrote the entry */
  struct history_identity identity;
  uint64_t offset; /* of the entry's first byte */
  uint64_t length; /* of its bytes, without the newline after them */
  uint32_t hash;   /* history_context_hash of those bytes */
};

/* Writes "QUORL_HISTORY_ENTRY=" and MARK's value, NUL-terminated, into the
   HISTORY_ENTRY_MARK_MAX bytes at OUT; with a null MARK, an empty value,
   for a line that went to no history file. */
void format_entry_mark (char *out, const struct history_entry_mark *mark);

/* Reads the variable's VALUE into *MARK; false, with *MARK undefined, when
   VALUE is not one that format_entry_mark writes. */
bool parse_entry_mark (const char *value, struct history_entry_mark *mark);

/* The mark in the environment, in *MARK, when the calling process is one
   that the shell which set it ran itself; false when there is none, it is
   empty or not well formed, or it was inherited from further up. */
bool own_entry_mark (struct history_entry_mark *mark);

/* The entries of the history of LENGTH bytes at BYTES, held as HELD, that
   MARK names: in *FIRST the first one's index, the listing's number less
   one, and in *COUNT how many (more than one only for a recorded line with
   a newline inside). In the file MARK names, the entry where MARK says,
   when its bytes still are; in another file of the same folder, as a
   rewrite leaves, or when they are not, the newest entry at or before that
   offset with that length and hash. False when MARK is of another
   folder's history, or the entry is not found. */
bool find_marked_entries (const struct history_entry_mark *mark,
                          const struct history_identity *held,
                          const char *bytes, size_t length, size_t *first,
                          size_t *count);

#ifdef __cplusplus
}
#endif

#endif
