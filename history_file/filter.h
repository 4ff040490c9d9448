/* What of a recorded line the history file gets, as the user asks in the
   environment when the line is recorded, in bash's words:

     QUORL_HISTCONTROL  colon-separated: ignorespace (a line that starts
                        with a space is not written), ignoredups (nor one
                        that equals the entry before it), ignoreboth (the
                        two), secrets (each secret the rules of secrets.h
                        find is written as "***", the rest of the line kept)
     QUORL_HISTIGNORE   colon-separated glob patterns, as fnmatch takes
                        them; a line that one matches whole is not written.
                        "\:" is a colon in a pattern, and "&" the entry
                        before the line.

   The shell's own list keeps every line whole; this decides the file
   alone, once, before anything is appended. With neither variable set the
   file gets every line as it is. */
#ifndef HISTORY_FILE_FILTER_H
#define HISTORY_FILE_FILTER_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the history file gets of a line: LENGTH bytes at TEXT, which are the
   line's own or, with secrets masked, MASKED, from malloc, which the caller
   frees. */
struct file_line
{
  const char *text;
  size_t length;
  char *masked;
};

/* Decides what of the LENGTH bytes at TEXT, a line without its newline,
   the file gets; PREVIOUS is the entry before it, NUL-terminated, or null
   when there is none. False when it gets nothing: the filter keeps it out,
   or the secrets' rules cannot be run on it, or memory for the decision is
   short while a filter is asked for. The user's own secrets' rules are read
   the first time the secrets filter runs. */
bool history_file_line (const char *text, size_t length, const char *previous,
                        struct file_line *line);

#ifdef __cplusplus
}
#endif

#endif
