/* What may be a user's history: the folder "plugins" under a working folder,
   and the file ".history" in it, opened only when neither can be steered,
   read or written by another account. Every program that touches a history
   links this, so the plug-in and the tools agree on what they refuse.

   Modelled on the remote-login daemon's strict modes: the folder and the
   file must be the user's, and nobody else may write them, or they are
   treated as absent. */
#ifndef HISTORY_FILE_RULES_H
#define HISTORY_FILE_RULES_H

#ifdef __cplusplus
extern "C" {
#endif

#define HISTORY_FOLDER "plugins"
#define HISTORY_NAME ".history"
#define HISTORY_FILE HISTORY_FOLDER "/" HISTORY_NAME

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
   private group. Every check is made on an open descriptor, so nothing can
   be swapped in between, and no open can block. */
enum history_verdict open_history_file (int at, int flags, int *fd);

/* As open_history_file, and takes flock's LOCK (LOCK_SH or LOCK_EX) on the
   file with lock_history's bounded wait, going on without it after the
   wait. The file is checked as it is once the lock is held: one that a
   rewrite renamed over meanwhile has no name left, and the name is opened
   anew, so that nothing is appended to a file that nobody will read. */
enum history_verdict open_locked_history_file (int at, int flags, int lock,
                                               int *fd);

/* As open_locked_history_file (LOCK 0: none), for the file FILE_NAME in
   the folder FOLDER_NAME under AT, each a single name: a history kept
   elsewhere, or given by its path, held to the very same rules. */
enum history_verdict open_history_file_named (int at, const char *folder_name,
                                              const char *file_name, int flags,
                                              int lock, int *fd);

/* As open_history_file_named with LOCK_EX, for a program that replaces the
   history with a new file: the lock must be had, or nothing is kept and the
   verdict is HISTORY_NOT_LOCKED, since a change made beside a shell's append
   would lose the line. On HISTORY_OPENED the folder that the rules checked is
   kept too, as an O_PATH descriptor in *FOLDER, so that the new file is made
   and renamed in that very folder. */
enum history_verdict open_history_file_to_rewrite (int at,
                                                   const char *folder_name,
                                                   const char *file_name,
                                                   int flags, int *folder,
                                                   int *fd);

#ifdef __cplusplus
}
#endif

#endif
