/* The names of a history and of the files beside it, relative to the
   working folder: what every program that finds a history looks for, and
   what the locks are made of. */
#ifndef HISTORY_FILE_NAMES_H
#define HISTORY_FILE_NAMES_H

#define HISTORY_FOLDER "plugins"
#define HISTORY_NAME ".history"
#define HISTORY_FILE HISTORY_FOLDER "/" HISTORY_NAME
/* Beside the history on a network file system: held by whoever reads or
   appends, on any machine; and held by whoever removes a stale one. */
#define HISTORY_LOCK_NAME HISTORY_NAME ".lock"
#define HISTORY_BREAK_NAME HISTORY_LOCK_NAME ".break"

#endif
