// Finding and reading histories for the commands. A history is always read
// through the rules the plug-in applies, so that a file the plug-in would
// refuse, perhaps planted by someone else, is never shown as a history.
#include "histories.h"
#include "verdicts.h"

#include "quoting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

block::~block () { free (bytes); }

void
report (const std::string &subject, const std::string &what)
{
  std::string line = "quorl-history: ";
  if (!subject.empty ())
    line += subject + ": ";
  line += what + "\n";
  std::fputs (line.c_str (), stderr);
}

namespace
{

// PATH and REST, one after the other, as a path.
std::string
joined (const std::string &path, const std::string &rest)
{
  if (path == ".")
    return rest;
  return path.ends_with ('/') ? path + rest : path + "/" + rest;
}

// PATH's folder and its last name, as dirname and basename split it.
std::pair<std::string, std::string>
split (const std::string &path)
{
  size_t slash = path.find_last_of ('/');
  if (slash == std::string::npos)
    return { ".", path };
  std::string folder = path.substr (0, slash);
  while (folder.ends_with ('/'))
    folder.pop_back ();
  return { folder.empty () ? "/" : folder, path.substr (slash + 1) };
}

// P for the file at PATH, which is not a folder: its folder and its name
// take the places of plugins and .history.
bool
locate_file (const std::string &path, place &p)
{
  auto [folder, name] = split (path);
  auto [above, folder_name] = split (folder);
  if (folder == "/" || folder_name == "." || folder_name == "..")
    {
      above = folder;
      folder_name = ".";
    }
  p.at = open (above.c_str (), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (p.at < 0)
    {
      report (quoted_for (STDERR_FILENO, above), strerror (errno));
      return false;
    }
  p.folder_name = folder_name;
  p.file_name = name;
  p.shown = path;
  p.folder_shown = folder_name == "." ? folder : folder_name;
  return true;
}

} // namespace

bool
locate (const std::string &path, place &p, bool new_file)
{
  struct stat st;
  if (stat (path.c_str (), &st) != 0 || !S_ISDIR (st.st_mode))
    {
      if (lstat (path.c_str (), &st) == 0 || (new_file && errno == ENOENT))
        return locate_file (path, p);
      report (quoted_for (STDERR_FILENO, path), strerror (errno));
      return false;
    }
  p.at = open (path.c_str (), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (p.at < 0)
    {
      report (quoted_for (STDERR_FILENO, path), strerror (errno));
      return false;
    }
  p.shown = joined (path, HISTORY_FILE);
  return true;
}

history_verdict
read_place (const place &p, block &history, int *error)
{
  const history_place where = rules_place (p);
  history_verdict verdict
      = (p.input ? read_history_input : read_history_file) (
          &where, &history.bytes, &history.length);
  *error = errno;
  return verdict;
}

bool
read_or_report (const place &p, block &history)
{
  int error;
  history_verdict verdict = read_place (p, history, &error);
  if (verdict == HISTORY_OPENED)
    return true;
  report (quoted_for (STDERR_FILENO, p.shown),
          verdict_words (p, verdict, error, STDERR_FILENO));
  return false;
}

size_t
count_entries (std::string_view bytes)
{
  if (bytes.empty ())
    return 0;
  size_t lines = (size_t) std::count (bytes.begin (), bytes.end (), '\n');
  return bytes.back () == '\n' ? lines : lines + 1;
}

size_t
count_newlines (const char *from, const char *to)
{
  // Long stretches a run at a time into one byte, a loop that compilers
  // turn into wide compares at -O2 as long as the run is a multiple of
  // their width; the short stretches between dense hits eight bytes at a
  // time. A million lines cost a few milliseconds either way.
  const ptrdiff_t run = 240;
  size_t count = 0;
  for (; to - from >= run; from += run)
    {
      unsigned char in_run = 0;
      for (ptrdiff_t i = 0; i < run; i++)
        in_run += from[i] == '\n';
      count += in_run;
    }
  const uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
  for (; to - from >= 8; from += 8)
    {
      uint64_t word;
      std::memcpy (&word, from, 8);
      word ^= ones * '\n';
      // A 1 in each byte that is zero, and in no other, summed by the
      // multiplication into the top byte.
      uint64_t zero = (~(((word & low7) + low7) | word) & ~low7) >> 7;
      count += (size_t) ((zero * ones) >> 56);
    }
  for (; from < to; from++)
    count += *from == '\n';
  return count;
}

size_t
utf8_sequence (const unsigned char *text, size_t left)
{
  unsigned char c = text[0];
  if (c < 0x80)
    return 1;
  size_t more;
  unsigned low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf)
    more = 1;
  else if (c >= 0xe0 && c <= 0xef)
    {
      more = 2;
      low = c == 0xe0 ? 0xa0 : low;
      high = c == 0xed ? 0x9f : high;
    }
  else if (c >= 0xf0 && c <= 0xf4)
    {
      more = 3;
      low = c == 0xf0 ? 0x90 : low;
      high = c == 0xf4 ? 0x8f : high;
    }
  else
    return 0;
  if (more >= left || text[1] < low || text[1] > high)
    return 0;
  for (size_t k = 2; k <= more; k++)
    if ((text[k] & 0xc0) != 0x80)
      return 0;
  return more + 1;
}

bool
parse_count (const std::string &text, size_t &count)
{
  const char *end = text.data () + text.size ();
  auto [stop, error] = std::from_chars (text.data (), end, count);
  return !text.empty () && text[0] != '-' && error == std::errc ()
         && stop == end;
}

namespace
{

// Reads the history in the folder FD, at PATH; false when descriptors ran
// short for it, and nothing is kept.
using visitor = std::function<bool (int fd, const std::string &path)>;

const int folder_flags
    = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool
is_folder (int at, const dirent *entry)
{
  if (entry->d_type != DT_UNKNOWN)
    return entry->d_type == DT_DIR;
  struct stat st;
  return fstatat (at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
         && S_ISDIR (st.st_mode);
}

bool
out_of_descriptors (int error)
{
  return error == EMFILE || error == ENFILE;
}

// A folder on the walk's way down from its root: what it is, and the
// folders in it still to walk. When descriptors run short its own is
// closed, and opened again when it is needed, by the same names from the
// nearest folder above that is open, as long as each is the folder it was.
struct level
{
  int fd;
  DIR *listing; // the stream that read its names, which holds FD; null once
                // it is opened again
  dev_t dev;
  ino_t ino;
  std::string name;   // in the folder above
  size_t path_length; // of the walk's path at this folder
  std::vector<std::string> below;
  size_t next = 0;
};

// A walk: the folders from its root down to the one it is in, and how many
// of those below the root may hold a descriptor at once. A deep tree has
// more folders than a process may have descriptors.
struct walk_state
{
  const visitor &visit;
  std::string path;
  std::vector<level> levels;
  size_t open = 0; // folders below the root that hold a descriptor
  size_t budget;
  size_t missed = 0; // folders not entered or not read, each reported
};

// What reading one history takes, with room to spare: the folder, the
// file, a lock file, a link's target, and a folder listed or opened again.
constexpr size_t reserve = 16;

size_t
budget_from (int first)
{
  struct rlimit limit;
  if (getrlimit (RLIMIT_NOFILE, &limit) != 0
      || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  size_t most = (size_t) limit.rlim_cur;
  return most > (size_t) first + reserve ? most - (size_t) first - reserve : 0;
}

void
close_level (level &l)
{
  if (l.listing != nullptr)
    closedir (l.listing);
  else if (l.fd >= 0)
    close (l.fd);
  l.fd = -1;
  l.listing = nullptr;
}

// Closes the descriptors of the folders nearest the root, but the root's
// and KEEP's, until MOST hold one.
void
close_levels (walk_state &w, size_t most, size_t keep)
{
  for (size_t i = 1; i < w.levels.size () && w.open > most; i++)
    if (i != keep && w.levels[i].fd >= 0)
      {
        close_level (w.levels[i]);
        w.open--;
      }
}

void
missed (walk_state &w, const std::string &what)
{
  report (quoted_for (STDERR_FILENO, w.path), what);
  w.missed++;
}

// NAME in the folder AT opened as a folder, with every descriptor but the
// root's and KEEP's given back first when there are none left.
int
open_below (walk_state &w, int at, const std::string &name, size_t keep)
{
  int fd = openat (at, name.c_str (), folder_flags);
  if (fd < 0 && out_of_descriptors (errno))
    {
      close_levels (w, 0, keep);
      fd = openat (at, name.c_str (), folder_flags);
    }
  return fd;
}

// Gives the folder at K its descriptor again. False, reported, when a
// folder on the way is not the one the walk entered.
bool
reopen (walk_state &w, size_t k)
{
  size_t from = k;
  while (w.levels[from].fd < 0)
    from--;
  int at = w.levels[from].fd;
  for (size_t i = from + 1; i <= k; i++)
    {
      int fd = open_below (w, at, w.levels[i].name, from);
      struct stat st;
      bool same = fd >= 0 && fstat (fd, &st) == 0
                  && st.st_dev == w.levels[i].dev
                  && st.st_ino == w.levels[i].ino;
      int error = fd < 0 ? errno : 0;
      if (at != w.levels[from].fd)
        close (at);
      if (!same)
        {
          if (fd >= 0)
            close (fd);
          missed (w, error != 0 ? std::string ("not walked whole: ")
                                      + strerror (error)
                                : "not walked whole: it was moved or "
                                  "replaced while it was walked");
          return false;
        }
      at = fd;
    }
  w.levels[k].fd = at;
  w.open++;
  return true;
}

// The names of the folders in FD, into BELOW, read by *LISTING, which then
// holds FD; whether FD holds plugins.
bool
list_folder (walk_state &w, int fd, std::vector<std::string> &below,
             bool &holds, DIR **listing)
{
  DIR *folder = fdopendir (fd);
  *listing = folder;
  if (folder == nullptr)
    {
      missed (w, std::string ("not read: ") + strerror (errno));
      return false;
    }
  holds = false;
  errno = 0;
  while (const dirent *entry = readdir (folder))
    {
      const char *name = entry->d_name;
      if (strcmp (name, ".") == 0 || strcmp (name, "..") == 0)
        continue;
      if (strcmp (name, HISTORY_FOLDER) == 0)
        holds = true;
      else if (is_folder (fd, entry))
        below.emplace_back (name);
      errno = 0;
    }
  if (errno != 0)
    missed (w, std::string ("not read whole: ") + strerror (errno));
  return true;
}

// Walks into the folder FD, named NAME in the one above, at the walk's
// path: its history read when it holds plugins, and its folders listed to
// walk next. Its names are read before any is entered.
void
enter (walk_state &w, int fd, const std::string &name)
{
  struct stat st;
  std::vector<std::string> below;
  bool holds = false;
  DIR *listing = nullptr;
  if (fstat (fd, &st) != 0 || !list_folder (w, fd, below, holds, &listing))
    {
      close (fd);
      return;
    }
  bool root = w.levels.empty ();
  w.levels.push_back ({ fd, listing, st.st_dev, st.st_ino, name,
                        w.path.size (), std::move (below) });
  size_t here = w.levels.size () - 1;
  if (!root)
    {
      w.open++;
      close_levels (w, w.budget, here);
    }
  if (holds && !w.visit (fd, w.path))
    {
      close_levels (w, 0, here);
      if (!w.visit (fd, w.path))
        missed (w,
                std::string (HISTORY_FILE " not read: ") + strerror (EMFILE));
    }
}

// Leaves the deepest folder of the walk for the one above.
void
leave (walk_state &w)
{
  level &done = w.levels.back ();
  if (done.fd >= 0)
    {
      close_level (done);
      w.open -= w.levels.size () > 1;
    }
  w.levels.pop_back ();
  if (!w.levels.empty ())
    w.path.resize (w.levels.back ().path_length);
}

// Walks the tree under the folder FD, at PATH, calling W's visitor for each
// folder that holds plugins; what it could not enter or read it reports.
void
walk (walk_state &w, int fd)
{
  enter (w, fd, "");
  while (!w.levels.empty ())
    {
      size_t here = w.levels.size () - 1;
      level &at = w.levels[here];
      if (at.next == at.below.size ())
        {
          leave (w);
          continue;
        }
      std::string name = at.below[at.next++];
      if (at.fd < 0 && !reopen (w, here))
        {
          w.levels[here].next = w.levels[here].below.size ();
          continue;
        }
      int sub = open_below (w, w.levels[here].fd, name, here);
      int error = errno;
      if (!w.path.ends_with ('/'))
        w.path += '/';
      w.path += name;
      // A folder gone, or no longer a folder, since it was listed is no
      // longer there to walk.
      if (sub >= 0)
        enter (w, sub, name);
      else if (error != ENOENT && error != ENOTDIR && error != ELOOP)
        missed (w, std::string ("not entered: ") + strerror (error));
      if (w.levels.size () == here + 1)
        w.path.resize (w.levels[here].path_length);
    }
}

// The history in the folder AT, found at HOME, read into F; false when
// descriptors ran short for it.
bool
read_found (int at, const std::string &home, found_history &f)
{
  place p;
  p.at = fcntl (at, F_DUPFD_CLOEXEC, 0);
  if (p.at < 0)
    return false;
  p.shown = joined (home, HISTORY_FILE);
  p.folder_shown = HISTORY_FOLDER;
  f.home = home;
  int error;
  f.verdict = read_place (p, f.history, &error);
  if (f.verdict != HISTORY_OPENED && out_of_descriptors (error))
    return false;
  struct stat st;
  if (f.verdict != HISTORY_OPENED)
    f.words = verdict_words (p, f.verdict, error, STDOUT_FILENO);
  else if (fstatat (at, HISTORY_FILE, &st, 0) == 0)
    f.written = st.st_mtim;
  return true;
}

} // namespace

bool
find_histories (const std::string &root, std::deque<found_history> &keep,
                found_list &histories, size_t &missed)
{
  int fd = open (root.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    {
      report (quoted_for (STDERR_FILENO, root), strerror (errno));
      return false;
    }
  visitor visit = [&] (int at, const std::string &home) {
    found_history &f = keep.emplace_back ();
    if (!read_found (at, home, f))
      {
        keep.pop_back ();
        return false;
      }
    histories.push_back (f);
    return true;
  };
  walk_state w{ visit, root, {}, 0, budget_from (fd) };
  while (w.path.size () > 1 && w.path.ends_with ('/'))
    w.path.pop_back ();
  walk (w, fd);
  missed = w.missed;
  return true;
}

bool
walk_root (const std::string &given, std::string &root)
{
  const char *home = std::getenv ("HOME");
  root = !given.empty () ? given : home != nullptr ? home : "";
  if (root.empty ())
    report ("", "HOME is not set: give --root ROOT");
  return !root.empty ();
}

namespace
{

struct
{
  char bytes[1 << 16];
  size_t used;
} gathered;

} // namespace

void
out (std::string_view bytes)
{
  if (bytes.size () > sizeof gathered.bytes - gathered.used)
    {
      flush_out ();
      if (bytes.size () > sizeof gathered.bytes)
        {
          std::fwrite (bytes.data (), 1, bytes.size (), stdout);
          return;
        }
    }
  std::memcpy (gathered.bytes + gathered.used, bytes.data (), bytes.size ());
  gathered.used += bytes.size ();
}

void
out_number (size_t number)
{
  char digits[24];
  auto end = std::to_chars (digits, digits + sizeof digits, number).ptr;
  out ({ digits, (size_t) (end - digits) });
}

void
out_entry (size_t number, std::string_view text, std::string_view end)
{
  const size_t label = 24;
  size_t needed = label + text.size () + end.size ();
  if (needed > sizeof gathered.bytes - gathered.used)
    flush_out ();
  if (needed > sizeof gathered.bytes)
    {
      out_number (number);
      out ("]\t");
      out (text);
      out (end);
      return;
    }
  char *at = gathered.bytes + gathered.used;
  at = std::to_chars (at, at + label, number).ptr;
  *at++ = ']';
  *at++ = '\t';
  std::memcpy (at, text.data (), text.size ());
  at += text.size ();
  std::memcpy (at, end.data (), end.size ());
  gathered.used = (size_t) (at + end.size () - gathered.bytes);
}

bool
flush_out ()
{
  std::fwrite (gathered.bytes, 1, gathered.used, stdout);
  gathered.used = 0;
  return std::fflush (stdout) == 0 && !std::ferror (stdout);
}
