/* The locks every reader and writer of a history takes around a read or an
   append, and the bounded wait for them: flock, and on a network file
   system the lock file beside the history, which holds across machines
   where flock may hold within one only. */
#ifndef HISTORY_FILE_LOCK_H
#define HISTORY_FILE_LOCK_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes flock's OPERATION (LOCK_SH or LOCK_EX) on FD, waiting about two
   seconds at most. True when it holds the lock; false when it gave up or
   the file system has no locks, and the caller then goes on without it. */
bool lock_history (int fd, int operation);

/* Makes HISTORY_LOCK_NAME in FOLDER, a checked folder's descriptor, with
   O_CREAT | O_EXCL, mode 0600, polling for whoever holds it. This machine's
   shells first take turns with flock's OPERATION on the folder, with
   lock_history's wait, so that one of them at a time polls. One lock file
   held unchanged for a whole wait, and older than the wait by the file
   server's own clock, is stale: its holder died, and it is removed, by one
   waiter at a time. The whole wait ends after three waits. A descriptor of
   the folder when the lock is held, to give to drop_lock_file; -1 when it
   could not be had: the wait ran out, the folder takes no new names, or the
   name holds something other than a regular file of the user's, which is
   no lock any shell made and is neither waited for nor removed. */
int take_lock_file (int folder, int operation);

/* Removes the lock file that take_lock_file made, then lets this machine's
   next shell have its turn. */
void drop_lock_file (int lock);

#ifdef __cplusplus
}
#endif

#endif
