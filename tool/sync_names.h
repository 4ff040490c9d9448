// Where a sync finds things, and what it calls them: a history by its path
// under HOME, the same on every machine; the folder of DIR that holds that
// history's journals, and the journals in it, are named in journal_names.h.
#pragma once

#include "journal_names.h"

#include <string>

// The full path of PATH with no link in it, or "".
std::string real_path (const std::string &path);

// The history file that PATH names (a folder holding plugins/, or a file),
// as a full path with no link in it, its last name included, so that every
// folder whose plugins/.history leads to one file syncs it as one; "" when
// there is none.
std::string history_file_of (const std::string &path);

// The name by which every machine knows the history FILE: its path under
// HOME, less plugins/.history, or "." for HOME's own. False, reported
// unless QUIET, when it is not under HOME.
bool history_key (const std::string &file, std::string &key,
                  bool quiet = false);
