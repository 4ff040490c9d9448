/* What may be a user's history. The path is found from wherever a shell
   stands, so whoever controls that folder must not choose where typed lines
   go, read them, or plant lines in them: the folder and the file are used
   only when they are the user's and nobody else may change them.

   A shell makes these checks on every line it records, so they cost a few
   system calls on descriptors and nothing more; the one costly question,
   whether a group is the user's own, is asked only of a group-writable
   folder or file and remembered for it. */
#include "rules.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* The object a group answer was found for. */
struct group_answer
{
  bool known;
  dev_t dev;
  ino_t ino;
  gid_t gid;
  uid_t user;
  bool is_private;
};

/* The last answer for a folder, and for a file: single-threaded, like every
   program that links this. */
static struct group_answer folder_answer;
static struct group_answer file_answer;

/* A user private group, as Debian makes one for each account: the user's
   primary group, named as the user, with no other member. Where each user
   has one, a umask of 002 makes group-writable folders that still nobody
   else may write. */
static bool
is_private_group (gid_t gid, uid_t user)
{
  char user_buffer[4096];
  char group_buffer[16384];
  struct passwd account, *found_account;
  struct group group, *found_group;
  if (getpwuid_r (user, &account, user_buffer, sizeof user_buffer,
                  &found_account)
          != 0
      || found_account == nullptr || account.pw_gid != gid)
    return false;
  if (getgrgid_r (gid, &group, group_buffer, sizeof group_buffer, &found_group)
          != 0
      || found_group == nullptr
      || strcmp (group.gr_name, account.pw_name) != 0)
    return false;
  for (char **member = group.gr_mem; *member != nullptr; member++)
    if (strcmp (*member, account.pw_name) != 0)
      return false;
  return true;
}

static bool
private_group_of (struct group_answer *answer, dev_t dev, ino_t ino, gid_t gid)
{
  uid_t user = geteuid ();
  if (!answer->known || answer->dev != dev || answer->ino != ino
      || answer->gid != gid || answer->user != user)
    *answer = { true, dev, ino, gid, user, is_private_group (gid, user) };
  return answer->is_private;
}

/* True when someone other than the user may write an object of MODE and
   group GID. */
static bool
writable_by_others (struct group_answer *answer, mode_t mode, dev_t dev,
                    ino_t ino, gid_t gid)
{
  if ((mode & S_IWOTH) != 0)
    return true;
  return (mode & S_IWGRP) != 0 && !private_group_of (answer, dev, ino, gid);
}

/* Opens with FLAGS, relative to BASE, the target of the symbolic link that
   LINK (an O_PATH descriptor) is; -1 when it cannot be read or opened. The
   link is read through its own descriptor, so it is the link checked. */
static int
open_link_target (int base, int link, int flags)
{
  char target[PATH_MAX];
  ssize_t length = readlinkat (link, "", target, sizeof target);
  if (length <= 0 || (size_t) length >= sizeof target)
    return -1;
  target[length] = '\0';
  return openat (base, target, flags, 0600);
}

/* Opens the folder NAME under AT as an O_PATH descriptor in *FOLDER,
   through a symbolic link only when the user made it. */
static enum history_verdict
open_folder (int at, const char *name, int *folder)
{
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat (at, name, flags);
  struct stat st;
  if (fd < 0 || fstat (fd, &st) != 0)
    {
      if (fd >= 0)
        close (fd);
      return HISTORY_NO_FOLDER;
    }
  if (S_ISLNK (st.st_mode))
    {
      bool own_link = st.st_uid == geteuid ();
      int target
          = own_link ? open_link_target (at, fd, flags | O_DIRECTORY) : -1;
      bool missing = errno == ENOENT;
      close (fd);
      if (!own_link)
        return HISTORY_FOLDER_LINK_OTHERS;
      if (target < 0)
        return missing ? HISTORY_NO_FOLDER : HISTORY_FOLDER_NOT_FOLDER;
      fd = target;
      if (fstat (fd, &st) != 0)
        st.st_mode = 0;
    }
  enum history_verdict verdict = HISTORY_OPENED;
  if (!S_ISDIR (st.st_mode))
    verdict = HISTORY_FOLDER_NOT_FOLDER;
  else if (st.st_uid != geteuid () && st.st_uid != 0)
    verdict = HISTORY_FOLDER_OTHERS;
  else if (writable_by_others (&folder_answer, st.st_mode, st.st_dev,
                               st.st_ino, st.st_gid))
    verdict = HISTORY_FOLDER_SHARED;
  if (verdict == HISTORY_OPENED)
    *folder = fd;
  else
    close (fd);
  return verdict;
}

