// What a machine keeps of its syncs, in ${XDG_STATE_HOME:-~/.local/state}/
// quorl-history/: its machine id, chosen at random on the first sync, with
// the host name beside it for people, and for each history synced through
// a folder what the last sync left in the history. The folder and its
// files are the user's alone (0700 and 0600), and refused when another
// account could change them, since what they say decides which lines of a
// history go to other machines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The state folder, open, and its path for messages.
struct state_folder
{
  int fd = -1;
  std::string path;

  state_folder () = default;
  state_folder (const state_folder &) = delete;
  state_folder &operator= (const state_folder &) = delete;
  ~state_folder ();
};

// Opens the state folder, with MAKE making it (and the folders above it)
// when it is not there; false, with the reason in ERROR, when it cannot be
// had or another account could change it, and with ERROR "" when it is not
// there and not MAKE.
bool open_state_folder (state_folder &f, bool make, std::string &error);

// This machine's id, 16 hex digits, made at random on the first call (but
// not without MAKE) and kept in F with HOST beside it; false, with the
// reason in ERROR, when it cannot be read or made.
bool machine_id (const state_folder &f, const std::string &host,
                 std::string &id, std::string &error, bool make = true);

// The name in the state folder of what the syncs of the history whose folder
// in a sync folder is FOLDER_NAME leave there, for the sync folder DIR (a
// full path with no link in it): with .state after it what the last sync
// left, with .pending what a sync is about to leave.
std::string state_name_of (const std::string &folder_name,
                           const std::string &dir);

// One entry of the history as a sync wrote it: its id (MACHINE a number in
// the snapshot's machines), its time, and the hash of its line.
struct snapshot_entry
{
  uint32_t machine;
  uint32_t unused;
  uint64_t seq;
  int64_t time;
  uint64_t hash;
};

// What a sync of one history through one sync folder left: the entries it
// wrote, in order, and the last sequence number of this machine's journal
// then.
struct snapshot
{
  std::string folder; // the sync folder, no newline in it
  std::vector<std::string> machines;
  uint64_t own_seq = 0;
  std::vector<snapshot_entry> entries;
};

// A history line's hash, the same on every machine and in every version.
uint64_t line_hash (const char *bytes, size_t length);

// Reads NAME in F into S; FOUND false when there is none. False, with the
// reason in ERROR, when it is there but cannot be read or trusted.
bool read_snapshot (const state_folder &f, const std::string &name,
                    snapshot &s, bool &found, std::string &error);

// The sync folder that the snapshot NAME in F was left for, into FOLDER,
// its entries left unread; false, with the reason in ERROR, when it cannot
// be read or trusted.
bool snapshot_folder (const state_folder &f, const std::string &name,
                      std::string &folder, std::string &error);

// Writes S as NAME in F, whole or not at all.
bool write_snapshot (const state_folder &f, const std::string &name,
                     const snapshot &s, std::string &error);

// Renames FROM over TO in F, or removes NAME; false, with the reason in
// ERROR, when it fails.
bool rename_state (const state_folder &f, const std::string &from,
                   const std::string &to, std::string &error);
void remove_state (const state_folder &f, const std::string &name);

// When NAME in F was last written or touched, in seconds since 1970, or 0
// when there is none; and the touch, by which a sync that changed nothing
// still says that it ran.
int64_t state_time (const state_folder &f, const std::string &name);
void touch_state (const state_folder &f, const std::string &name);
