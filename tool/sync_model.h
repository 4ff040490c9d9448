// What a sync makes of the journals and the history, without touching a
// file: which records this machine adds to its journal, the history every
// machine ends with, and what this machine's journal keeps once it drops
// what is deleted. The history is a function of the journals alone, the
// same on every machine that has read them all, which is why the files
// converge byte for byte: every live entry, in time order, ties by machine
// id and sequence, the entries without a time first.
#pragma once

#include "journal.h"
#include "sync_state.h"

#include <string>
#include <string_view>
#include <vector>

// What one sync works from.
struct sync_input
{
  journal_set *set;      // every journal read, this machine's first
  uint32_t own;          // this machine, in set->machines
  size_t own_entries;    // how many of set->entries its journal holds
  size_t own_tombstones; // and of set->tombstones
  uint64_t own_seq;      // the last sequence number its journal used
  // The highest sequence number of each other machine's journal, and how
  // far this machine's journal says it merged each.
  std::unordered_map<uint32_t, uint64_t> last_seqs, merged;
  std::string_view host; // this machine's, for its journal's first line
  const snapshot *last;  // what the last sync left; empty on the first
  std::vector<std::string_view> lines; // the history's lines now
  std::vector<entry_context> contexts; // each line's, from the sidecar
};

// What it comes to.
struct sync_plan
{
  // The records this machine adds to its journal: set->entries and
  // set->tombstones from these on, and the acknowledgements.
  size_t first_entry = 0, first_tombstone = 0;
  std::vector<acknowledgement> acks;
  // The history to write, entry by entry.
  std::vector<journal_entry> result;
  snapshot next; // what this sync leaves
  size_t typed = 0, deleted = 0, redacted = 0, from_others = 0;
  size_t deleted_elsewhere = 0, redacted_elsewhere = 0;
  size_t kept_unread = 0; // entries of journals not read, kept as they were
  // This machine's journal as it should stay once the records that only
  // keep what is deleted are dropped, and redactions are put in their
  // entries' place, so that a deleted secret leaves the sync folder; ""
  // when it stays as it is.
  std::string compacted;
};

// Plans the sync of IN: adds this machine's new records to IN.SET, which
// the plan refers into.
sync_plan plan_sync (sync_input &in);
