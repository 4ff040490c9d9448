/* What may be a user's history: the folder "plugins" under a working folder,
   and the file ".history" in it, opened only when neither can be steered,
   read or written by another account. Every program that touches a history
   links this, so the plug-in and the tools agree on what they refuse.

   Modelled on the remote-login daemon's strict modes: the folder and the
   file must be the user's, and nobody else may write them, or they are
   treated as absent. */
#ifndef HISTORY_FILE_RULES_H
#define HISTORY_FILE_RULES_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HISTORY_FOLDER "plugins"
#define HISTORY_NAME ".history"
#define HISTORY_FILE HISTORY_FOLDER "/" HISTORY_NAME
/* Beside the history on a network file system: held by whoever reads or
   appends, on any machine; and held by whoever removes a stale one. */
#define HISTORY_LOCK_NAME HISTORY_NAME ".lock"
#define HISTORY_BREAK_NAME HISTORY_LOCK_NAME ".break"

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

/* Opens HISTORY_FILE under the folder AT (a descriptor, or AT_FDCWD) with
   FLAGS (O_RDONLY, or a write mode with O_APPEND and O_CREAT as wanted; a
   new file is made 0600), and on HISTORY_OPENED stores the descriptor in
   *FD. The folder must be a folder of the effective user's or root's, or a
   symbolic link the effective user made to one; the file a regular file of
   the effective user's with one name, or such a link to one. Neither may be
   writable by others, nor by its group unless that group is the user's own
   private group, by its mode bits or by an ACL entry (others_may says
   which). Every check is made on an open descriptor, so nothing can be
   swapped in between, and no open can block. */
enum history_verdict open_history_file (int at, int flags, int *fd);

/* A history opened for one read or append, with the locks held on it. */
struct history_hold
{
  int fd;       /* the history file */
  int folder;   /* a descriptor of the checked folder while the lock file is
                   held in it; else -1 */
  bool across;  /* no other writer, on this machine or another, is within
                   the file: the flock on a local file system, the lock file
                   on a network one */
  bool network; /* on a network file system, whose size this machine may
                   know late */
};

/* As open_history_file, and holds the history for one read or append: on a
   network file system the lock file first (take_lock_file, in the checked
   folder, which breaks a stale one), then on any file system flock's LOCK
   (LOCK_SH or LOCK_EX), each with lock_history's bounded wait, and either
   one that cannot be had is gone without. The file is opened once the lock
   file is held, so that what this machine knows of it is as new as the
   lock, and checked as it is once flock's lock is held: one that a rewrite
   renamed over meanwhile has no name left, and the name is opened anew, so
   that nothing is appended to a file that nobody will read. On
   HISTORY_OPENED, *HOLD is the caller's to give to release_history_file. */
enum history_verdict hold_history_file (int at, int flags, int lock,
                                        struct history_hold *hold);

/* Closes the file, which ends its flock, then removes the lock file, once
   whatever was written has reached the file system. */
void release_history_file (struct history_hold *hold);

/* As open_history_file and hold_history_file, for the file FILE_NAME in the
   folder FOLDER_NAME under AT, each a single name: a history kept
   elsewhere, or given by its path, held to the very same rules. */
enum history_verdict open_history_file_named (int at, const char *folder_name,
                                              const char *file_name, int flags,
                                              int *fd);
enum history_verdict hold_history_file_named (int at, const char *folder_name,
                                              const char *file_name, int flags,
                                              int lock,
                                              struct history_hold *hold);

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

/* The history under AT as hold_history_file finds it, read-only, and what
   holds there in *REACH; *REACH is filled only on HISTORY_OPENED. */
enum history_verdict history_reach_of (int at, struct history_reach *reach);
enum history_verdict history_reach_of_named (int at, const char *folder_name,
                                             const char *file_name,
                                             struct history_reach *reach);

/* As hold_history_file_named with LOCK_EX, for a program that replaces the
   history with a new file: a lock that holds across machines must be had
   (flock, and on a network file system the lock file too), or nothing is
   kept and the verdict is HISTORY_NOT_LOCKED, since a change made beside a
   shell's append would lose the line. On HISTORY_OPENED the folder that the
   rules checked is kept too, as an O_PATH descriptor in *FOLDER, so that the
   new file is made and renamed in that very folder; the caller closes it
   after release_history_file. */
enum history_verdict
open_history_file_to_rewrite (int at, const char *folder_name,
                              const char *file_name, int flags,
                              struct history_hold *hold, int *folder);

#ifdef __cplusplus
}
#endif

#endif
