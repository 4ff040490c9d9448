// The everywhere scope's entries beyond this machine's histories: those of
// the journals in the sync folders that this user's syncs use, which hold
// the histories that only other machines keep, and what other machines
// typed since this one last synced.
#pragma once

#include "sources.h"

// Hands over the entries that the journals of every history hold in every
// sync folder that sync.conf names or that a sync from here went through
// (the state folder keeps one for each), as sources numbered from FIRST
// on, a history each, newest first, each text once: an entry deleted by
// any journal read is left out, a redacted one reads as its redaction.
// Left out too are the entries that the last sync here wrote into the
// history, which this machine's scope shows as the history now has them,
// deleted there since, say. A journal is read as the rules read a history:
// one that another account could change is refused. A note says when no
// sync is set up, or names a journal refused; then the end of ALL.
void read_sync_folders (mailbox &box, int first, int all);
