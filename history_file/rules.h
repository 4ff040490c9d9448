/* What may be a user's history: the folder "plugins" under a working folder,
   and the file ".history" in it, opened only when neither can be steered,
   read or written by another account. Every program that touches a history
   links this, so the plug-in and the tools agree on what they refuse.

   Modelled on the remote-login daemon's strict modes: the folder and the
   file must be the user's, and nobody else may write them, or they are
   treated as absent. */
#ifndef HISTORY_FILE_RULES_H
#define HISTORY_FILE_RULES_H

#include "names.h"
#include "permissions.h"

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a history was or was not opened. Everything but HISTORY_OPENED means
   that no descriptor was kept. */
enum history_verdict
{
  HISTORY_OPENED,
  HISTORY_NO_FOLDER,          /* no folder there, or it cannot be opened */
  HISTORY_FOLDER_NOT_FOLDER,  /* the name is not a folder (nor an own link to
                                 one) */
  HISTORY_FOLDER_LINK_OTHERS, /* a symbolic link another account made */
  HISTORY_FOLDER_OTHERS,      /* owned by another account, not root */
  HISTORY_FOLDER_SHARED,    /* others may add, rename or remove names in it */
  HISTORY_NO_FILE,          /* the file cannot be opened or made; errno says */
  HISTORY_FILE_LINK_OTHERS, /* a symbolic link another account made */
  HISTORY_NOT_REGULAR,      /* a folder, FIFO, device or socket, or a link to
                               a link */
  HISTORY_FILE_OTHERS,      /* owned by another account */
  HISTORY_FILE_SHARED,      /* others may write it */
  HISTORY_MANY_NAMES,       /* a hard link: it has another name too */
  HISTORY_UNLINKED,  /* it lost its name while it was opened, and again when
                       opened anew */
  HISTORY_NOT_LOCKED /* its lock was not had after the wait, or the file
                        system has none (errno says which); only for a caller
                        that must have it */
};

/* The kind of file system an object was found on. */
struct history_kind_answer
{
  bool known;
  dev_t dev;
  ino_t ino;
  const char *network; /* null: a local file system */
};

/* What the rules remember from one call to the next, so that a shell that
   records line after line in one folder asks each costly question once:
   whether a group is the user's own, and the walk of the accounts behind
   it; and the kind of file system the folder is on. Each answer is asked
   again for another object. The caller's, all zeros at first, kept for as
   long as it holds histories; one for each thread that holds them. */
struct history_cache
{
  struct history_group_answer folder_group;
  struct history_group_answer file_group;
  struct history_account_walk accounts;
  struct history_kind_answer folder_kind;
  struct history_kind_answer file_kind; /* of a link's target on another
                                           file system than its folder */
  bool folder_readable; /* the last folder checked had its ACL read, so the
                           next is opened for reading at once: a hint only */
};

/* Where a history is: the file FILE_NAME in the folder FOLDER_NAME under the
   folder AT, each a single name, and what the rules remember there. */
struct history_place
{
  int at;                      /* a descriptor, or AT_FDCWD */
  const char *folder_name;     /* null: HISTORY_FOLDER */
  const char *file_name;       /* null: HISTORY_NAME */
  struct history_cache *cache; /* the caller's */
};

/* A history to hold, and how. */
struct history_request
{
  struct history_place place;
  int flags;       /* O_RDONLY, or a write mode with O_APPEND and O_CREAT as
                      wanted; a new file is made 0600 */
  int lock;        /* flock's LOCK_SH or LOCK_EX, or 0: opened only */
  bool to_rewrite; /* for a program that replaces the history with a new
                      file: see hold_history_file */
};

/* Which history file a hold has: the folder that holds its name, and the
   file itself (a link's target), each by its device and inode number. A
   rewrite renames its new file into that very folder. */
struct history_identity
{
  dev_t folder_dev;
  ino_t folder_ino;
  dev_t file_dev;
  ino_t file_ino;
};

