// Where a sync finds things, and what it calls them: a history by its path
// under HOME, the same on every machine; the folder of DIR that holds that
// history's journals; and the journals in it, conflict copies included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// N as 16 hex digits.
std::string hex (uint64_t n);

// KEY as one name of a folder: bytes other than letters, digits and a few
// signs as %XX, and a first dot too, so that no history's folder is hidden
// or is .git; a name too long for a folder is cut and given its hash.
std::string folder_name_of (const std::string &key);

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

// A journal's name in a history's folder of DIR, and what it is.
struct journal_name
{
  std::string name;
  std::string machine; // what its name says; "" for a conflict copy
  bool conflict = false;
};

// The journals in the folder FD: NAME.journal for a machine id NAME, and
// the conflict copies that file-sync tools make of them: Syncthing's
// NAME.sync-conflict-..., unison's and Dropbox's NAME (... conflict...).
std::vector<journal_name> journals_in (int fd);
