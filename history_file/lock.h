/* The lock every writer of a history takes around a read or an append, and
   the bounded wait for it. */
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

#ifdef __cplusplus
}
#endif

#endif
