// Reading a history's sidecar for the commands, and what check says of it.
#include "sidecar.h"
#include "verdicts.h"

#include "quoting.h"
#include "verdicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string
sidecar_name (const place &p)
{
  return p.file_name + HISTORY_CONTEXT_SUFFIX;
}

namespace
{

// Aligns S's bytes with HISTORY; false, reported as SHOWN's, when memory is
// short.
bool
align (const std::string &shown, std::string_view history, sidecar &s)
{
  free_history_contexts (&s.contexts);
  if (align_history_context (s.bytes.bytes, s.bytes.length, history.data (),
                             history.size (), &s.contexts))
    return true;
  report (shown, std::string ("cannot be read: ") + strerror (errno));
  return false;
}

} // namespace

history_verdict
read_place_with_sidecar (const place &p, block &history, sidecar &s,
                         int *error)
{
  const history_place where = rules_place (p);
  history_verdict verdict = read_history_and_context (
      &where, p.input, &history.bytes, &history.length, &s.bytes.bytes,
      &s.bytes.length, &s.verdict, &s.error);
  *error = errno;
  if (verdict == HISTORY_OPENED
      && !align (p.shown + HISTORY_CONTEXT_SUFFIX, history.view (), s))
    {
      *error = ENOMEM;
      return HISTORY_NO_FILE;
    }
  return verdict;
}

bool
read_with_sidecar (const place &p, block &history, sidecar &s)
{
  int error;
  history_verdict verdict = read_place_with_sidecar (p, history, s, &error);
  if (verdict == HISTORY_OPENED)
    return true;
  report (quoted_for (STDERR_FILENO, p.shown),
          verdict_words (p, verdict, error, STDERR_FILENO));
  return false;
}

bool
read_held_sidecar (const place &p, std::string_view old, sidecar &s)
{
  std::string name = sidecar_name (p);
  history_request request = { rules_place (p), O_RDONLY, 0, false };
  request.place.file_name = name.c_str ();
  history_hold hold;
  s.verdict = hold_history_file (&request, &hold);
  s.error = errno;
  if (s.verdict == HISTORY_OPENED)
    {
      if (!read_whole_file (hold.fd, &s.bytes.bytes, &s.bytes.length))
        {
          s.verdict = HISTORY_NO_FILE;
          s.error = errno;
        }
      release_history_file (&hold);
    }
  return align (p.shown + HISTORY_CONTEXT_SUFFIX, old, s);
}

namespace
{

// What the rules found of a sidecar that was not opened, as check words
// the history's verdicts.
std::string
refusal_words (const place &p, const sidecar &s)
{
  place q;
  q.at = dup (p.at);
  q.folder_name = p.folder_name;
  q.file_name = sidecar_name (p);
  q.shown = p.shown + HISTORY_CONTEXT_SUFFIX;
  q.folder_shown = p.folder_shown;
  return verdict_words (q, s.verdict, s.error, STDOUT_FILENO);
}

std::string
records_words (size_t count)
{
  return count == 1 ? "1 record does not align with its entry"
                    : std::to_string (count)
                          + " records do not align with their entries";
}

} // namespace

std::string
sidecar_words (const place &p, const sidecar &s, bool *sound)
{
  *sound = true;
  if (s.missing ())
    return "";
  std::string shown
      = quoted_for (STDOUT_FILENO, p.shown + HISTORY_CONTEXT_SUFFIX) + ": ";
  *sound = false;
  if (s.verdict != HISTORY_OPENED)
    return shown + refusal_words (p, s) + "\n";
  const history_contexts &c = s.contexts;
  if (c.kind == HISTORY_CONTEXT_FOREIGN)
    return shown
           + "not in a format this version reads: no context is kept in "
             "it\n";
  std::string words = shown + "context for " + std::to_string (c.with_context)
                      + " of " + std::to_string (c.entries)
                      + (c.entries == 1 ? " entry" : " entries");
  *sound = c.misaligned == 0;
  if (c.misaligned > 0)
    words += "; " + records_words (c.misaligned) + ", which repair drops";
  return words + "\n";
}
