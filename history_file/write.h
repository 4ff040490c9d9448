/* The write of one line at the end of a held history: the text and its
   newline in one write, so that shells sharing the file never interleave
   inside a line, with a newline in front when the file lacks its last one
   and no other writer can be within it. */
#ifndef HISTORY_FILE_WRITE_H
#define HISTORY_FILE_WRITE_H

#include <stddef.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the LENGTH bytes at TEXT and a newline to the history that HOLD
   holds, opened with O_APPEND, as append_whole writes under the file size
   LIMIT asked for this line: whole or taken back.
   A file left without its last newline gets one first, so that the text
   starts a line of its own, but only when HOLD->across: without a lock that
   keeps every other writer out, on every machine, another writer's long
   line, half written, looks just like such a file, and the newline put in
   front would be an entry that was never typed. The last byte is read
   through HOLD->fd; a descriptor opened without read access counts the file
   as ending in a newline.

   *LAST_END is the caller's, kept from one call to the next: where its last
   append ended the file, or -1 at first and whenever that is unknown. Only
   a hint: after a cd, or another shell's line, the file may end elsewhere,
   and the probe finds out. Nothing is reported: history on disk is best
   effort.

   Gives where TEXT starts in the file, after the newline put in front of
   it, when it was written whole and the file's end was known; -1
   otherwise. */
off_t write_history_line (const struct history_hold *hold, const char *text,
                          size_t length, off_t *last_end,
                          const struct rlimit *limit);

#ifdef __cplusplus
}
#endif

#endif
