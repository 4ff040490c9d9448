// The check command: whether the plug-in would use a history and, if not,
// why, in the verdict's words; then what in the file a user may not expect,
// and what holds for it on a network file system.
#include "commands.h"
#include "histories.h"
#include "quoting.h"
#include "secret_lines.h"
#include "sidecar.h"
#include "sync.h"
#include "verdicts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

// True when the LENGTH bytes at TEXT are UTF-8 as RFC 3629 has it: no
// overlong form, no surrogate, nothing past U+10FFFF. Runs of ASCII are
// passed over eight bytes at a time.
bool
is_utf8 (const unsigned char *text, size_t length)
{
  size_t i = 0;
  while (i < length)
    {
      uint64_t eight;
      if (i + 8 <= length
          && (std::memcpy (&eight, text + i, 8),
              (eight & 0x8080808080808080ULL) == 0))
        {
          i += 8;
          continue;
        }
      size_t sequence = utf8_sequence (text + i, length - i);
      if (sequence == 0)
        return false;
      i += sequence;
    }
  return true;
}

// Something in a history that a user may not expect, and where.
struct oddity
{
  const char *what;
  size_t count = 0;
  size_t first = 0; // its first line, from 1
};

void
note (oddity &o, size_t line)
{
  if (o.count++ == 0)
    o.first = line;
}

// Longer than a terminal line of any width, and than a page, which the
// plug-in writes in one piece.
constexpr size_t long_line = 4096;

enum
{
  ODD_NUL,
  ODD_CARRIAGE_RETURN,
  ODD_UTF8,
  ODD_LONG,
  ODD_NO_NEWLINE,
  ODDITIES
};

void
find_oddities (std::string_view bytes, oddity (&found)[ODDITIES])
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  size_t number = 0;
  while (next_history_line (&cursor, end, &line))
    {
      number++;
      if (history_entry_length (&line) != line.length)
        note (found[ODD_NUL], number);
      if (line.length > 0 && line.text[line.length - 1] == '\r')
        note (found[ODD_CARRIAGE_RETURN], number);
      if (!is_utf8 ((const unsigned char *) line.text, line.length))
        note (found[ODD_UTF8], number);
      if (line.length > long_line)
        note (found[ODD_LONG], number);
    }
  if (!bytes.empty () && bytes.back () != '\n')
    note (found[ODD_NO_NEWLINE], number);
}

std::string
lines_words (const oddity &o)
{
  std::string first = "line " + std::to_string (o.first);
  return o.count == 1
             ? first
             : std::to_string (o.count) + " lines, the first " + first;
}

// Prints what is odd in BYTES, one line a kind; false when something is.
bool
show_oddities (const std::string &shown, std::string_view bytes)
{
  oddity found[ODDITIES] = {
    { "a NUL byte, where the entry ends" },
    { "a carriage return before the newline, which the entry keeps" },
    { "invalid UTF-8" },
    { "longer than 4096 bytes" },
    { "no newline at the end" },
  };
  find_oddities (bytes, found);
  bool odd = false;
  for (const oddity &o : found)
    if (o.count > 0)
      {
        out (shown + ": " + o.what + ": " + lines_words (o) + "\n");
        odd = true;
      }
  return !odd;
}

// What the history's own permissions let other accounts do that the
// plug-in allows but a user may not want, one line a finding: for now, who
// else may read it, by its mode or an ACL entry, and the chmod that keeps it
// the user's alone, which also masks every ACL entry. A clone from git, or
// a copy made with the usual umask, leaves a file that anyone may read.
// False when there is one.
bool
show_permissions (const place &p, const std::string &shown)
{
  std::string readers = readers_words (p, STDOUT_FILENO);
  if (readers.empty ())
    return true;
  out (shown + ": readable by other accounts: " + readers + ": chmod 600 "
       + shown + " keeps it yours alone\n");
  return false;
}

