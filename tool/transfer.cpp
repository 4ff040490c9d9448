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
  ssize_t got = -1;
  int error = errno;
  if (fd >= 0)
    {
      progress shown ("import", 0);
      size_t lines = 0;
      char chunk[1 << 16];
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
      error = errno;
      if (!standard)
        close (fd);
    }
  if (got != 0)
    report (standard ? "standard input" : quoted_for (STDERR_FILENO, name),
            strerror (error));
  return got == 0;
}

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
  return rewrite (o, [&] (std::string_view old, change &c) {
    c.bytes.reserve (old.size () + 1 + lines.size ());
    c.bytes = old;
    if (!old.empty () && old.back () != '\n')
      c.bytes += '\n';
    c.bytes += lines;
    if (o.dry_run)
      show_difference (old, c.bytes);
    // The old entries keep their context; the imported ones get none.
    carry_contexts (c, count_entries (c.bytes) - c.old->entries);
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
  if (!locate (path, p) || !read_or_report (p, history))
    return STATUS_NONE;
  // quorl keeps no times: an entry that needs one gets the time the
  // history was last written, or a second ago when that is later, since
  // fish lists no command stamped in the second it started or after.
  struct stat st;
  std::string name = p.folder_name + "/" + p.file_name;
  exporter e;
  e.f = f;
  e.stand_in_when = std::min<long long> (
      fstatat (p.at, name.c_str (), &st, 0) == 0 ? st.st_mtim.tv_sec : 0,
      time (nullptr) - 1);
  const char *cursor = history.bytes, *end = cursor + history.length;
  history_line line;
  std::string piece;
  while (next_history_line (&cursor, end, &line))
    {
      export_record (e, { { line.text, line.length }, std::nullopt }, piece);
      if (piece.size () >= (1 << 16))
        {
          out (piece);
          piece.clear ();
        }
    }
  out (piece);
  flush_out ();
  for (const std::string &words : left_out_words (e))
    report (quoted_for (STDERR_FILENO, p.shown), words);
  return STATUS_DONE;
}
