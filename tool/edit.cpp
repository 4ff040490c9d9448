// The commands that change entries in place: delete, redact, dedupe and
// repair. Each makes the new bytes from the old ones in one pass, copying
// the lines it keeps as they are, in runs, and leaves the writing to
// rewrite.
#include "commands.h"
#include "dry_run.h"
#include "entry_mark.h"
#include "histories.h"
#include "matcher.h"
#include "progress.h"
#include "quoting.h"
#include "rewrite.h"
#include "secret_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace
{

// A line of a history as it stands in the file: its text, and its newline
// when it has one.
struct span
{
  const char *text;
  size_t length; // without the newline
  size_t whole;  // with it
};

std::vector<span>
spans_of (std::string_view bytes)
{
  std::vector<span> lines;
  lines.reserve (count_entries (bytes));
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  while (next_history_line (&cursor, end, &line))
    lines.push_back (
        { line.text, line.length, (size_t) (cursor - line.text) });
  return lines;
}

// The lines of LINES that KEEP says, as they were, gathered into BYTES.
void
keep_lines (const std::vector<span> &lines, const std::vector<char> &keep,
            std::string &bytes)
{
  size_t i = 0;
  while (i < lines.size ())
    {
      size_t run = i;
      while (run < lines.size () && keep[run])
        run++;
      if (run > i)
        bytes.append (lines[i].text,
                      (size_t) (lines[run - 1].text + lines[run - 1].whole
                                - lines[i].text));
      i = run + 1;
    }
}

std::string_view
entry_of (const span &line)
{
  history_line l{ line.text, line.length };
  return { line.text, history_entry_length (&l) };
}

// The entries that delete removes, by number, the last ones, or by a match.
struct deletion
{
  change_options change;
  std::vector<size_t> numbers;
  bool last = false, by_match = false, caseless = false;
  syntax how = syntax::fixed;
  std::string pattern;
};

// The pattern options of delete and redact.
bool
pattern_option (const std::string &name, syntax &how, bool &caseless)
{
  if (name == "--regex")
    how = syntax::regex;
  else if (name == "--fixed")
    how = syntax::fixed;
  else if (name == "-i")
    caseless = true;
  else
    return false;
  return true;
}

int
parse_delete (const arguments &args, deletion &d)
{
  bool pattern_options = false;
  for (const auto &[name, value] : args.options)
    if (name == "--last")
      d.last = true;
    else if (name == "--match")
      d.by_match = true;
    else if (pattern_option (name, d.how, d.caseless))
      pattern_options = true;
    else
      change_option (name, value, d.change);
  const char *one_way = "give entry numbers, --last [K] or --match PATTERN";
  if (d.last && d.by_match)
    return usage_error ("delete", one_way);
  if (pattern_options && !d.by_match)
    return usage_error ("delete", "--regex, --fixed and -i go with --match");
  if ((d.last && args.operands.size () > 1)
      || (!d.last && !d.by_match && args.operands.empty ()))
    return usage_error ("delete", one_way);
  if (d.by_match && args.operands.size () != 1)
    return usage_error ("delete", "--match takes one PATTERN; give -- "
                                  "before one that starts with -");
  if (d.by_match)
    {
      d.pattern = args.operands[0];
      if (d.pattern.find ('\n') != std::string::npos)
        return usage_error ("delete", "a PATTERN holds no newline: an "
                                      "entry is a line");
      return STATUS_DONE;
    }
  if (d.last && args.operands.empty ())
    d.numbers.push_back (1);
  for (const std::string &word : args.operands)
    {
      size_t number;
      if (!parse_count (word, number))
        return usage_error ("delete", "'" + word + "' is not a number");
      d.numbers.push_back (number);
    }
  return STATUS_DONE;
}

// Where --last's entries end, of the ENTRIES of OLD: before the entry that
// this very command was recorded as, when the history plug-in of the shell
// that ran it says which and it is in this history, so that delete --last
// typed at the prompt takes back the line before it, and leaves what other
// shells appended since; else at the end, as for a command that a script
// or another program ran.
size_t
end_of_last (std::string_view old, const change &c, size_t entries)
{
  history_entry_mark mark;
  size_t first, count;
  if (own_entry_mark (&mark)
      && find_marked_entries (&mark, &c.identity, old.data (), old.size (),
                              &first, &count))
    return std::min (first, entries);
  return entries;
}

// Marks in KEEP what D deletes of LINES, those of OLD; false, reported,
// when D names an entry that is not there.
bool
mark_deleted (const deletion &d, matcher &m, std::string_view old,
              const change &c, const std::vector<span> &lines,
              std::vector<char> &keep)
{
  if (d.last)
    {
      size_t end = end_of_last (old, c, lines.size ());
      size_t count = std::min (d.numbers[0], end);
      std::fill (keep.begin () + (ptrdiff_t) (end - count),
                 keep.begin () + (ptrdiff_t) end, 0);
      return true;
    }
  if (d.by_match)
    {
      for (size_t i = 0; i < lines.size (); i++)
        {
          std::string_view entry = entry_of (lines[i]);
          size_t start, end;
          keep[i]
              = !find_in (m, entry.data (), entry.size (), 0, &start, &end);
        }
      return !m.failed;
    }
  for (size_t number : d.numbers)
    {
      if (number == 0 || number > lines.size ())
        {
          report (quoted_for (STDERR_FILENO, c.shown),
                  "no entry " + std::to_string (number) + ": it holds "
                      + entries_words (lines.size ()) + "; nothing changed");
          return false;
        }
      keep[number - 1] = 0;
    }
  return true;
}

// What a dry run shows of the entries that go: each after its number.
void
show_removed (const std::vector<span> &lines, const std::vector<char> &keep)
{
  for (size_t i = 0; i < lines.size (); i++)
    if (!keep[i])
      out_change ('-', i + 1, entry_of (lines[i]));
}

size_t
removed (const std::vector<char> &keep)
{
  return (size_t) std::count (keep.begin (), keep.end (), 0);
}

} // namespace

