// The marks of the files a sync read and wrote.
#include "sync_marks.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <sys/mman.h>

#include <algorithm>
#include <unordered_map>

// Turns file contents, stat results and journal facts into marks that one sync can leave for the
// next, and turns journal marks back into facts. mark_journal and facts_of are inverses: numbers
// hold within one journal_set only, so the mark stores strings, and reading it numbers them anew
// in the set at hand. await_tombstones looks up highest_seq in the marks, so marks.journals has to
// be complete before it runs.
file_mark
mark_of (std::string_view bytes)
{
  return { bytes.size (), XXH3_64bits (bytes.data (), bytes.size ()) };
}

file_mark
mark_file (int fd)
{
  struct stat st;
  // An empty file leaves here too, since mmap refuses a length of zero.
  if (fstat (fd, &st) != 0 || st.st_size <= 0)
    return {};
  void *at
      = mmap (nullptr, (size_t) st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED)
    return {};
  file_mark made = mark_of ({ (const char *) at, (size_t) st.st_size });
  munmap (at, (size_t) st.st_size);
  return made;
}

namespace
{

int64_t
nanoseconds (const struct timespec &t)
{
  // 2 s and 5 ns give 2000000005; the cast comes first so that the product is reckoned in 64 bits.
  return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

} // namespace

bool
unchanged (const journal_mark &mark, const struct stat &st)
{
  // The inode tells a file renamed into place, and ctime a write after which mtime was set back.
  return mark.inode == (uint64_t) st.st_ino
         && mark.size == (uint64_t) st.st_size
         && mark.mtime == nanoseconds (st.st_mtim)
         && mark.ctime == nanoseconds (st.st_ctim);
}

uint64_t
hash_of (std::initializer_list<std::string_view> parts)
{
  // Where the parts are split does not count: "ab", "c" hash as "abc" does, and as mark_of hashes
  // those bytes whole.
  XXH3_state_t *state = XXH3_createState ();
  XXH3_64bits_reset (state);
  for (std::string_view part : parts)
    XXH3_64bits_update (state, part.data (), part.size ());
  uint64_t hash = XXH3_64bits_digest (state);
  XXH3_freeState (state);
  return hash;
}

journal_mark
mark_journal (const std::string &name, const struct stat &st, uint64_t hash,
              const journal_set &set, const journal_facts &facts)
{
  journal_mark m;
  m.name = name;
  m.machine = set.machines.all[facts.machine];
  m.inode = (uint64_t) st.st_ino;
  m.size = (uint64_t) st.st_size;
  m.mtime = nanoseconds (st.st_mtim);
  m.ctime = nanoseconds (st.st_ctim);
  m.hash = hash;
  m.last_seq = facts.last_seq;
  m.last_record = facts.last_record;
  // The order is kept, not sorted: a string's position is the number by which the journal's lines
  // name it.
  for (auto [strings, numbers, table] :
       { std::tuple{ &m.hosts, &facts.hosts, &set.hosts },
         std::tuple{ &m.folders, &facts.folders, &set.folders },
         std::tuple{ &m.sessions, &facts.sessions, &set.sessions } })
    for (uint32_t n : *numbers)
      strings->emplace_back (table->all[n]);
  for (const auto &[machine, seq] : facts.merged)
    m.merged.emplace_back (set.machines.all[machine], seq);
  // The table of acknowledgements has no order of its own.
  std::sort (m.merged.begin (), m.merged.end ());
  return m;
}

journal_facts
facts_of (const journal_mark &mark, journal_set &set)
{
  journal_facts facts;
  facts.machine = set.machines.number_of (mark.machine);
  facts.last_seq = mark.last_seq;
  facts.last_record = mark.last_record;
  for (auto [numbers, strings, table] :
       { std::tuple{ &facts.hosts, &mark.hosts, &set.hosts },
         std::tuple{ &facts.folders, &mark.folders, &set.folders },
         std::tuple{ &facts.sessions, &mark.sessions, &set.sessions } })
    for (const std::string &s : *strings)
      numbers->push_back (table->number_of (s));
  for (const auto &[machine, seq] : mark.merged)
    facts.merged[set.machines.number_of (machine)] = seq;
  return facts;
}

uint64_t
highest_seq (const sync_marks &marks, std::string_view machine)
{
  // Stays 0 for a machine without a journal here, so that each of its sequence numbers above 0
  // counts as not seen.
  uint64_t highest = 0;
  for (const journal_mark &j : marks.journals)
    if (j.machine == machine)
      highest = std::max (highest, j.last_seq);
  return highest;
}

void
await_tombstones (sync_marks &marks, const journal_set &set)
{
  std::unordered_map<uint32_t, uint64_t> highest;
  marks.awaited.clear ();
  for (const tombstone &t : set.tombstones)
    {
      // The marks are searched once for each target machine, not for each tombstone.
      auto [at, added] = highest.emplace (t.target.machine, 0);
      if (added)
        at->second = highest_seq (marks, set.machines.all[t.target.machine]);
      // With 40 the highest, a tombstone about 41 is awaited, one about 40 is not.
      if (t.target.seq > at->second)
        marks.awaited.emplace_back (set.machines.all[t.target.machine],
                                    t.target.seq);
    }
  // unique drops only equal neighbours, so the sort must come first; two tombstones about one
  // entry then leave one pair.
  std::sort (marks.awaited.begin (), marks.awaited.end ());
  marks.awaited.erase (
      std::unique (marks.awaited.begin (), marks.awaited.end ()),
      marks.awaited.end ());
}
