/* Likely secrets in a command line: tokens in their issuers' formats,
   private keys, passwords in URLs, headers and the arguments of the usual
   clients, and assignments to names that say secret. The plug-in keeps them
   out of the history when the user asks, and quorl-history finds and cleans
   the ones already written, with the same rules.

   Each rule has a name, the keywords one of which a line must hold (so that
   most lines are passed over after one scan of their bytes), a PCRE2
   pattern compiled with its JIT the first time a line needs it, and where it
   helps an entropy floor and a least length that the secret must reach.
   PCRE2 is loaded with the first line that needs a pattern. The user's own
   rules are added after the built-in ones. Single-threaded, like every
   program that links this. */
#ifndef HISTORY_FILE_SECRETS_H
#define HISTORY_FILE_SECRETS_H

#include <stdbool.h>
#include <stddef.h>

#include "rules.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A secret within a line: the bytes [START, END), found by RULE. */
struct secret_span
{
  size_t start;
  size_t end;
  unsigned rule;
};

/* The rules there are: the built-in ones, numbered from 0, then the user's
   in the order added. */
unsigned secret_rule_count (void);
/* The name of RULE, below secret_rule_count. Several rules may share one. */
const char *secret_rule_name (unsigned rule);

/* Finds the secrets in the LENGTH bytes at TEXT, which may hold NUL bytes,
   and stores up to MAX of them in SPANS, in order, those that overlap or
   touch made one, with the rule of the first. Returns how many there are,
   also when more than MAX, so that a caller can ask again with room for
   all; -1 when the rules cannot be run (PCRE2 cannot be loaded, memory is
   short, or a match met one of PCRE2's limits), which a caller must take
   for a line that may hold one. */
long find_secrets (const char *text, size_t length, struct secret_span *spans,
                   size_t max);

/* A block of spans that grows as the lines given to find_all_secrets need:
   zeroed to start with; OF, from malloc, is the caller's to free. */
struct secret_spans
{
  struct secret_span *of;
  size_t room;
};

/* Finds all the secrets in the LENGTH bytes at TEXT, as find_secrets finds
   them, into SPANS->OF, grown when they need more room than it has, with
   one run of the rules. Returns how many there are; -1 as find_secrets
   does, and when memory is short. */
long find_all_secrets (const char *text, size_t length,
                       struct secret_spans *spans);

/* Where the first line of the SIZE bytes at TEXT, which start a line, that
   find_secrets may find a secret in starts; null when none may. The lines
   passed over hold none that find_secrets would find, and a block is
   passed over far faster than by asking of each line. */
const char *next_secret_line (const char *text, size_t size);

/* The room that mask_secrets needs for LENGTH bytes with COUNT spans, each
   written as WITH_LENGTH bytes. */
size_t masked_size (size_t length, size_t count, size_t with_length);

/* Writes the LENGTH bytes at TEXT to OUT with each of the COUNT SPANS, as
   find_secrets gave them, written as the WITH_LENGTH bytes at WITH (the
   plug-in's filter writes "***"), and returns the number of bytes written,
   at most masked_size (LENGTH, COUNT, WITH_LENGTH). */
size_t mask_secrets (const char *text, size_t length,
                     const struct secret_span *spans, size_t count,
                     const char *with, size_t with_length, char *out);

/* A line of a user's rules that was left out, and why. */
struct secret_rule_problem
{
  unsigned line;     /* from 1 */
  char message[160]; /* ends with a NUL */
};

/* Adds the rules in the LENGTH bytes at TEXT, the text of a user's rules:
   one rule a line, its name, a tab and its PCRE2 pattern; the secret is
   what the pattern's first capturing group that takes part holds, or the
   whole match. Empty lines and lines that start with '#' are passed over.
   A line of another form, or whose pattern PCRE2 refuses, is left out and
   told in PROBLEMS, up to MAX of them, with *COUNT set to how many there
   were in all; every other line is added. False, with nothing added, when
   PCRE2 cannot be loaded or memory is short. */
bool add_secret_rules (const char *text, size_t length,
                       struct secret_rule_problem *problems, size_t max,
                       size_t *count);

/* Writes the path of the user's rules, secrets in the folder quorl-history
   under $XDG_CONFIG_HOME, or under $HOME/.config when that is not set, to
   PATH, of SIZE bytes. False when neither is an absolute path, or the path
   does not fit: a folder found from wherever the program stands is not the
   user's to speak for. */
bool user_secret_rules_path (char *path, size_t size);

/* Reads the user's rules, held to the rules of a history (the folder and
   the file the user's own, nobody else may write them, the file with one
   name), and adds them as add_secret_rules does, problems and all. The
   verdict of the open: HISTORY_NO_FOLDER when there is no such folder, or
   no path for it; HISTORY_NO_FILE with errno set when the file cannot be
   read, or memory is short; HISTORY_OPENED once read, even when PCRE2
   could not be loaded for its patterns. Only the first call reads the
   file, whatever it found: a later one adds nothing and tells nothing, and
   gives HISTORY_OPENED, so that every caller may call it before it needs
   the rules. */
enum history_verdict
add_user_secret_rules (struct secret_rule_problem *problems, size_t max,
                       size_t *count);

#ifdef __cplusplus
}
#endif

#endif
