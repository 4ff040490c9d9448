// The rules' verdicts in plain words, with the owner, mode or kind of file
// that a refusal rests on, for every command that reads or changes a
// history.
#include "verdicts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool
would_make (const place &p, history_verdict verdict, int error)
{
  return verdict == HISTORY_NO_FILE && error == ENOENT
         && faccessat (p.at, p.folder_name.c_str (), W_OK | X_OK, AT_EACCESS)
                == 0;
}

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
