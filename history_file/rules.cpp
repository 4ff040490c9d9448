/* What may be a user's history. The path is found from wherever a shell
   stands, so whoever controls that folder must not choose where typed lines
   go, read them, or plant lines in them: the folder and the file are used
   only when they are the user's and nobody else may change them.

   A shell makes these checks on every line it records, so they cost a few
   system calls on descriptors and nothing more. The one costly question,
   whether a group is the user's own, is asked only of a group-writable
   folder or file and remembered for it; only such a one has its ACL read,
   at one system call when it has none. The kind of file system a folder is
   on is remembered too: a network one, which other machines write too,
   needs the lock file beside the history, and a local one nothing more
   than flock. What is remembered is the caller's, in the request's cache:
   nothing here keeps state of its own. */
#include "rules.h"

#include "lock.h"
#include "permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

/* True when someone other than the user, and other than the owner, may
   write O, by its mode or its ACL. */
static bool
writable_by_others (const struct history_object *o, uid_t user,
                    struct history_group_answer *group,
                    struct history_cache *cache)
{
  struct history_grant grant;
  return others_may (o, user, S_IWOTH, group, &cache->accounts, &grant);
}

/* The file systems that machines share, by the number statfs gives. FUSE
   is among them: its daemon may keep the file anywhere, and sshfs, the
   common one, keeps it on another machine. */
static const struct
{
  unsigned long magic;
  const char *kind;
} network_kinds[] = {
  { NFS_SUPER_MAGIC, "NFS" },   { SMB_SUPER_MAGIC, "SMB" },
  { CIFS_SUPER_MAGIC, "SMB" },  { SMB2_SUPER_MAGIC, "SMB" },
  { FUSE_SUPER_MAGIC, "FUSE" }, { V9FS_MAGIC, "9p" },
  { CEPH_SUPER_MAGIC, "Ceph" }, { AFS_SUPER_MAGIC, "AFS" },
  { AFS_FS_MAGIC, "AFS" },      { CODA_SUPER_MAGIC, "Coda" },
  { NCP_SUPER_MAGIC, "NCP" },   { OCFS2_SUPER_MAGIC, "OCFS2" },
  { 0x01161970, "GFS2" },       { 0x0bd00bd0, "Lustre" },
  { 0x47504653, "GPFS" },
};

/* The network kind of file system of MAGIC, or null for a local one. */
static const char *
network_kind (unsigned long magic)
{
  for (const auto &known : network_kinds)
    if (known.magic == magic)
      return known.kind;
  return nullptr;
}

/* The network kind of the file system that FD, found as DEV and INO, is on,
   or null for a local one; asked again only for another object, so that a
   shell recording line after line in one folder asks once. One that cannot
   be asked counts as local, as every file system did before. */