int
run_delete (const arguments &args)
{
  deletion d;
  if (int status = parse_delete (args, d); status != STATUS_DONE)
    return status;
  matcher m;
  std::string error;
  if (d.by_match
      && !prepare (m, "delete", d.how, d.caseless, d.pattern, error))
    return usage_error ("delete", error);
  return rewrite (d.change, [&] (std::string_view old, change &c) {
    std::vector<span> lines = spans_of (old);
    std::vector<char> keep (lines.size (), 1);
    if (!mark_deleted (d, m, old, c, lines, keep))
      return false;
    if (d.change.dry_run)
      show_removed (lines, keep);
    keep_lines (lines, keep, c.bytes);
    keep_contexts (c, keep);
    size_t gone = removed (keep);
    c.summary = tensed (d.change.dry_run, "deleted", "delete") + " "
                + std::to_string (gone) + " of "
                + entries_words (lines.size ());
    c.status = gone > 0 ? STATUS_DONE : STATUS_NONE;
    return true;
  });
}

namespace
{

struct redaction
{
  change_options change;
  syntax how = syntax::fixed;
  bool caseless = false, secrets = false;
  std::string pattern, with = "***";
};

int
parse_redact (const arguments &args, redaction &r)
{
  bool pattern_options = false;
  for (const auto &[name, value] : args.options)
    if (name == "--with")
      r.with = value;
    else if (name == "--secrets")
      r.secrets = true;
    else if (pattern_option (name, r.how, r.caseless))
      pattern_options = true;
    else
      change_option (name, value, r.change);
  if (r.secrets && (pattern_options || !args.operands.empty ()))
    return usage_error ("redact", "--secrets takes no PATTERN, nor --regex, "
                                  "--fixed or -i");
  if (r.secrets)
    return r.with.find ('\n') == std::string::npos
               ? STATUS_DONE
               : usage_error ("redact", "TEXT holds no newline: an entry is "
                                        "a line");
  if (args.operands.size () != 1)
    return usage_error ("redact", "one PATTERN is needed");
  r.pattern = args.operands[0];
  if (r.pattern.empty ())
    return usage_error ("redact", "the PATTERN is empty");
  if (r.pattern.find ('\n') != std::string::npos
      || r.with.find ('\n') != std::string::npos)
    return usage_error ("redact", "neither PATTERN nor TEXT holds a newline: "
                                  "an entry is a line");
  return STATUS_DONE;
}

// Appends to OUT the LENGTH bytes at TEXT with each match of M from FROM on
// replaced by WITH, when there is one; true when there was. An empty match
// replaces nothing.
bool
redact_line (matcher &m, const char *text, size_t length, size_t from,
             const std::string &with, std::string &out)
{
  size_t kept = 0, start, end;
  bool any = false;
  while (from <= length && find_in (m, text, length, from, &start, &end))
    {
      if (end == start)
        {
          from = next_character (text, length, start);
          continue;
        }
      out.append (text + kept, start - kept);
      out += with;
      kept = from = end;
      any = true;
    }
  if (any)
    out.append (text + kept, length - kept);
  return any;
}

// OLD with R's matches replaced, into C: one scan of the whole block from
// one candidate line to the next, the lines between copied in runs. The
// whole line is redacted, also after a NUL byte, where the entry ends but a
// secret would still be in the file.
size_t
redact (const redaction &r, matcher &m, std::string_view old, change &c)
{
  progress shown ("redact", old.size ());
  const char *cursor = old.data (), *end = cursor + old.size ();
  const char *copied = cursor, *counted = cursor;
  size_t number = 1, changed = 0, steps = 0;
  std::string line;
  while (cursor < end)
    {
      const char *found = next_candidate (m, cursor, end);
      if (found == nullptr)
        break;
      const char *before
          = (const char *) memrchr (cursor, '\n', (size_t) (found - cursor));
      const char *start = before != nullptr ? before + 1 : cursor;
      const char *newline
          = (const char *) memchr (found, '\n', (size_t) (end - found));
      const char *stop = newline != nullptr ? newline : end;
      size_t from = m.code == nullptr ? (size_t) (found - start) : 0;
      line.clear ();
      if (redact_line (m, start, (size_t) (stop - start), from, r.with, line))
        {
          c.bytes.append (copied, (size_t) (start - copied));
          c.bytes += line;
          copied = stop;
          changed++;
          if (r.change.dry_run)
            {
              number += count_newlines (counted, start);
              counted = start;
              out_change ('-', number, { start, (size_t) (stop - start) });
              out_change ('+', number, line);
            }
        }
      cursor = newline != nullptr ? newline + 1 : end;
      if (++steps % 4096 == 0)
        shown.at ((size_t) (cursor - old.data ()));
    }
  c.bytes.append (copied, (size_t) (end - copied));
  return changed;
}

// OLD with each secret that the rules find replaced by R's text, into C:
// the lines between those that hold one copied in runs. False when the
// rules cannot be run on a line.
bool
redact_secrets (const redaction &r, std::string_view old, change &c,
                size_t *changed)
{
  progress shown ("redact", old.size ());
  const char *copied = old.data ();
  *changed = 0;
  bool sound
      = for_each_secret_line (old, "redact", [&] (const secret_line &line) {
          c.bytes.append (copied, (size_t) (line.text.data () - copied));
          std::string text = masked (line, r.with);
          c.bytes += text;
          copied = line.text.data () + line.text.size ();
          if (r.change.dry_run)
            {
              out_change ('-', line.number, line.text);
              out_change ('+', line.number, text);
            }
          if (++*changed % 4096 == 0)
            shown.at ((size_t) (copied - old.data ()));
        });
  c.bytes.append (copied, (size_t) (old.data () + old.size () - copied));
  return sound;
}

} // namespace

