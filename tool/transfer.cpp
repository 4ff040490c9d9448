// History in and out: import appends the commands of other shells' files,
// read whole before the history is taken, so that the lock is held only
// for the change itself; export writes a history in any of the formats.
#include "commands.h"
#include "dry_run.h"
#include "formats.h"
#include "histories.h"
#include "progress.h"
#include "quoting.h"
#include "rewrite.h"
#include "sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace
{

// The file NAME, or standard input for "-", read whole into BYTES; false,
// reported, when it cannot be.
bool
read_input (const std::string &name, std::string &bytes)
{
  bool standard = name == "-";
  int fd
      = standard ? STDIN_FILENO : open (name.c_str (), O_RDONLY | O_CLOEXEC);
  // Starts at -1 so that a failed open, which skips the loop, still ends in the report and false;
  // only a 0 from read, the end of the input, counts as success.
  ssize_t got = -1;
  int error = errno;
  if (fd >= 0)
    {
      progress shown ("import", 0);
      size_t lines = 0;
      char chunk[1 << 16];
      // A read broken off by a signal is tried again; any other error leaves the loop with got
      // negative, and what was read so far stays in BYTES.
      while ((got = read (fd, chunk, sizeof chunk)) != 0)
        {
          if (got < 0 && errno == EINTR)
            continue;
          if (got < 0)
            break;
          bytes.append (chunk, (size_t) got);
          lines += count_newlines (chunk, chunk + got);
          shown.at (lines);
        }
      // Kept before close and the end of shown, either of which may change errno.
      error = errno;
      if (!standard)
        close (fd);
    }
  if (got != 0)
    report (standard ? "standard input" : quoted_for (STDERR_FILENO, name),
            strerror (error));
  return got == 0;
}

// The summary of an import: with split 2 and split_lines 5 it ends in " (2 commands of several
// lines split into 5)", and with split 0 it has no such part.
std::string
import_words (bool dry_run, const imported &counts)
{
  std::string words = tensed (dry_run, "imported", "import") + " "
                      + entries_words (counts.entries);
  if (counts.split > 0)
    words += " (" + std::to_string (counts.split)
             + (counts.split == 1 ? " command" : " commands")
             + " of several lines split into "
             + std::to_string (counts.split_lines) + ")";
  return words;
}

} // namespace

// The first operand is the format, the others are files. Any file that fails returns before
// rewrite is called, so the files ahead of it leave nothing in the history either.
int
run_import (const arguments &args)
{
  change_options o;
  o.create = true;
  for (const auto &[name, value] : args.options)
    change_option (name, value, o);
  format f;
  if (args.operands.empty ())
    return usage_error ("import", "a FORMAT is needed");
  if (!parse_format (args.operands[0], f))
    return usage_error ("import", "no format " + args.operands[0]
                                      + ": plain, bash, zsh, fish or json");
  std::vector<std::string> files (args.operands.begin () + 1,
                                  args.operands.end ());
  if (files.empty ())
    files.push_back ("-");
  std::string lines, error;
  imported counts;
  for (const std::string &file : files)
    {
      // New for each file, since read_input appends; lines and counts live outside the loop and
      // gather the results of all files in operand order.
      std::string bytes;
      if (!read_input (file, bytes))
        return STATUS_NONE;
      if (!import_records (f, bytes, lines, counts, error))
        {
          report (file == "-" ? "standard input"
                              : quoted_for (STDERR_FILENO, file),
                  error + "; nothing imported");
          return STATUS_NONE;
        }
    }
  // Outside the lambda because c.origins is left pointing into it when the lambda returns.
  std::vector<history_origin> origins;
  return rewrite (o, [&] (std::string_view old, change &c) {
    c.bytes.reserve (old.size () + 1 + lines.size ());
    c.bytes = old;
    // Without this, an old history ending in "ls" and an import of "pwd" would join as "lspwd". An
    // empty one gets no newline, which would be a blank first line.
    if (!old.empty () && old.back () != '\n')
      c.bytes += '\n';
    c.bytes += lines;
    if (o.dry_run)
      show_difference (old, c.bytes);
    // The old entries keep their context, and the imported ones get what
    // their format gave them, their origins after the old ones.
    size_t kept = c.old->entries;
    carry_contexts (c);
    origins.assign (c.origins, c.origins + c.origin_count);
    origins.insert (origins.end (), counts.origins.begin (),
                    counts.origins.end ());
    // An imported origin counts from 0 in its own list, so it moves up by the old count: after 3
    // old origins, 0 becomes 3 and 1 becomes 4. HISTORY_NO_ORIGIN is no index and stays. This has
    // to come before origin_count is changed below.
    for (history_context context : counts.contexts)
      {
        if (context.origin != HISTORY_NO_ORIGIN)
          context.origin += (uint32_t) c.origin_count;
        c.contexts.push_back (context);
      }
    // Pads with zeros, so that with 5 old entries and no old durations the first imported duration
    // still lands at index 5.
    c.durations.resize (kept, 0);
    c.durations.insert (c.durations.end (), counts.durations.begin (),
                        counts.durations.end ());
    // Set once origins has stopped growing, as an insert may move its data.
    c.origins = origins.data ();
    c.origin_count = origins.size ();
    c.summary = import_words (o.dry_run, counts);
    return true;
  });
}

int
run_export (const arguments &args)
{
  format f = format::plain;
  std::string path = ".";
  for (const auto &[name, value] : args.options)
    if (name == "--file")
      path = value;
    else if (!parse_format (value, f))
      return usage_error ("export", "no format " + value
                                        + ": plain, bash, zsh, fish or json");
  if (!args.operands.empty ())
    return usage_error ("export", "no operand: give --file PATH");
  place p;
  block history;
  sidecar meta;
  if (!locate (path, p) || !read_with_sidecar (p, history, meta))
    return STATUS_NONE;
  const history_contexts &c = meta.contexts;
  exporter e;
  e.f = f;
  // Stops at the first entry with a time and takes that as stand_in: for none, none, 5000 it is
  // 5000. Done ahead of the export loop so that the untimed entries before it are written with
  // both fields already set.
  for (size_t i = 0; i < c.entries && !e.timed; i++)
    if (c.of[i].time_ms != HISTORY_NO_TIME)
      {
        e.timed = true;
        e.stand_in = c.of[i].time_ms;
      }
  const char *cursor = history.bytes, *end = cursor + history.length;
  history_line line;
  std::string piece;
  // Here i is both the line's number and its index into the contexts; lines past c.entries are
  // exported without time, duration or origin.
  for (size_t i = 0; next_history_line (&cursor, end, &line); i++)
    {
      record r;
      r.text = { line.text, line.length };
      if (i < c.entries && c.of[i].time_ms != HISTORY_NO_TIME)
        {
          r.when = c.of[i].time_ms;
          r.duration_ms = c.durations != nullptr ? c.durations[i] : 0;
          if (c.of[i].origin != HISTORY_NO_ORIGIN)
            r.origin = c.origins[c.of[i].origin];
        }
      export_record (e, r, piece);
      // Output goes out in pieces of 64 KiB or a little more, so memory does not grow with the
      // whole export; the last, shorter piece follows the loop.
      if (piece.size () >= (1 << 16))
        {
          out (piece);
          piece.clear ();
        }
    }
  out (piece);
  flush_out ();
  // Asked for only after the last export_record. What was left out is reported on standard error,
  // apart from the exported text, and the status stays STATUS_DONE.
  for (const std::string &words : left_out_words (e))
    report (quoted_for (STDERR_FILENO, p.shown), words);
  return STATUS_DONE;
}