static const char *
network_kind_of (struct history_kind_answer *answer, int fd, dev_t dev,
                 ino_t ino)
{
  if (!answer->known || answer->dev != dev || answer->ino != ino)
    {
      struct statfs st;
      const char *kind = fstatfs (fd, &st) == 0
                             ? network_kind ((unsigned long) st.f_type)
                             : nullptr;
      *answer = { true, dev, ino, kind };
    }
  return answer->network;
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

/* Where a checked folder is. */
struct folder_place
{
  dev_t dev;
  ino_t ino;
  const char *network; /* the kind of network file system, or null */
};

/* Whether the sticky bit of the folder ST keeps the names of USER's files
   in it from others who may add names there: it leaves renaming or
   removing a name to the name's owner, the folder's owner and root, as the
   kernel has it, and the folder is USER's or root's. */
static bool
sticky_keeps_names (const struct stat *st, uid_t user)
{
  return (st->st_mode & S_ISVTX) != 0
         && (st->st_uid == user || st->st_uid == 0);
}

/* Opens the folder of WHERE as an O_PATH descriptor in *FOLDER, through a
   symbolic link only when USER made it, and says in *PLACE where it is.
   For a file read once (READ_ONCE), a folder that others may add names to
   is good enough when its sticky bit keeps them from the user's names. */
static enum history_verdict
open_folder (const struct history_place *where, uid_t user, bool read_once,
             int *folder, struct folder_place *place)
{
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int at = where->at;
  const char *name
      = where->folder_name != nullptr ? where->folder_name : HISTORY_FOLDER;
  /* A folder whose group may write has its ACL read, which an O_PATH
     descriptor cannot give, so a shell recording line after line in such a
     folder opens it for reading at once; every check below still holds for
     what was opened. A link, or a folder the user cannot read, falls back
     to the O_PATH open. */
  int fd = where->cache->folder_readable ? openat (
               at, name,
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                         : -1;
  bool path_only = fd < 0;
  if (path_only)
    fd = openat (at, name, flags);
  struct stat st;
  if (fd < 0 || fstat (fd, &st) != 0)
    {
      if (fd >= 0)
        close (fd);
      return HISTORY_NO_FOLDER;
    }
  if (S_ISLNK (st.st_mode))
    {
      bool own_link = st.st_uid == user;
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
  where->cache->folder_readable = (st.st_mode & S_IWGRP) != 0;
  enum history_verdict verdict = HISTORY_OPENED;
  const struct history_object folder_object = { .fd = fd,
                                                .path_only = path_only,
                                                .mode = st.st_mode,
                                                .owner = st.st_uid,
                                                .group = st.st_gid,
                                                .dev = st.st_dev,
                                                .ino = st.st_ino };
  if (!S_ISDIR (st.st_mode))
    verdict = HISTORY_FOLDER_NOT_FOLDER;
  else if (st.st_uid != user && st.st_uid != 0)
    verdict = HISTORY_FOLDER_OTHERS;
  else if (writable_by_others (&folder_object, user,
                               &where->cache->folder_group, where->cache)
           && !(read_once && sticky_keeps_names (&st, user)))
    verdict = HISTORY_FOLDER_SHARED;
  if (verdict == HISTORY_OPENED)
    {
      *folder = fd;
      *place = { st.st_dev, st.st_ino,
                 network_kind_of (&where->cache->folder_kind, fd, st.st_dev,
                                  st.st_ino) };
    }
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

/* NAME in FOLDER opened through the symbolic link in its place,
   when the user made that link. A target that is itself a link is not
   followed. */
static enum history_verdict
open_through_own_link (int folder, const char *name, uid_t user, int flags,
                       int *fd)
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
  if (st.st_uid == user)
    {
      *fd = open_link_target (folder, link, flags);
      verdict = *fd >= 0 ? HISTORY_OPENED : failed_open ();
    }
  close (link);
  return verdict;
}

/* The file's times are not asked for: a kernel that has been asked for them
   must stamp the next write finely, which makes every append write the
   inode, at a third of an append's own cost. *ST is what was seen. */
static enum history_verdict
check_file (int fd, uid_t user, struct history_cache *cache, struct statx *st)
{
  const unsigned needed = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID
                          | STATX_GID | STATX_INO;
  if (statx (fd, "", AT_EMPTY_PATH, needed, st) != 0
      || (st->stx_mask & needed) != needed || !S_ISREG (st->stx_mode))
    return HISTORY_NOT_REGULAR;
  if (st->stx_uid != user)
    return HISTORY_FILE_OTHERS;
  if (st->stx_nlink != 1)
    return st->stx_nlink == 0 ? HISTORY_UNLINKED : HISTORY_MANY_NAMES;
  const struct history_object file
      = { .fd = fd,
          .path_only = false,
          .mode = st->stx_mode,
          .owner = st->stx_uid,
          .group = st->stx_gid,
          .dev = makedev (st->stx_dev_major, st->stx_dev_minor),
          .ino = st->stx_ino };
  if (writable_by_others (&file, user, &cache->file_group, cache))
    return HISTORY_FILE_SHARED;
  return HISTORY_OPENED;
}

/* A history file opened and checked. */
struct opened_file
{
  int fd;
  bool flocked; /* flock's lock is held */
  dev_t dev;
  ino_t ino;
  bool linked; /* through the user's link */
};

/* Takes flock's LOCK on FILE->fd, unless LOCK is 0, and checks the file.
   The lock is tried once first: when nobody holds it, the one check that
   follows sees the file as it is under the lock, so a file that a rewrite
   renamed over in the meantime shows no name left. When someone holds it,
   the file is checked before the wait as well, so that a planted file whose
   lock is kept is refused at once rather than after the wait. */
static enum history_verdict
lock_and_check (struct opened_file *file, uid_t user, int lock,
                struct history_cache *cache)
{
  struct statx st;
  file->flocked = lock != 0 && flock (file->fd, lock | LOCK_NB) == 0;
  if (lock != 0 && !file->flocked)
    {
      enum history_verdict verdict = check_file (file->fd, user, cache, &st);
      if (verdict != HISTORY_OPENED)
        return verdict;
      file->flocked = lock_history (file->fd, lock);
    }
  enum history_verdict verdict = check_file (file->fd, user, cache, &st);
  file->dev = makedev (st.stx_dev_major, st.stx_dev_minor);
  file->ino = st.stx_ino;
  return verdict;
}

/* Whether a file renamed over is opened again: rewrites that follow one
   another closely rename it again before a waiting shell sees the first
   one, so the name is opened anew for as long as the lock's own wait, two
   seconds, which bounds every try. The clock is read only here, never on
   an append that meets no rename. */
static bool
may_open_again (struct timespec *start, int tries)
{
  const long long retry_ns = 2000000000LL;
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  if (tries == 1)
    *start = now;
  return (now.tv_sec - start->tv_sec) * 1000000000LL
             + (now.tv_nsec - start->tv_nsec)
         < retry_ns;
}

/* Opens the file of REQUEST in FOLDER. Nothing here can block but the
   bounded wait for the lock: a FIFO opens at once and is then refused. A
   file renamed over while its lock was awaited is opened again by its
   name. */
static enum history_verdict
open_file (int folder, const struct history_request *request, uid_t user,
           struct opened_file *opened)
{
  const struct history_place *where = &request->place;
  const char *name
      = where->file_name != nullptr ? where->file_name : HISTORY_NAME;
  int flags = request->flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  enum history_verdict verdict;
  struct timespec start = { 0, 0 };
  int tries = 0;
  do
    {
      struct opened_file file
          = { openat (folder, name, flags, 0600), false, 0, 0, false };
      verdict = HISTORY_OPENED;
      if (file.fd < 0)
        {
          file.linked = errno == ELOOP;
          verdict = file.linked ? open_through_own_link (folder, name, user,
                                                         flags, &file.fd)
                                : failed_open ();
        }
      if (verdict == HISTORY_OPENED)
        verdict = lock_and_check (&file, user, request->lock, where->cache);
      if (verdict == HISTORY_OPENED)
        *opened = file;
      else if (file.fd >= 0)
        close (file.fd);
    }
  while (verdict == HISTORY_UNLINKED && may_open_again (&start, ++tries));
  return verdict;
}

/* The kind of network file system FILE is on, or null: its folder's, unless
   it is a link's target elsewhere. */
static const char *
file_network_kind (const struct folder_place *place,
                   const struct opened_file *file, struct history_cache *cache)
{
  return file->dev == place->dev
             ? place->network
             : network_kind_of (&cache->file_kind, file->fd, file->dev,
                                file->ino);
}

/* Whether no other writer can be within FILE, on any machine. On a network
   file system flock may keep out this machine's shells only, and the lock
   file speaks for the folder it is in, not for a link's target elsewhere;
   flock is still asked for there, since a shell of this machine that went
   on without the lock file holds it. */
static bool
locked_across (const struct folder_place *place,
               const struct opened_file *file, bool lock_file,
               struct history_cache *cache)
{
  if (file_network_kind (place, file, cache) == nullptr)
    return file->flocked;
  return lock_file && file->flocked && file->dev == place->dev;
}

/* hold_history_file, and in *REACH, when it is not null, what holds
   there; READ_ONCE is open_folder's. */
static enum history_verdict
hold (const struct history_request *request, struct history_hold *held,
      struct history_reach *reach, bool read_once)
{
  uid_t user = geteuid ();
  struct history_cache *cache = request->place.cache;
  int folder;
  struct folder_place place;
  enum history_verdict verdict
      = open_folder (&request->place, user, read_once, &folder, &place);
  if (verdict != HISTORY_OPENED)
    return verdict;
  int lock_file = request->lock != 0 && place.network != nullptr
                      ? take_lock_file (folder, request->lock)
                      : -1;
  struct opened_file file;
  verdict = open_file (folder, request, user, &file);
  int saved_errno = errno;
  if (verdict == HISTORY_OPENED)
    {
      const char *network = file_network_kind (&place, &file, cache);
      *held = { file.fd,
                lock_file,
                -1,
                locked_across (&place, &file, lock_file >= 0, cache),
                network != nullptr,
                { place.dev, place.ino, file.dev, file.ino },
                file.linked };
      if (reach != nullptr)
        *reach = { network != nullptr,
                   network != nullptr ? network : "local",
                   network != nullptr && file.dev != place.dev,
                   held->across,
                   network == nullptr || strcmp (network, "NFS") == 0,
                   network == nullptr };
    }
  if (verdict != HISTORY_OPENED && lock_file >= 0)
    drop_lock_file (lock_file);
  if (verdict == HISTORY_OPENED && request->to_rewrite && !held->across)
    {
      release_history_file (held);
      saved_errno = EWOULDBLOCK;
      verdict = HISTORY_NOT_LOCKED;
    }
  if (verdict == HISTORY_OPENED && request->to_rewrite)
    held->checked = folder;
  else
    close (folder);
  errno = saved_errno;
  return verdict;
}

enum history_verdict
hold_history_file (const struct history_request *request,
                   struct history_hold *held)
{
  return hold (request, held, nullptr, false);
}

enum history_verdict
hold_history_input (const struct history_place *where,
                    struct history_hold *held)
{
  const struct history_request request = { *where, O_RDONLY, LOCK_SH, false };
  return hold (&request, held, nullptr, true);
}

void
release_history_file (struct history_hold *held)
{
  close (held->fd);
  if (held->folder >= 0)
    drop_lock_file (held->folder);
  if (held->checked >= 0)
    close (held->checked);
  *held = { -1, -1, -1, false, false, {}, false };
}

enum history_verdict
history_reach_of (const struct history_place *where,
                  struct history_reach *reach)
{
  const struct history_request request = { *where, O_RDONLY, LOCK_SH, false };
  struct history_hold held;
  enum history_verdict verdict = hold (&request, &held, reach, false);
  if (verdict == HISTORY_OPENED)
    release_history_file (&held);
  return verdict;
}
