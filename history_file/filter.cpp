/* The filter between a recorded line and the history file. The environment
   is read for each line, so that a change takes effect at the next one; a
   pattern is matched by fnmatch, and secrets by the rules of secrets.h,
   which compile nothing until a line needs them. */
#include "filter.h"

#include "secrets.h"

#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

/* Whether the colon-separated LIST holds WORD. */
static bool
holds_word (const char *list, const char *word)
{
  size_t length = strlen (word);
  for (const char *p = list; p != nullptr;)
    {
      const char *colon = strchr (p, ':');
      size_t item = colon != nullptr ? (size_t) (colon - p) : strlen (p);
      if (item == length && memcmp (p, word, length) == 0)
        return true;
      p = colon != nullptr ? colon + 1 : nullptr;
    }
  return false;
}

/* Writes to OUT the pattern of the SIZE bytes at P, with each "&" the text
   of PREVIOUS, its glob characters escaped, and "\:" kept for fnmatch, which
   takes it for a colon; returns the pattern's length. OUT has the room
   that pattern_room gives. */
static size_t
expand_pattern (const char *p, size_t size, const char *previous, char *out)
{
  size_t n = 0;
  for (size_t i = 0; i < size; i++)
    if (p[i] == '\\' && i + 1 < size)
      {
        out[n++] = p[i++];
        out[n++] = p[i];
      }
    else if (p[i] == '&')
      for (const char *c = previous; *c != '\0'; c++)
        {
          if (strchr ("*?[\\", *c) != nullptr)
            out[n++] = '\\';
          out[n++] = *c;
        }
    else
      out[n++] = p[i];
  out[n] = '\0';
  return n;
}

/* The room expand_pattern needs for SIZE bytes and PREVIOUS. */
static size_t
pattern_room (const char *p, size_t size, size_t previous_length)
{
  size_t ampersands = 0;
  for (size_t i = 0; i < size; i++)
    ampersands += p[i] == '&' ? 1 : 0;
  return size + ampersands * 2 * previous_length + 1;
}

/* The end of the pattern that starts at P: the first colon not after a
   backslash, or the end of the list. */
static const char *
pattern_end (const char *p)
{
  while (*p != '\0' && *p != ':')
    p += p[0] == '\\' && p[1] != '\0' ? 2 : 1;
  return p;
}

/* Whether LINE, NUL-terminated, matches one of the patterns of LIST whole;
   -1 when memory is short. A pattern with "&" matches nothing when there is
   no entry before the line. */
static int
ignored (const char *list, const char *line, const char *previous)
{
  size_t previous_length = previous != nullptr ? strlen (previous) : 0;
  for (const char *p = list;;)
    {
      const char *end = pattern_end (p);
      size_t size = (size_t) (end - p);
      bool needs_previous = memchr (p, '&', size) != nullptr;
      if (size > 0 && (previous != nullptr || !needs_previous))
        {
          char *pattern
              = (char *) malloc (pattern_room (p, size, previous_length));
          if (pattern == nullptr)
            return -1;
          expand_pattern (p, size, previous != nullptr ? previous : "",
                          pattern);
          bool match = fnmatch (pattern, line, 0) == 0;
          free (pattern);
          if (match)
            return 1;
        }
      if (*end == '\0')
        return 0;
      p = end + 1;
    }
}

/* LINE with its secrets masked, into *OUT; false when the rules cannot be
   run on it or memory is short. */
static bool
mask_line (const char *text, size_t length, struct file_line *out)
{
  size_t problems;
  add_user_secret_rules (nullptr, 0, &problems);
  struct secret_spans spans = {};
  long count = find_all_secrets (text, length, &spans);
  char *masked
      = count > 0 ? (char *) malloc (masked_size (length, (size_t) count, 3))
                  : nullptr;
  if (masked != nullptr)
    *out = { masked,
             mask_secrets (text, length, spans.of, (size_t) count, "***", 3,
                           masked),
             masked };
  free (spans.of);
  return count == 0 || masked != nullptr;
}

bool
history_file_line (const char *text, size_t length, const char *previous,
                   struct file_line *line)
{
  *line = { text, length, nullptr };
  const char *control = getenv ("QUORL_HISTCONTROL");
  const char *ignore = getenv ("QUORL_HISTIGNORE");
  if ((control == nullptr || *control == '\0')
      && (ignore == nullptr || *ignore == '\0'))
    return true;
  bool both = control != nullptr && holds_word (control, "ignoreboth");
  if ((both || (control != nullptr && holds_word (control, "ignorespace")))
      && length > 0 && text[0] == ' ')
    return false;
  if ((both || (control != nullptr && holds_word (control, "ignoredups")))
      && previous != nullptr && strlen (previous) == length
      && memcmp (previous, text, length) == 0)
    return false;
  if (ignore != nullptr && *ignore != '\0')
    {
      /* fnmatch wants the line NUL-terminated where it ends. */
      char *copy = (char *) malloc (length + 1);
      if (copy == nullptr)
        return false;
      memcpy (copy, text, length);
      copy[length] = '\0';
      int match = ignored (ignore, copy, previous);
      free (copy);
      if (match != 0)
        return false;
    }
  if (control != nullptr && holds_word (control, "secrets"))
    return mask_line (text, length, line);
  return true;
}
