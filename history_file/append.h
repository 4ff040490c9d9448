/* One write at the end of a history that is whole or not there at all. A
   fatal signal may cut a write short between two pages, a write past the
   file size limit raises SIGXFSZ, whose default action kills the shell, and
   a full disk stops it partway: each would leave the front of a line that
   was never typed, which the next load would take for a command. */
#ifndef HISTORY_FILE_APPEND_H
#define HISTORY_FILE_APPEND_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the COUNT PARTS, LENGTH bytes in all, at the end of FD, an
   O_APPEND descriptor of a file that was SIZE bytes long, or -1 when no
   lock kept other writers out. The fatal signals (SIGINT, SIGTERM, SIGHUP,
   SIGQUIT, SIGTSTP) are held while a write that crosses a page goes on, so
   one that arrives waits until the bytes are whole. A write cut short, by a
   full disk or a size limit, is taken back, but only when SIZE is known,
   some of it was written and nobody has changed the file's end since, so
   that no one else's bytes are cut off and a file emptied meanwhile is not
   refilled with zeros. Near the size limit SIGXFSZ is held too, and the one
   the write raised is taken, so that the write only fails with EFBIG; one
   that the caller had blocked and pending before stays. The caller's mask
   and dispositions are as they were afterwards, and PARTS may have been
   changed. LIMIT is the file size limit as getrlimit gave it for this line,
   or null when it could not be had, which counts as near: another process
   may lower the limit between two lines, so it is asked for on every line,
   once for the line's writes. True when all LENGTH bytes were written; a
   failure is not reported otherwise. */
bool append_whole (int fd, off_t size, struct iovec *parts, int count,
                   size_t length, const struct rlimit *limit);

#ifdef __cplusplus
}
#endif

#endif
