// The rules' verdicts in plain words, and the check command: whether the
// plug-in would use a history and, if not, why, with the owner, mode or kind
// of file the refusal rests on; then what in the file a user may not expect.
#include "commands.h"
#include "histories.h"
#include "sidecar.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

std::string
account (uid_t uid)
{
  std::string id = "uid " + std::to_string (uid);
  passwd *user = getpwuid (uid);
  return user != nullptr ? user->pw_name + (" (" + id + ")") : id;
}

std::string
group_name (gid_t gid)
{
  group *g = getgrgid (gid);
  return g != nullptr ? g->gr_name : "gid " + std::to_string (gid);
}

std::string
mode_words (mode_t mode)
{
  char octal[8];
  std::snprintf (octal, sizeof octal, "%04o", (unsigned) (mode & 07777));
  return std::string ("mode ") + octal;
}

// A folder or a file that a verdict is about, as it stands: itself, and
// what it leads to when it is a symbolic link.
struct object
{
  std::string name; // as the words call it
  bool seen, reached;
  struct stat link, st;
};

object
look_at (int at, const std::string &path, const std::string &name)
{
  object o{ name, false, false, {}, {} };
  o.seen = fstatat (at, path.c_str (), &o.link, AT_SYMLINK_NOFOLLOW) == 0;
  o.reached = fstatat (at, path.c_str (), &o.st, 0) == 0;
  return o;
}

std::string
link_words (const object &o)
{
  return "refused: " + o.name + " is a symbolic link that "
         + (o.seen ? account (o.link.st_uid) : "another account") + " made";
}

std::string
owner_words (const object &o, const char *but)
{
  return "refused: " + o.name + " belongs to "
         + (o.reached ? account (o.st.st_uid) : "another account") + but;
}

// What others may do to O, as VERB says, and through which permission.
std::string
shared_words (const object &o, const std::string &verb)
{
  if (!o.reached)
    return "refused: others may " + verb + " " + o.name;
  std::string whom
      = (o.st.st_mode & S_IWOTH) != 0
            ? "anyone"
            : "the group " + group_name (o.st.st_gid) + ", not yours alone,";
  return "refused: " + whom + " may " + verb + " " + o.name + " ("
         + mode_words (o.st.st_mode) + ")";
}

std::string
not_folder_words (const object &o)
{
  if (o.seen && S_ISLNK (o.link.st_mode))
    return "refused: " + o.name
           + " is a link that does not lead straight to a folder";
  return "refused: " + o.name + " is not a folder";
}

std::string
kind_of (mode_t mode)
{
  if (S_ISDIR (mode))
    return "a folder";
  if (S_ISFIFO (mode))
    return "a FIFO";
  if (S_ISCHR (mode))
    return "a character device";
  if (S_ISBLK (mode))
    return "a block device";
  if (S_ISSOCK (mode))
    return "a socket";
  if (S_ISLNK (mode))
    return "a link to a link";
  return "not a regular file";
}

// What the file is that the rules found not to be a regular file: when it is
// the user's link, what the link leads to, the link's own target being read
// so that a link to a link shows as one.
std::string
irregular_words (const place &p, const std::string &path, const object &o)
{
  std::string kind = "not a regular file";
  char target[4096];
  ssize_t length
      = o.seen && S_ISLNK (o.link.st_mode)
            ? readlinkat (p.at, path.c_str (), target, sizeof target - 1)
            : -1;
  struct stat st;
  if (o.seen && !S_ISLNK (o.link.st_mode))
    kind = kind_of (o.link.st_mode);
  else if (length > 0)
    {
      target[length] = '\0';
      std::string to
          = target[0] == '/' ? target : p.folder_name + "/" + target;
      if (fstatat (p.at, to.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0)
        kind = S_ISLNK (st.st_mode) ? "a link to a link"
                                    : "a link to " + kind_of (st.st_mode);
    }
  return "refused: " + o.name + " is " + kind + ", not a regular file";
}

std::string
many_names_words (const object &o)
{
  return "refused: " + o.name + " has "
         + (o.reached ? std::to_string (o.st.st_nlink) : "several")
         + " names (hard links); the plug-in uses a file with one only";
}

// Whether a history that is not there yet would be made at the first line
// typed; errno says why not.
bool
would_make (const place &p, history_verdict verdict, int error)
{
  return verdict == HISTORY_NO_FILE && error == ENOENT
         && faccessat (p.at, p.folder_name.c_str (), W_OK | X_OK, AT_EACCESS)
                == 0;
}

std::string
no_file_words (const place &p, int error)
{
  if (error != ENOENT)
    return p.file_name + " cannot be read: " + strerror (error);
  if (would_make (p, HISTORY_NO_FILE, error))
    return "no history yet: the plug-in makes " + p.file_name
           + " at the first line typed";
  return "no history, and the plug-in cannot make " + p.file_name + ": "
         + strerror (errno);
}

} // namespace

