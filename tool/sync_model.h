// What a sync makes of the journals and the history, without touching a
// file: which records this machine adds to its journal, the history every
// machine ends with, and what this machine's journal keeps once it drops
// what is deleted. The history is a function of the journals, the same on
// every machine that has read them all, which is why the files converge
// byte for byte: every live entry, in time order, ties by machine id and
// sequence, the entries without a time first.
//
// An entry that the last sync wrote into the history, and that the history
// still holds, is taken from there and from the snapshot, not from its
// journal: a sync reads every journal's deletions and redactions, but the
// entries only of those it has not written before, which in a large history
// are few.
#pragma once

#include "context.h"
#include "journal.h"
#include "sync_state.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A value for each id, in a table a machine: sequence numbers are dense, a
// machine's records numbered from 1, so an array indexed by them costs far
// less than a hash table, for a few hundred thousand ids. A number beyond
// LIMIT, which a journal that is not ours could hold, goes to a hash table,
// so that memory follows the records read.
template <typename value>
struct by_id
{
  value none;
  uint64_t limit;
  std::vector<std::vector<value>> machines;
  std::unordered_map<entry_id, value, entry_id_hash> beyond;

  by_id (value n, uint64_t l) : none (n), limit (l) {}

  value &operator[] (const entry_id &id)
  {
    if (id.seq >= limit)
      return beyond.emplace (id, none).first->second;
    if (machines.size () <= id.machine)
      machines.resize (id.machine + 1);
    std::vector<value> &seqs = machines[id.machine];
    if (seqs.size () <= id.seq)
      seqs.resize (std::min<uint64_t> (
                       limit, std::max<size_t> (id.seq + 1, seqs.size () * 2)),
                   none);
    return seqs[id.seq];
  }

  value get (const entry_id &id) const
  {
    if (id.seq >= limit)
      {
        auto found = beyond.find (id);
        return found != beyond.end () ? found->second : none;
      }
    return id.machine < machines.size ()
                   && id.seq < machines[id.machine].size ()
               ? machines[id.machine][id.seq]
               : none;
  }
};

// The ids of the entries in the snapshot LAST, as SET numbers machines:
// the entries whose records a journal's reader may pass over.
by_id<char> snapshot_ids (const snapshot &last, journal_set &set);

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
  // This machine's journal: its bytes, and what they say of it; null when
  // there is none yet.
  std::string_view own_bytes;
  const journal_facts *own_facts = nullptr;
  // Every journal read, by its machine in the set, with what its reader
  // found of it, for the texts and contexts of the entries that the reader
  // passed over.
  struct journal_read
  {
    uint32_t machine;
    std::string_view bytes;
    const journal_facts *facts;
  };
  std::vector<journal_read> journal_bytes;
  // Called for each line typed here that the sync takes in, for the
  // progress of a first sync of a large history.
  std::function<void ()> typed;
  const snapshot *last; // what the last sync left; empty on the first
  std::vector<std::string_view> lines; // the history's lines now
  // Each line's time and origin, as the sidecar gives them, and each
  // origin's strings, as numbers of the set's tables.
  const history_contexts *sidecar;
  std::vector<entry_context> origins;

  // The context of LINE, as the sidecar gives it.
  entry_context context_of (size_t line) const
  {
    entry_context where;
    if (line >= sidecar->entries)
      return where;
    const history_context &c = sidecar->of[line];
    if (c.origin < origins.size ())
      where = origins[c.origin];
    where.time = c.time_ms == HISTORY_NO_TIME ? no_time : c.time_ms;
    return where;
  }
};

// What it comes to.
struct sync_plan
{
  // The records this machine adds to its journal: set->entries and
  // set->tombstones from these on, and the acknowledgements.
  size_t first_entry = 0, first_tombstone = 0;
  std::vector<acknowledgement> acks;
  // The history to write, entry by entry (as numbers in the planner's
  // own terms): its bytes, unless SAME says it is the history as it is;
  // each entry's context for its sidecar, naming ORIGINS, whose strings are
  // the set's; and whether those differ from what the sidecar gives.
  std::vector<uint32_t> result;
  bool same = false;
  std::string bytes;
  std::vector<history_context> contexts;
  std::vector<history_origin> origins;
  bool sidecar_differs = false;
  snapshot next; // what this sync leaves
  size_t typed = 0, deleted = 0, redacted = 0, from_others = 0;
  size_t deleted_elsewhere = 0, redacted_elsewhere = 0;
  // What this machine appends to its journal ("" when nothing).
  std::string appended;
  // This machine's journal as it should stay once the records that only
  // keep what is deleted are dropped, and redactions are put in their
  // entries' place, so that a deleted secret leaves the sync folder; ""
  // when it stays as it is.
  std::string compacted;
};

// Plans the sync of IN: adds this machine's new records to IN.SET, which
// the plan refers into.
sync_plan plan_sync (sync_input &in);

// The sidecar's origin of an entry typed in WHERE, its strings SET's.
history_origin origin_in (const journal_set &set, const entry_context &where);