int
run_redact (const arguments &args)
{
  redaction r;
  if (int status = parse_redact (args, r); status != STATUS_DONE)
    return status;
  if (r.secrets)
    {
      read_user_secret_rules ();
      return rewrite (r.change, [&] (std::string_view old, change &c) {
        c.bytes.reserve (old.size ());
        size_t changed;
        if (!redact_secrets (r, old, c, &changed))
          return false;
        carry_contexts (c);
        c.summary = tensed (r.change.dry_run, "redacted", "redact") + " "
                    + std::to_string (changed) + " of "
                    + entries_words (count_entries (old));
        c.status = changed > 0 ? STATUS_DONE : STATUS_NONE;
        return true;
      });
    }
  matcher m;
  std::string error;
  if (!prepare (m, "redact", r.how, r.caseless, r.pattern, error))
    return usage_error ("redact", error);
  return rewrite (r.change, [&] (std::string_view old, change &c) {
    c.bytes.reserve (old.size ());
    size_t changed = redact (r, m, old, c);
    if (m.failed)
      return false;
    carry_contexts (c);
    c.summary = tensed (r.change.dry_run, "redacted", "redact") + " "
                + std::to_string (changed) + " of "
                + entries_words (count_entries (old));
    c.status = changed > 0 ? STATUS_DONE : STATUS_NONE;
    return true;
  });
}