// What holds for a history on a network file system, which the plug-in
// cannot say itself; false when lines from two machines may be torn there.
bool
show_reach (const place &p)
{
  history_reach reach;
  const history_place where = rules_place (p);
  if (history_reach_of (&where, &reach) != HISTORY_OPENED || !reach.network)
    return true;
  std::string on = std::string (" a network file system (") + reach.kind + ")";
  std::string shown = quoted_for (STDOUT_FILENO, p.shown);
  std::string folder = quoted_for (STDOUT_FILENO, p.folder_shown);
  std::string lock
      = quoted_for (STDOUT_FILENO, p.folder_shown + "/" HISTORY_LOCK_NAME);
  if (reach.elsewhere)
    out (shown + ": " + quoted_for (STDOUT_FILENO, p.file_name)
         + " leads to a file on" + on + " outside " + folder
         + ": the lock file does not cover it, so lines from two machines at "
           "once may be torn\n");
  else if (reach.locked_across)
    out (shown + ": " + folder + " is on" + on + ": the lock file " + lock
         + " keeps apart the lines of shells on every machine\n");
  else
    out (shown + ": " + folder + " is on" + on + ", but the lock file " + lock
         + " cannot be taken there now: lines from two machines at once may "
           "be torn\n");
  if (!reach.links_counted)
    out (shown
         + ": the link count comes from the server: a hard link made on "
           "another machine may not show, so the one-name rule cannot see "
           "it\n");
  if (!reach.owner_numbered)
    out (shown
         + ": the owner's number is the one the server stores: if it stores "
           "another number for you, the plug-in keeps your history in memory "
           "only\n");
  return reach.locked_across && !reach.elsewhere;
}

// Why the plug-in, which reads the history, cannot append to it, and what
// makes it: "" when it can. NAME and SHOWN are the file's name and path as
// the words call them.
std::string
unwritable_words (const place &p, const std::string &name,
                  const std::string &shown)
{
  std::string path = p.folder_name + "/" + p.file_name;
  if (faccessat (p.at, path.c_str (), W_OK, AT_EACCESS) == 0)
    return "";
  const char *kept = ", so what you type is kept in memory only";
  struct stat st;
  if (errno == EROFS)
    return name + " is on a read-only file system" + kept;
  if (errno == EACCES && fstatat (p.at, path.c_str (), &st, 0) == 0)
    return "you may not write " + name + " (" + mode_words (st.st_mode) + ")"
           + kept + ": chmod u+w " + shown;
  return name + " cannot be written: " + strerror (errno) + kept;
}

// Says how many entries of BYTES hold likely secrets; false when some do,
// or the rules cannot be run on one.
bool
show_secrets (const std::string &shown, std::string_view bytes)
{
  read_user_secret_rules ();
  size_t holding = 0;
  bool sound = for_each_secret_line (bytes, "check",
                                     [&] (const secret_line &) { holding++; });
  if (holding > 0)
    out (shown + ": " + std::to_string (holding)
         + (holding == 1 ? " entry holds" : " entries hold")
         + " likely secrets: quorl-history secrets lists them, redact "
           "--secrets takes them out\n");
  return sound && holding == 0;
}

} // namespace

int
run_check (const arguments &args)
{
  if (args.operands.size () > 1)
    return usage_error ("check", "one PATH at most");
  place p;
  if (!locate (args.operands.empty () ? "." : args.operands[0], p))
    return STATUS_NONE;
  block history;
  sidecar meta;
  int error;
  history_verdict verdict = read_place_with_sidecar (p, history, meta, &error);
  std::string words = verdict_words (p, verdict, error, STDOUT_FILENO);
  std::string shown = quoted_for (STDOUT_FILENO, p.shown);
  if (verdict != HISTORY_OPENED)
    {
      out (shown + ": " + words + "\n");
      return would_make (p, verdict, error) ? STATUS_DONE : STATUS_NONE;
    }
  size_t entries = count_entries (history.view ());
  std::string name = quoted_for (STDOUT_FILENO, p.file_name);
  std::string unwritable = unwritable_words (p, name, shown);
  std::string counted
      = std::to_string (entries) + (entries == 1 ? " entry" : " entries");
  if (unwritable.empty ())
    out (shown + ": " + words + ", " + counted + "\n");
  else
    out (shown + ": read by the plug-in but never written, " + counted + ": "
         + unwritable + "\n");
  bool private_to_you = show_permissions (p, shown);
  bool sound = show_reach (p) && unwritable.empty () && private_to_you;
  sound &= show_oddities (shown, history.view ());
  sound &= show_secrets (shown, history.view ());
  bool context_sound;
  out (sidecar_words (p, meta, &context_sound));
  out (sync_words (args.operands.empty () ? "." : args.operands[0], shown));
  return sound && context_sound ? STATUS_DONE : STATUS_NONE;
}
