/* The record of each line typed, appended to the sidecar beside the history
   (context.h) right after the line, under the same lock: when it was typed,
   in which session, on which host and in which working folder, and where in
   the history its bytes are.

   A shell appends one line after another in one folder, so the sidecar is
   kept open from one line to the next, and its origin stated once: a second
   open and check of every line would cost as much as the record itself. It
   is opened anew, and the origin stated again, when the working folder is
   another, when the history was found in another folder than the one the
   sidecar was opened beside (a plugins folder moved aside and made anew
   keeps the working folder's name), or when the sidecar has lost its name,
   as a rewrite that renamed a new one over it leaves it; the caller holds
   the history's lock, under which no rewrite renames. A sidecar found in
   another folder than the history's, swapped in between the two opens,
   gets no record, and so does a history reached through the user's link
   (see context.h). Nothing is reported: a sidecar that is missing,
   refused, of another format or cannot be written only leaves the line
   without context, and the history as it is. */
#ifndef HISTORY_FILE_RECORD_H
#define HISTORY_FILE_RECORD_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "context.h"
#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a shell keeps for its records from one line to the next; all its
   fields are the recorder's own. All zeros, as a static one starts, is a
   recorder with nothing open, whose session has not started. */
struct recorder
{
  uint64_t session;      /* 0 until start_recording */
  char session_text[17]; /* SESSION in hex */
  char host[HOST_NAME_MAX + 1];
  size_t host_length; /* 0 when gethostname failed */
  bool open;          /* FD is the sidecar, kept open */
  int fd;
  bool usable;    /* it is of this version, so records go in */
  bool end_known; /* END is where the last record of ours ended it */
  off_t end;
  bool stated; /* our origin is stated in it, labelled LABEL */
  uint64_t label;
  char folder[PATH_MAX]; /* the working folder it was opened from */
  size_t folder_length;  /* 0 when getcwd failed */
  dev_t beside_dev;      /* the checked folder that holds it, and the */
  ino_t beside_ino;      /* history it was opened for */
  char lines[HISTORY_ORIGIN_LINE_MAX (HOST_NAME_MAX, PATH_MAX)
             + HISTORY_RECORD_LINE_MAX + sizeof HISTORY_CONTEXT_HEADER
             + 1]; /* what one append writes */
};

/* Starts a session: a random id (from getrandom, or from the clock and the
   process where it has no entropy yet), and the host's name. */
void start_recording (struct recorder *r);

/* Appends to the sidecar beside the history that HOLD holds, under its
   lock, the record of the LENGTH bytes, of history_context_hash HASH, which
   the caller has just written whole at OFFSET of that history under the
   file size LIMIT (as append_whole takes it), as typed now in the working
   folder. The sidecar is opened by the rules with the caller's CACHE. */
void append_record (struct recorder *r, struct history_cache *cache,
                    const struct history_hold *hold, off_t offset,
                    size_t length, uint32_t hash, const struct rlimit *limit);

#ifdef __cplusplus
}
#endif

#endif
