/* The sidecar beside a history, plugins/.history.meta: for each entry, when
   it was typed (the wall clock, to the millisecond), in which session of the
   plug-in, on which host and in which working folder. The history file's
   bytes stay exactly as they are; the sidecar only points into them, and a
   record that no longer matches the bytes it points at is not trusted, so
   that an entry edited by hand, or a crash between the entry's write and
   its record's, leaves that entry without context rather than with another
   one's.

   Text, a record a line, the first line naming the format and its version;
   for a history whose first entry is "make -j":

     quorl-history-meta 1
     C 21 9f2c41aa0b1c2d3e laptop /home/me/proj
     E 0 7 ad3e32a9 1735689600123 21

   A C line is an origin: a session (16 hex digits), its host and a working
   folder, named by its LABEL, the byte offset at which the line starts in
   the file that holds it. An E line is an entry's record: OFFSET and LENGTH
   of its bytes in the history (a line, or lines, without the last newline),
   their XXH32 hash (seed 0, 8 hex digits, as xxh32sum prints it), TIME in milliseconds since the
   epoch, and the LABEL of its origin; then, where it is known, DURATION,
   how long the command ran in milliseconds, which an import from zsh's
   extended history knows. A field that is not known is "-";
   in a host or folder, a backslash is "\\" and a byte up to the space, or
   DEL, is "\xHH", so that every field is one word. Fields after the last
   one known here, and lines of another kind, are left for later versions.

   A label is unique in its file without anyone reading the file: the writer
   holds the history's exclusive lock and knows where its line starts. So
   two shells, or two hosts sharing a network folder, append to one sidecar
   without agreeing on anything, and each origin costs one line per session
   and folder, not a word in every record. A rewrite writes its sidecar
   whole, with its own labels, and a shell whose sidecar was renamed over
   states its origin again in the new one.

   A history reached through the user's symbolic link, as plugins/.history
   -> ~/.quorl_history, has no sidecar: the links of many folders share the
   one file, which is changed through its own name, so records beside one
   link would point at bytes that the others' lines and changes move, where
   an identical line could take another entry's context. Nothing writes or
   reads a sidecar for it. */
#ifndef HISTORY_FILE_CONTEXT_H
#define HISTORY_FILE_CONTEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sidecar's name is the history's with this after it. */
#define HISTORY_CONTEXT_SUFFIX ".meta"
#define HISTORY_CONTEXT_NAME HISTORY_NAME HISTORY_CONTEXT_SUFFIX

/* Where the plug-in leaves its session's id, 16 hex digits, for the
   programs that the shell runs. */
#define HISTORY_SESSION_VARIABLE "QUORL_HISTORY_SESSION"

/* The first line of every sidecar of this version, newline included. */
#define HISTORY_CONTEXT_HEADER "quorl-history-meta 1\n"

#define HISTORY_NO_TIME INT64_MIN
#define HISTORY_NO_ORIGIN UINT32_MAX
#define HISTORY_NO_LABEL UINT64_MAX

/* Where entries come from. SESSION is 0 when it is not known; HOST and
   FOLDER are null when not known, else HOST_LENGTH and FOLDER_LENGTH bytes,
   which hold no NUL. */
struct history_origin
{
  uint64_t session;
  const char *host;
  size_t host_length;
  const char *folder;
  size_t folder_length;
};

/* One entry's context: TIME_MS is HISTORY_NO_TIME for an entry without
   one, and then ORIGIN is HISTORY_NO_ORIGIN too; an entry with a time may
   still have no origin. ORIGIN indexes the origins it is given with. */
struct history_context
{
  int64_t time_ms;
  uint32_t origin;
};

/* An entry's record, for an append. */
struct history_record
{
  uint64_t offset; /* of the entry's first byte in the history */
  uint64_t length; /* of its bytes, without the newline after them */
  uint32_t hash;   /* history_context_hash of those bytes */
  int64_t time_ms;
  uint64_t label; /* its origin's, or HISTORY_NO_LABEL */
};

/* The longest record format_context_record writes (a duration adds at
   most HISTORY_DURATION_FIELD_MAX), and the longest origin
   line format_context_origin writes for a host and folder of these
   lengths. */
#define HISTORY_RECORD_LINE_MAX 96
#define HISTORY_DURATION_FIELD_MAX 21
#define HISTORY_ORIGIN_LINE_MAX(host_length, folder_length)                   \
  (48 + 4 * ((size_t) (host_length) + (size_t) (folder_length)))

/* XXH32, seed 0, of the LENGTH bytes at BYTES. */
uint32_t history_context_hash (const char *bytes, size_t length);

/* Each writes its line into the ROOM bytes at OUT and gives its length; 0,
   with nothing to rely on in OUT, when ROOM is too short. LABEL names the
   origin line: the offset it will start at in the file. */
size_t format_context_header (char *out, size_t room);
size_t format_context_origin (char *out, size_t room, uint64_t label,
                              const struct history_origin *origin);
