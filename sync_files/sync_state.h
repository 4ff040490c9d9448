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

// Where a file stood when a sync last left it: its first LENGTH bytes, and
// their XXH3; LENGTH 0 when that is not known.
struct file_mark
{
  uint64_t length = 0, hash = 0;
  bool operator== (const file_mark &) const = default;
};

// A journal of the sync folder as a sync last read it: how to know it is
// the same file, unchanged, or only grown, without reading it again, and
// what a reader needs to read on from where it stopped.
struct journal_mark
{
  std::string name;    // in the history's folder of DIR
  std::string machine; // whose records it holds
  // The file as it was read: a write changes its size or its times, a
  // rename its inode, so a file with all of these is the one read.
  uint64_t inode = 0, size = 0;
  int64_t mtime = 0, ctime = 0; // in nanoseconds
  uint64_t hash = 0;            // of its SIZE bytes: another machine's may be
                                // replaced by one that starts with them
  uint64_t last_seq = 0, last_record = 0; // as journal_facts has them
  std::vector<std::string> hosts, folders, sessions; // its dictionary
  std::vector<std::pair<std::string, uint64_t>> merged;
  bool operator== (const journal_mark &) const = default;
};

// What a sync that only appends needs of the last one, beside the
// snapshot: the history and its sidecar as it left them, each journal as
// it read it, and the entries that a journal deletes or redacts but that
// no journal read so far holds (a machine's id and a sequence number above
// any read of that machine), which may yet come.
struct sync_marks
{
  file_mark history, sidecar;
  std::vector<journal_mark> journals;
  std::vector<std::pair<std::string, uint64_t>> awaited;
  bool operator== (const sync_marks &) const = default;
};

// What a sync of one history through one sync folder left: the entries it
// wrote, in order, and the last sequence number of this machine's journal
// then; and the marks of the last sync that left them.
struct snapshot
{
  std::string folder; // the sync folder, no newline in it
  std::vector<std::string> machines;
  uint64_t own_seq = 0;
  std::vector<snapshot_entry> entries; // all, unless read for the last only
  size_t count = 0;                    // how many there are
  snapshot_entry last = {};            // the last of them, when COUNT > 0
  bool marked = false;
  sync_marks marks;
  // The file as read: where what it holds ends, how many segments hold
  // it, and whether a segment that is not kept yet follows (which the
  // caller settles) or bytes that are no segment (a write cut short).
  uint64_t length = 0;
  size_t segments = 0;
  uint64_t segment_bytes = 0;
  bool unsettled = false, torn = false;
  file_mark unsettled_history; // the history that segment says it made
};

// What a sync that appended to the history adds to its state, in a segment
// after the entries: its new entries, the machines they name that the
// snapshot does not, and its marks. A segment is written before the
// history is appended to, and kept once the history holds the lines.
struct snapshot_segment
{
  uint64_t own_seq = 0;
  std::vector<std::string> machines;
  std::vector<snapshot_entry> entries;
  sync_marks marks;
};

// A history line's hash, the same on every machine and in every version.
uint64_t line_hash (const char *bytes, size_t length);

// Reads NAME in F into S, the entries of its kept segments included, all
// of them or, without WHOLE, only the last; FOUND false when there is none.
// False, with the reason in ERROR, when it is there but cannot be read or
// trusted.
bool read_snapshot (const state_folder &f, const std::string &name,
                    snapshot &s, bool &found, std::string &error,
                    bool whole = true);

// The sync folder that the snapshot NAME in F was left for, into FOLDER,
// its entries left unread; false, with the reason in ERROR, when it cannot
// be read or trusted.
bool snapshot_folder (const state_folder &f, const std::string &name,
                      std::string &folder, std::string &error);

// Writes S as NAME in F, whole or not at all, with S's marks when it has
// them.
bool write_snapshot (const state_folder &f, const std::string &name,
                     const snapshot &s, std::string &error);

// Appends SEGMENT to NAME in F at AT, where what the last read of it
// found ends, kept already when KEPT, or else synced, since what it is
// about is written only once it is on disk; false, with the reason in
// ERROR, when it cannot be.
bool append_segment (const state_folder &f, const std::string &name,
                     uint64_t at, const snapshot_segment &segment, bool kept,
                     std::string &error);

// The segment at AT of NAME in F kept, or dropped with whatever follows
// it: a state holds no segment but kept ones once the history is known to
// hold the lines, or not to.
bool keep_segment (const state_folder &f, const std::string &name, uint64_t at,
                   std::string &error);
bool drop_segment (const state_folder &f, const std::string &name, uint64_t at,
                   std::string &error);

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