/* Why the file's open failed: a FIFO without a reader or a device without a
   driver fails with ENXIO, since nothing is opened with a wait, and a link's
   target that is a link with ELOOP. */
static enum history_verdict
failed_open (void)
{
  return errno == ENXIO || errno == ELOOP ? HISTORY_NOT_REGULAR
                                          : HISTORY_NO_FILE;
}

/* NAME in FOLDER opened through the symbolic link in its place, when the
   user made that link. A target that is itself a link is not followed. */
static enum history_verdict
open_through_own_link (int folder, const char *name, int flags, int *fd)
{
  int link = openat (folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (link < 0 || fstat (link, &st) != 0 || !S_ISLNK (st.st_mode))
    {
      if (link >= 0)
        close (link);
      return HISTORY_NO_FILE;
    }
  enum history_verdict verdict = HISTORY_FILE_LINK_OTHERS;
  if (st.st_uid == geteuid ())
    {
      *fd = open_link_target (folder, link, flags);
      verdict = *fd >= 0 ? HISTORY_OPENED : failed_open ();
    }
  close (link);
  return verdict;
}

/* The file's times are not asked for: a kernel that has been asked for them
   must stamp the next write finely, which makes every append write the
   inode, at a third of an append's own cost. */
static enum history_verdict
check_file (int fd)
{
  const unsigned needed = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID
                          | STATX_GID | STATX_INO;
  struct statx st;
  if (statx (fd, "", AT_EMPTY_PATH, needed, &st) != 0
      || (st.stx_mask & needed) != needed || !S_ISREG (st.stx_mode))
    return HISTORY_NOT_REGULAR;
  if (st.stx_uid != geteuid ())
    return HISTORY_FILE_OTHERS;
  if (st.stx_nlink != 1)
    return HISTORY_MANY_NAMES;
  if (writable_by_others (&file_answer, st.stx_mode,
                          makedev (st.stx_dev_major, st.stx_dev_minor),
                          st.stx_ino, st.stx_gid))
    return HISTORY_FILE_SHARED;
  return HISTORY_OPENED;
}

/* Nothing here can block: a FIFO opens at once and is then refused. */
static enum history_verdict
open_file (int folder, const char *name, int flags, int *fd)
{
  flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int file = openat (folder, name, flags, 0600);
  enum history_verdict verdict = HISTORY_OPENED;
  if (file < 0)
    verdict = errno == ELOOP
                  ? open_through_own_link (folder, name, flags, &file)
                  : failed_open ();
  if (verdict == HISTORY_OPENED)
    verdict = check_file (file);
  if (verdict == HISTORY_OPENED)
    *fd = file;
  else if (file >= 0)
    close (file);
  return verdict;
}

enum history_verdict
open_history_file_named (int at, const char *folder_name,
                         const char *file_name, int flags, int *fd)
{
  int folder;
  enum history_verdict verdict = open_folder (at, folder_name, &folder);
  if (verdict != HISTORY_OPENED)
    return verdict;
  verdict = open_file (folder, file_name, flags, fd);
  int saved_errno = errno;
  close (folder);
  errno = saved_errno;
  return verdict;
}

enum history_verdict
open_history_file (int at, int flags, int *fd)
{
  return open_history_file_named (at, HISTORY_FOLDER, HISTORY_NAME, flags, fd);
}
