// What a sync folder's files are called: the folder of each history, named
// by the history's path under HOME, and the journals in it, conflict copies
// included. The sync writes by these names and the picker reads by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// N as 16 hex digits.
std::string hex (uint64_t n);

// KEY as one name of a folder: bytes other than letters, digits and a few
// signs as %XX, and a first dot too, so that no history's folder is hidden
// or is .git; a name too long for a folder is cut and given its hash.
std::string folder_name_of (const std::string &key);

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
