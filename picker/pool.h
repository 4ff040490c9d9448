// The entries a picker chooses among, and the matches of the query over
// them. Reading threads hand entries over in segments, newest first; the
// key loop adds them to the pool and matches each key's query. Shaped for a
// million entries and a key at a time: a query that extends the one before
// filters that one's matches, a shorter one goes back to a query kept from
// before, and a segment that arrives is matched on its own.
#pragma once

#include "query.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A batch of entries from one source, newest first; never changed once it
// is handed over, so that the pool may point into it.
struct segment
{
  std::string text = "\n"; // a newline before each entry and after the last
  std::string folded;      // TEXT with ASCII folded, made by finish_segment
  std::vector<uint32_t> starts{ 1 }; // entry i: [starts[i], starts[i+1]-1)
  std::vector<int64_t> times;        // ms since the epoch, or -1; empty: none
  std::vector<uint64_t> hashes;      // of each entry's text
  // The hosts other than this machine that entries were typed on, and for
  // each entry 1 + its host's number there, or 0 for this machine or one
  // not known; empty: 0 for all.
  std::vector<std::string> host_names;
  std::vector<uint32_t> hosts;
  int source = 0; // no two entries of one source have the same text

  size_t size () const { return starts.size () - 1; }
  std::string_view entry (size_t i) const
  {
    return std::string_view (text).substr (starts[i],
                                           starts[i + 1] - 1 - starts[i]);
  }
  // The host entry I was typed on, or "" for this machine or one not known.
  std::string_view host (size_t i) const
  {
    if (i < hosts.size () && hosts[i] > 0)
      return host_names[hosts[i] - 1];
    return {};
  }
};

// Adds TEXT, which holds no newline, as the segment's next (older) entry,
// with its hash (text_hash), its time in ms since the epoch or -1, and its
// host as host_number gave it.
void add_entry (segment &s, std::string_view text, uint64_t hash,
                int64_t time_ms = -1, uint32_t host = 0);
// The number for add_entry of the host NAME, another machine's.
uint32_t host_number (segment &s, std::string_view name);
// Makes the folded copy: call once the last entry is in.
void finish_segment (segment &s);

uint64_t text_hash (std::string_view text);

// A set of texts by their hashes, for keeping each text once. A slot is
// eight bytes, the text's number and the top of its hash, so that a million
// texts probe a table that stays in the caches far more than their views.
struct seen_texts
{
  // True when TEXT (with HASH) was not in the set, and now is. TEXT must
  // stay where it is for as long as the set lives.
  bool insert (uint64_t hash, std::string_view text);

private:
  std::vector<uint64_t> slots; // 0: empty; else number + 1, top of hash
  std::vector<uint64_t> hashes;
  std::vector<std::string_view> texts;
};

struct pool
{
  std::vector<std::shared_ptr<const segment>> segments;
  std::vector<std::vector<uint8_t>> hidden; // per segment, when any is
  std::vector<uint32_t> bases; // the id of each segment's first entry
  uint32_t total = 0;          // ids so far
  uint32_t distinct = 0;       // of them, those not hidden
  int first_source = -1;
  bool many_sources = false; // texts are then kept once across sources too
  seen_texts seen;           // filled once a second source arrives
};

// Adds S after the entries there are. An entry whose text an earlier
// source gave is hidden: the first given is taken as the newest.
void add_segment (pool &p, std::shared_ptr<const segment> s);

struct entry_ref
{
  const segment *in;
  size_t index;
};
entry_ref find_entry (const pool &p, uint32_t id);

// The matches of a query over a pool, kept for each typed prefix.
struct filter
{
  struct level
  {
    std::string text;
    query q;
    std::vector<uint32_t> ids; // ascending, so newest first
    uint32_t upto = 0;         // the pool's ids that were looked at
  };
  std::vector<level> levels; // levels[0]: the empty query
};

// Makes the last level of F the matches of TEXT over P.
void set_query (filter &f, const pool &p, const std::string &text);
// The matches of the query set last, with what P gained since.
const std::vector<uint32_t> &current_matches (filter &f, const pool &p);
