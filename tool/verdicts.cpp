// The rules' verdicts in plain words, with the owner, mode or kind of file
// that a refusal rests on, for every command that reads or changes a
// history.
#include "verdicts.h"

#include "permissions.h"
#include "quoting.h"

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

} // namespace

std::string
group_name (gid_t gid)
{
  group *g = getgrgid (gid);
  return g != nullptr ? g->gr_name : "gid " + std::to_string (gid);
}

std::string
octal_mode (mode_t mode)
{
  char octal[8];
  std::snprintf (octal, sizeof octal, "%04o", (unsigned) (mode & 07777));
  return octal;
}

std::string
mode_words (mode_t mode)
{
  return "mode " + octal_mode (mode);
}

namespace
{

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

std::string
user_name (uid_t uid)
{
  passwd *user = getpwuid (uid);
  return user != nullptr ? user->pw_name : "uid " + std::to_string (uid);
}

// What lets another account do WANT (S_IWOTH or S_IROTH) to the folder or
// regular file at PATH under P's folder, followed through its links, as the
// rules would find it. A file is read through a descriptor of its own,
// opened anew from the one that found it a regular file, so that no device
// opens.
history_grant
grant_at (const place &p, const std::string &path, mode_t want)
{
  history_grant grant{ HISTORY_GRANT_NONE, 0, 0 };
  int found = openat (p.at, path.c_str (), O_PATH | O_CLOEXEC);
  struct stat st;
  if (found < 0 || fstat (found, &st) != 0
      || !(S_ISDIR (st.st_mode) || S_ISREG (st.st_mode)))
    {
      if (found >= 0)
        close (found);
      return grant;
    }
  bool folder = S_ISDIR (st.st_mode);
  int fd = folder ? found
                  : open (("/proc/self/fd/" + std::to_string (found)).c_str (),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0)
    {
      history_object o{ .fd = fd,
                        .path_only = folder,
                        .mode = st.st_mode,
                        .owner = st.st_uid,
                        .group = st.st_gid,
                        .dev = st.st_dev,
                        .ino = st.st_ino };
      history_group_answer group{};
      others_may (&o, geteuid (), want, &group,
                  &rules_place (p).cache->accounts, &grant);
    }
  if (fd >= 0 && fd != found)
    close (fd);
  close (found);
  return grant;
}

// An ACL entry as getfacl writes it, with the bits it holds before the
// mask: "user:bob:rwx", "group::rw-".
std::string
entry_text (const history_grant &grant)
{
  std::string bits = "---";
  for (int i = 0; i < 3; i++)
    if ((grant.perm & (4u >> i)) != 0)
      bits[i] = "rwx"[i];
  if (grant.kind == HISTORY_GRANT_ACL_OWNING)
    return "group::" + bits;
  std::string id = std::to_string (grant.id);
  if (grant.kind == HISTORY_GRANT_ACL_USER)
    {
      passwd *user = getpwuid (grant.id);
      return "user:" + (user != nullptr ? user->pw_name : id) + ":" + bits;
    }
  group *g = getgrgid (grant.id);
  return "group:" + (g != nullptr ? g->gr_name : id) + ":" + bits;
}

// Who may do what WANT stands for, as VERB says, to O through GRANT, and by
// which permission: its mode, or the ACL entry.
std::string
grant_words (const object &o, const history_grant &grant, mode_t want,
             const std::string &verb)
{
  switch (grant.kind)
    {
    case HISTORY_GRANT_ACL_USER:
      return "the ACL entry " + entry_text (grant) + " lets "
             + user_name (grant.id) + " " + verb + " " + o.name;
    case HISTORY_GRANT_ACL_GROUP:
    case HISTORY_GRANT_ACL_OWNING:
      return "the ACL entry " + entry_text (grant) + " lets the group "
             + group_name (grant.id) + " " + verb + " " + o.name;
    case HISTORY_GRANT_ACL_UNKNOWN:
      return "others may " + verb + " " + o.name + " for all the plug-in "
             + "knows: its ACL cannot be read: " + strerror ((int) grant.id);
    case HISTORY_GRANT_NONE:
    case HISTORY_GRANT_MODE:
      break;
    }
  if (!o.reached)
    return "others may " + verb + " " + o.name;
  std::string whom
      = (o.st.st_mode & want) != 0
            ? "anyone"
            : "the group " + group_name (o.st.st_gid) + ", not yours alone,";
  return whom + " may " + verb + " " + o.name + " ("
         + mode_words (o.st.st_mode) + ")";
}

// Why the rules found that others may write O, at PATH under P's folder:
// what others may do, as VERB says, and through which permission.
std::string
shared_words (const place &p, const std::string &path, const object &o,
              const std::string &verb)
{
  history_grant grant = grant_at (p, path, S_IWOTH);
  return "refused: " + grant_words (o, grant, S_IWOTH, verb);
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

// NAME is the file's name as the words call it.
std::string
no_file_words (const place &p, int error, const std::string &name)
{
  if (error != ENOENT)
    return name + " cannot be read: " + strerror (error);
  if (would_make (p, HISTORY_NO_FILE, error))
    return "no history yet: the plug-in makes " + name
           + " at the first line typed";
  return "no history, and the plug-in cannot make " + name + ": "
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
verdict_words (const place &p, history_verdict verdict, int error, int fd)
{
  std::string path = p.folder_name + "/" + p.file_name;
  object folder
      = look_at (p.at, p.folder_name, quoted_for (fd, p.folder_shown));
  object file = look_at (p.at, path, quoted_for (fd, p.file_name));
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
      return shared_words (p, p.folder_name, folder, "add or remove names in")
             + (p.input ? ", and with no sticky bit rename or remove yours"
                        : "");
    case HISTORY_NO_FILE:
      return no_file_words (p, error, file.name);
    case HISTORY_FILE_LINK_OTHERS:
      return link_words (file);
    case HISTORY_NOT_REGULAR:
      return irregular_words (p, path, file);
    case HISTORY_FILE_OTHERS:
      return owner_words (file, ", not to you");
    case HISTORY_FILE_SHARED:
      return shared_words (p, path, file, "write");
    case HISTORY_MANY_NAMES:
      return many_names_words (file);
    case HISTORY_UNLINKED:
      return file.name + " was removed or renamed over while it was read";
    case HISTORY_NOT_LOCKED:
      return error == EWOULDBLOCK
                 ? "another process holds its lock; waited 2 seconds"
                 : "it cannot be locked: " + std::string (strerror (error));
    }
  return "refused";
}

std::string
readers_words (const place &p, int fd)
{
  std::string path = p.folder_name + "/" + p.file_name;
  history_grant readers = grant_at (p, path, S_IROTH);
  if (readers.kind == HISTORY_GRANT_NONE)
    return "";
  return grant_words (look_at (p.at, path, quoted_for (fd, p.file_name)),
                      readers, S_IROTH, "read");
}