size_t format_context_record (char *out, size_t room,
                              const struct history_record *record);

/* What a sidecar's bytes were found to be. */
enum history_context_kind
{
  HISTORY_CONTEXT_ABSENT,  /* no bytes: no sidecar, or an empty one */
  HISTORY_CONTEXT_READ,    /* this version, read */
  HISTORY_CONTEXT_FOREIGN, /* another format, or a version not known here:
                              left alone */
};

/* A history's entries with their contexts. OF holds one context per entry
   of the history, in the order the listing numbers them from 1 (OF[0] is
   entry 1). ORIGINS point into STRINGS. RECORDS counts the sidecar's E
   lines; MISALIGNED those that are not trusted: cut short, unreadable, not
   at the start of an entry, not ending where an entry ends, or whose hash
   is not that of the bytes they point at, or a second record for an entry
   that has one. WITH_CONTEXT counts the entries that have a time.
   DURATIONS is null when no trusted record gives a duration, and else one
   per entry, in milliseconds, 0 where none is known. */
struct history_contexts
{
  struct history_context *of;
  size_t entries;
  struct history_origin *origins;
  size_t origin_count;
  char *strings;
  size_t with_context;
  size_t records;
  size_t misaligned;
  enum history_context_kind kind;
  uint64_t *durations;
};

/* Reads the sidecar of META_LENGTH bytes at META against the history of
   HISTORY_LENGTH bytes at HISTORY (either may be null when its length is
   0) into *CONTEXTS, which the caller gives to free_history_contexts. A
   record is checked against the bytes it points at, so one trusted is
   always the context of the very bytes the history holds; records in the
   order of their entries cost one hash of those bytes each, and the
   entries between them one search for their newlines. False, with errno
   ENOMEM and nothing kept, when memory is short. */
bool align_history_context (const char *meta, size_t meta_length,
                            const char *history, size_t history_length,
                            struct history_contexts *contexts);

void free_history_contexts (struct history_contexts *contexts);

/* The contexts of the COUNT entries of HISTORY that start at OFFSETS (in
   increasing order) into *FOUND, whose OF and DURATIONS then hold one for
   each, as align_history_context would give them, found in the sidecar
   without reading it whole: every writer writes the records in the order
   of their entries, so each is found by a search on their offsets that
   reads a few of its lines, and trusted as align_history_context trusts
   it. False, with nothing kept, when memory is short (errno ENOMEM) or
   when what was read is not as a writer leaves it: records out of order,
   two for one entry, one that covers several entries, or an origin not
   where its label says (errno EINVAL); the caller then aligns the sidecar
   whole. */
bool look_up_history_contexts (const char *meta, size_t meta_length,
                               const char *history, size_t history_length,
                               const uint64_t *offsets, size_t count,
                               struct history_contexts *found);

/* The whole sidecar of the history of LENGTH bytes at HISTORY, whose
   ENTRIES entries have the contexts OF, referring to the ORIGIN_COUNT
   ORIGINS: one record an entry with a time, each origin stated once, before
   the first record that names it. On true, *BYTES is a block of
   *BYTES_LENGTH bytes from malloc, the caller's to free. False when memory
   is short (errno ENOMEM), or when ENTRIES is not the history's number of
   entries or a context names an origin not given (errno EINVAL). */
bool write_history_context (const char *history, size_t length,
                            const struct history_context *of, size_t entries,
                            const struct history_origin *origins,
                            size_t origin_count, char **bytes,
                            size_t *bytes_length);

/* As write_history_context, each record with its entry's duration from
   DURATIONS, one per entry, 0 where none is known; DURATIONS may be
   null. */
bool write_history_context_durations (const char *history, size_t length,
                                      const struct history_context *of,
                                      const uint64_t *durations,
                                      size_t entries,
                                      const struct history_origin *origins,
                                      size_t origin_count, char **bytes,
                                      size_t *bytes_length);

/* The sidecar's name for the history file FILE_NAME into the ROOM bytes at
   OUT, NUL-terminated; false when it does not fit, or is longer than a
   name may be. */
bool history_context_name (const char *file_name, char *out, size_t room);

/* As read_history_file (read_history_input when INPUT), and under the same
   shared lock the sidecar beside the history, opened by the same rules, so
   that the two are read as one shell's append leaves them. On
   HISTORY_OPENED, *HISTORY holds the history as read_history_file gives
   it, and *META the sidecar's *META_LENGTH bytes with a NUL after them,
   from malloc, or null with *META_LENGTH 0 when it cannot be read;
   *META_VERDICT then says why (HISTORY_NO_FILE with *META_ERROR ENOENT
   when there is none, as for a history reached through the user's link,
   whose sidecar is never read) and is HISTORY_OPENED otherwise. */
enum history_verdict
read_history_and_context (const struct history_place *where, bool input,
                          char **history, size_t *history_length, char **meta,
                          size_t *meta_length,
                          enum history_verdict *meta_verdict, int *meta_error);

#ifdef __cplusplus
}
#endif

#endif