std::string
verdict_words (const place &p, history_verdict verdict, int error)
{
  std::string path = p.folder_name + "/" + p.file_name;
  object folder = look_at (p.at, p.folder_name, p.folder_shown);
  object file = look_at (p.at, path, p.file_name);
  switch (verdict)
    {
    case HISTORY_OPENED:
      return "used by the plug-in";
    case HISTORY_NO_FOLDER:
      return error == ENOENT ? "no folder " + folder.name
                             : folder.name + ": " + strerror (error);
    case HISTORY_FOLDER_NOT_FOLDER:
      return not_folder_words (folder);
    case HISTORY_FOLDER_LINK_OTHERS:
      return link_words (folder);
    case HISTORY_FOLDER_OTHERS:
      return owner_words (folder, ", not to you or root");
    case HISTORY_FOLDER_SHARED:
      return shared_words (folder, "add or remove names in");
    case HISTORY_NO_FILE:
      return no_file_words (p, error);
    case HISTORY_FILE_LINK_OTHERS:
      return link_words (file);
    case HISTORY_NOT_REGULAR:
      return irregular_words (p, path, file);
    case HISTORY_FILE_OTHERS:
      return owner_words (file, ", not to you");
    case HISTORY_FILE_SHARED:
      return shared_words (file, "write");
    case HISTORY_MANY_NAMES:
      return many_names_words (file);
    case HISTORY_UNLINKED:
      return p.file_name + " was removed or renamed over while it was read";
    case HISTORY_NOT_LOCKED:
      return error == EWOULDBLOCK
                 ? "another process holds its lock; waited 2 seconds"
                 : "it cannot be locked: " + std::string (strerror (error));
    }
  return "refused";
}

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

// What holds for a history on a network file system, which the plug-in
// cannot say itself; false when lines from two machines may be torn there.
bool
show_reach (const place &p)
{
  history_reach reach;
  if (history_reach_of_named (p.at, p.folder_name.c_str (),
                              p.file_name.c_str (), &reach)
          != HISTORY_OPENED
      || !reach.network)
    return true;
  std::string on = std::string (" a network file system (") + reach.kind + ")";
  std::string lock = p.folder_shown + "/" HISTORY_LOCK_NAME;
  if (reach.elsewhere)
    out (p.shown + ": " + p.file_name + " leads to a file on" + on
         + " outside " + p.folder_shown
         + ": the lock file does not cover it, so lines from two machines at "
           "once may be torn\n");
  else if (reach.locked_across)
    out (p.shown + ": " + p.folder_shown + " is on" + on + ": the lock file "
         + lock + " keeps apart the lines of shells on every machine\n");
  else
    out (p.shown + ": " + p.folder_shown + " is on" + on
         + ", but the lock file " + lock
         + " cannot be taken there now: lines from two machines at once may "
           "be torn\n");
  if (!reach.links_counted)
    out (p.shown
         + ": the link count comes from the server: a hard link made on "
           "another machine may not show, so the one-name rule cannot see "
           "it\n");
  if (!reach.owner_numbered)
    out (p.shown
         + ": the owner's number is the one the server stores: if it stores "
           "another number for you, the plug-in keeps your history in memory "
           "only\n");
  return reach.locked_across && !reach.elsewhere;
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
  std::string words = verdict_words (p, verdict, error);
  if (verdict != HISTORY_OPENED)
    {
      out (p.shown + ": " + words + "\n");
      return would_make (p, verdict, error) ? STATUS_DONE : STATUS_NONE;
    }
  size_t entries = count_entries (history.view ());
  out (p.shown + ": " + words + ", " + std::to_string (entries)
       + (entries == 1 ? " entry\n" : " entries\n"));
  bool sound = show_reach (p);
  sound &= show_oddities (p.shown, history.view ());
  bool context_sound;
  out (sidecar_words (p, meta, &context_sound));
  return sound && context_sound ? STATUS_DONE : STATUS_NONE;
}
