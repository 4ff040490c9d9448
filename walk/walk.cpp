// The walk that finds histories: every folder under a root that holds an
// entry named plugins, for quorl-history's --all and the picker's machine
// scope alike. It neither descends into plugins nor follows a symbolic
// link, and a tree deeper than the descriptors a process may have is
// walked whole all the same.
#include "walk.h"

#include "rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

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
  const walk_calls &calls;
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
  if (w.calls.missed)
    w.calls.missed (w.path, what);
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
  if (holds && !w.calls.visit (fd, w.path))
    {
      close_levels (w, 0, here);
      if (!w.calls.visit (fd, w.path))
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
      if (w.calls.stop && w.calls.stop ())
        {
          while (!w.levels.empty ())
            leave (w);
          break;
        }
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

} // namespace

size_t
walk_histories (int fd, const std::string &root, const walk_calls &calls)
{
  walk_state w{ calls, root, {}, 0, budget_from (fd) };
  while (w.path.size () > 1 && w.path.ends_with ('/'))
    w.path.pop_back ();
  walk (w, fd);
  return w.missed;
}
