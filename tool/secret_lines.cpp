// Secrets in a history's block: the block scan of secrets.h stops at the
// few lines that may hold one, and only those are asked of the rules.
#include "secret_lines.h"
#include "histories.h"
#include "quoting.h"
#include "verdicts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Finds the likely secrets in a history's bytes and gives each line's finds as rule names or
// masked text. The user's rules are read before a scan, as run_secrets does, so that they take
// part in it. The scan hands each line with its spans to a callback, and rule_names and masked
// work from those spans, so they belong inside that callback: the span buffer is reused for the
// next line and freed at the end.
void
read_user_secret_rules ()
{
  char path[PATH_MAX];
  if (!user_secret_rules_path (path, sizeof path))
    return;
  std::vector<secret_rule_problem> problems (64);
  size_t count = 0;
  history_verdict verdict
      = add_user_secret_rules (problems.data (), problems.size (), &count);
  // Kept at once, since the calls below may change errno before verdict_words needs it.
  int error = errno;
  if (verdict == HISTORY_NO_FOLDER
      || (verdict == HISTORY_NO_FILE && error == ENOENT))
    return;
  if (verdict != HISTORY_OPENED)
    {
      place p;
      if (locate (path, p))
        report (quoted_for (STDERR_FILENO, path),
                "not read: "
                    + verdict_words (p, verdict, error, STDERR_FILENO));
      return;
    }
  std::string shown = quoted_for (STDERR_FILENO, path);
  for (size_t i = 0; i < count && i < problems.size (); i++)
    report (shown + ":" + std::to_string (problems[i].line),
            problems[i].message);
  // COUNT can exceed the 64 slots: with 70 problems, 64 are printed and 6 are told as left out.
  if (count > problems.size ())
    report (shown, std::to_string (count - problems.size ())
                       + " more lines left out");
}

bool
for_each_secret_line (std::string_view bytes, const char *command,
                      const std::function<void (const secret_line &)> &each)
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  const char *counted = cursor;
  size_t number = 1;
  secret_spans spans{};
  long found = 0;
  while (const char *start
         = next_secret_line (cursor, (size_t) (end - cursor)))
    {
      number += count_newlines (counted, start);
      counted = start;
      const char *newline
          = (const char *) memchr (start, '\n', (size_t) (end - start));
      const char *stop = newline != nullptr ? newline : end;
      size_t length = (size_t) (stop - start);
      found = find_all_secrets (start, length, &spans);
      if (found < 0)
        break;
      // A candidate line may turn out to hold no secret.
      if (found > 0)
        each ({ number, { start, length }, { spans.of, (size_t) found } });
      cursor = newline != nullptr ? newline + 1 : end;
    }
  // Failure leaves the loop by break, not return, so that the shared buffer is freed here either
  // way.
  free (spans.of);
  if (found < 0)
    report (command, "entry " + std::to_string (number)
                         + ": the secrets' rules cannot be run on it");
  return found >= 0;
}

std::string
rule_names (const secret_line &line)
{
  std::string names;
  std::vector<std::string_view> seen;
  for (const secret_span &s : line.spans)
    {
      std::string_view name = secret_rule_name (s.rule);
      // Spans named a, b, a give "a,b", in order of first appearance.
      if (std::find (seen.begin (), seen.end (), name) != seen.end ())
        continue;
      seen.push_back (name);
      names += (names.empty () ? "" : ",") + std::string (name);
    }
  return names;
}

std::string
masked (const secret_line &line, std::string_view with)
{
  std::string text (
      masked_size (line.text.size (), line.spans.size (), with.size ()), '\0');
  // The buffer was sized by masked_size beforehand; this cuts it to the length that mask_secrets
  // returns.
  text.resize (mask_secrets (line.text.data (), line.text.size (),
                             line.spans.data (), line.spans.size (),
                             with.data (), with.size (), text.data ()));
  return text;
}