namespace
{

// Marks in KEEP the first of each text of LINES, or the last when LAST.
void
mark_repeats (const std::vector<span> &lines, bool last,
              std::vector<char> &keep)
{
  progress shown ("dedupe", lines.size ());
  std::unordered_set<std::string_view> seen;
  seen.reserve (lines.size ());
  for (size_t k = 0; k < lines.size (); k++)
    {
      size_t i = last ? lines.size () - 1 - k : k;
      keep[i] = seen.insert ({ lines[i].text, lines[i].length }).second;
      if (k % 65536 == 0)
        shown.at (k);
    }
}

} // namespace

int
run_dedupe (const arguments &args)
{
  change_options o;
  bool last = false;
  for (const auto &[name, value] : args.options)
    if (name == "--keep" && value != "first" && value != "last")
      return usage_error ("dedupe",
                          "--keep takes first or last, not '" + value + "'");
    else if (name == "--keep")
      last = value == "last";
    else
      change_option (name, value, o);
  if (!args.operands.empty ())
    return usage_error ("dedupe", "no operand: give --file PATH");
  return rewrite (o, [&] (std::string_view old, change &c) {
    std::vector<span> lines = spans_of (old);
    std::vector<char> keep (lines.size ());
    mark_repeats (lines, last, keep);
    if (o.dry_run)
      show_removed (lines, keep);
    c.bytes.reserve (old.size ());
    keep_lines (lines, keep, c.bytes);
    keep_contexts (c, keep);
    size_t gone = removed (keep);
    c.summary = tensed (o.dry_run, "deleted", "delete") + " "
                + std::to_string (gone) + (gone == 1 ? " repeat" : " repeats")
                + " of " + entries_words (lines.size ());
    return true;
  });
}

namespace
{

// What repair did, or would do, in words: "" when nothing.
std::string
repair_words (bool dry_run, size_t nuls, size_t lines, bool newline,
              size_t misaligned)
{
  std::string words;
  if (nuls > 0)
    words = tensed (dry_run, "dropped", "drop") + " " + std::to_string (nuls)
            + (nuls == 1 ? " NUL byte" : " NUL bytes") + " from "
            + entries_words (lines);
  if (newline)
    words += (words.empty () ? tensed (dry_run, "added", "add")
              : dry_run      ? " and add"
                             : " and added")
             + std::string (" the last newline");
  if (misaligned > 0)
    words += (words.empty () ? "" : "; ") + tensed (dry_run, "dropped", "drop")
             + " " + std::to_string (misaligned)
             + (misaligned == 1 ? " context record that does not align"
                                : " context records that do not align");
  return words;
}

} // namespace

int
run_repair (const arguments &args)
{
  change_options o;
  for (const auto &[name, value] : args.options)
    change_option (name, value, o);
  if (!args.operands.empty ())
    return usage_error ("repair", "no operand: give --file PATH");
  return rewrite (o, [&] (std::string_view old, change &c) {
    c.bytes.reserve (old.size () + 1);
    size_t nuls = 0, lines = 0;
    const char *cursor = old.data (), *end = cursor + old.size ();
    while (const char *nul
           = (const char *) memchr (cursor, '\0', (size_t) (end - cursor)))
      {
        size_t run = (size_t) (nul - cursor);
        // A NUL with a newline since the one before starts another entry.
        if (nuls == 0 || memchr (cursor, '\n', run) != nullptr)
          lines++;
        c.bytes.append (cursor, run);
        nuls++;
        cursor = nul + 1;
      }
    c.bytes.append (cursor, (size_t) (end - cursor));
    bool newline = !c.bytes.empty () && c.bytes.back () != '\n';
    if (newline)
      c.bytes += '\n';
    if (o.dry_run)
      show_difference (old, c.bytes);
    carry_contexts (c);
    c.renew_sidecar = c.old->misaligned > 0;
    std::string words
        = repair_words (o.dry_run, nuls, lines, newline, c.old->misaligned);
    c.summary = words.empty () ? "nothing to repair" : words;
    return true;
  });
}