/* A history held for one read or append, with the locks held on it. */
struct history_hold
{
  int fd;       /* the history file */
  int folder;   /* a descriptor of the checked folder while the lock file is
                   held in it; else -1 */
  int checked;  /* with to_rewrite, the checked folder, as an O_PATH
                   descriptor; else -1 */
  bool across;  /* no other writer, on this machine or another, is within
                   the file: the flock on a local file system, the lock file
                   on a network one */
  bool network; /* on a network file system, whose size this machine may
                   know late */
  struct history_identity identity;
  bool linked; /* the file was reached through the user's symbolic link in
                  its folder: a central file that the links of other folders
                  share, which keeps no sidecar (see context.h) */
};

/* Holds the history that REQUEST names, and on HISTORY_OPENED fills *HOLD,
   which is the caller's to give to release_history_file. The folder must be
   a folder of the effective user's or root's, or a symbolic link the
   effective user made to one; the file a regular file of the effective
   user's with one name, or such a link to one. Neither may be writable by
   others, nor by its group unless that group is the user's own private
   group, by its mode bits or by an ACL entry (others_may says which). Every
   check is made on an open descriptor, so nothing can be swapped in
   between, and no open can block but the bounded waits for the locks.

   With a lock: on a network file system the lock file first
   (take_lock_file, in the checked folder, which breaks a stale one), then
   on any file system flock's lock, each with lock_history's bounded wait,
   and either one that cannot be had is gone without. The file is opened
   once the lock file is held, so that what this machine knows of it is as
   new as the lock, and checked as it is once flock's lock is held: one
   that a rewrite renamed over meanwhile has no name left, and the name is
   opened anew, so that nothing is appended to a file that nobody will
   read.

   With to_rewrite, for a program that replaces the history with a new file
   (and a lock, LOCK_EX): a lock that holds across machines must be had
   (flock, and on a network file system the lock file too), or nothing is
   kept and the verdict is HISTORY_NOT_LOCKED, since a change made beside a
   shell's append would lose the line; and the checked folder is kept in
   HOLD->checked, so that the new file is made and renamed in that very
   folder. */
enum history_verdict hold_history_file (const struct history_request *request,
                                        struct history_hold *hold);

/* As hold_history_file with O_RDONLY and LOCK_SH, for a file that a user
   names to be read once, such as a side of a merge: its folder may also be
   one that others may add names to, such as /tmp, when its sticky bit keeps
   them from renaming or removing the user's names there, as the kernel has
   it: a sticky folder of the user's or root's. The file itself is held to
   the very same rules. */
enum history_verdict hold_history_input (const struct history_place *where,
                                         struct history_hold *hold);

/* Closes the file, which ends its flock, then removes the lock file, once
   whatever was written has reached the file system, and closes the checked
   folder that to_rewrite kept. */
void release_history_file (struct history_hold *hold);

/* What a history on the file system that holds it can be sure of, for the
   words that explain it. */
struct history_reach
{
  bool network;        /* NFS, SMB/CIFS, FUSE, 9p, Ceph, AFS and the like */
  const char *kind;    /* "local", "NFS", "SMB", "FUSE", ... */
  bool elsewhere;      /* the file is a link's target on another file system
                         than the folder, so the folder's lock file does not
                         cover it */
  bool locked_across;  /* readers and writers on every machine take turns:
                         flock on a local file system, the lock file on a
                         network one (it could be made just now) */
  bool links_counted;  /* a second name, made on any machine, shows in the
                         link count that the one-name rule reads */
  bool owner_numbered; /* the owner's number is the one that this machine's
                          accounts are known by */
};

/* The history at WHERE as hold_history_file finds it, read-only under
   LOCK_SH, and what holds there in *REACH; *REACH is filled only on
   HISTORY_OPENED. */
enum history_verdict history_reach_of (const struct history_place *where,
                                       struct history_reach *reach);

#ifdef __cplusplus
}
#endif

#endif
