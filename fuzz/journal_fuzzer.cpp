// A journal is written by another machine and read here, so its bytes are
// anyone's. The input is a journal after one byte that says where to split
// it. Whatever the bytes, the reader refuses them with a reason and leaves
// the records it was given as they were, or it reads records that the
// journal's writer writes again into a journal that reads back to the very
// same records, and that written once more is the same bytes. And a reader
// that stops at a line and reads on from there, with what it knew carried
// through a sync's mark as the append reads on, comes to what one that read
// the journal whole did, or is refused where that one was; so does one that
// passes over every entry, but for the entries.
#include "journal.h"
#include "sync_marks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace
{

[[noreturn]] void
fail (const char *what)
{
  std::fprintf (stderr, "journal_fuzzer: %s\n", what);
  std::abort ();
}

std::string
name_of (const names &table, uint32_t n)
{
  return n == no_name ? "-" : "+" + std::string (table.all[n]);
}

std::string
id_of (const journal_set &set, const entry_id &id)
{
  return id.machine == no_name ? "-"
                               : name_of (set.machines, id.machine) + ":"
                                     + std::to_string (id.seq);
}

// What SET and FACTS hold, in words that do not depend on how the tables
// number their strings.
std::string
said (const journal_set &set, const journal_facts &facts)
{
  std::string words = name_of (set.machines, facts.machine) + " "
                      + std::string (facts.host) + " "
                      + std::to_string (facts.last_seq) + " "
                      + std::to_string (facts.last_record) + "\n";
  for (const journal_entry &e : set.entries)
    words += "E " + id_of (set, e.id) + " "
             + (e.where.time == no_time ? "-" : std::to_string (e.where.time))
             + " " + name_of (set.hosts, e.where.host) + " "
             + name_of (set.folders, e.where.folder) + " "
             + name_of (set.sessions, e.where.session) + " ["
             + std::string (e.text) + "]\n";
  for (const tombstone &t : set.tombstones)
    words += (t.redaction ? "R " : "X ") + id_of (set, t.id) + " "
             + id_of (set, t.target) + " " + id_of (set, t.before) + " ["
             + std::string (t.text) + "]\n";
  for (const acknowledgement &a : set.acks)
    words += "A " + name_of (set.machines, a.by) + " "
             + name_of (set.machines, a.machine) + " " + std::to_string (a.seq)
             + "\n";
  std::vector<std::string> merged;
  for (const auto &[machine, seq] : facts.merged)
    merged.push_back (name_of (set.machines, machine) + " "
                      + std::to_string (seq));
  std::sort (merged.begin (), merged.end ());
  for (const std::string &m : merged)
    words += "merged " + m + "\n";
  return words;
}

// The records of SET written again as a journal: the entries and the
// tombstones in the order of their sequence numbers, as a reader must
// find them, then the acknowledgements.
std::string
rewritten (const journal_set &set, const journal_facts &facts)
{
  journal_writer w (set);
  w.header (facts.machine, facts.last_seq, facts.host);
  size_t e = 0, t = 0;
  while (e < set.entries.size () || t < set.tombstones.size ())
    if (t == set.tombstones.size ()
        || (e < set.entries.size ()
            && set.entries[e].id.seq < set.tombstones[t].id.seq))
      w.entry (set.entries[e++]);
    else
      w.removal (set.tombstones[t++]);
  for (const acknowledgement &a : set.acks)
    w.ack (a.machine, a.seq);
  return std::move (w.bytes);
}

// Reads BYTES whole into SET and FACTS, as a sync reads a journal.
bool
read_whole (std::string_view bytes, journal_set &set, journal_facts &facts)
{
  std::string error;
  bool read = read_journal (bytes, "", set, facts, error);
  if (!read
      && (error.empty () || !set.entries.empty () || !set.tombstones.empty ()
          || !set.acks.empty ()))
    fail ("a journal refused without a reason, or with records kept");
  return read;
}

// Reads BYTES in two, its first LINES lines and then the rest, the facts
// of the first carried through a mark into a set of their own: whether
// that read them, and what it holds.
bool
read_split (std::string_view bytes, size_t lines, std::string &words)
{
  size_t at = 0;
  for (size_t k = 0; k < lines && at < bytes.size (); k++)
    {
      size_t end = bytes.find ('\n', at);
      at = end == std::string_view::npos ? bytes.size () : end + 1;
    }
  journal_set first, second;
  journal_facts facts;
  std::string error;
  if (!read_journal (bytes.substr (0, at), "", first, facts, error))
    return false;
  struct stat st = {};
  journal_mark mark = mark_journal ("journal", st, 0, first, facts);
  journal_facts on = facts_of (mark, second);
  on.host = facts.host;
  size_t entries = second.entries.size ();
  // The records read first, taken into the set that reads on, as the
  // history holds them.
  second.entries = first.entries;
  second.tombstones = first.tombstones;
  second.acks = first.acks;
  for (journal_entry &e : second.entries)
    {
      e.id.machine
          = second.machines.number_of (first.machines.all[e.id.machine]);
      for (auto [n, from, to] :
           { std::tuple{ &e.where.host, &first.hosts, &second.hosts },
             std::tuple{ &e.where.folder, &first.folders, &second.folders },
             std::tuple{ &e.where.session, &first.sessions,
                         &second.sessions } })
        if (*n != no_name)
          *n = to->number_of (from->all[*n]);
    }
  for (tombstone &t : second.tombstones)
    for (entry_id *id : { &t.id, &t.target, &t.before })
      if (id->machine != no_name)
        id->machine
            = second.machines.number_of (first.machines.all[id->machine]);
  for (acknowledgement &a : second.acks)
    {
      a.by = second.machines.number_of (first.machines.all[a.by]);
      a.machine = second.machines.number_of (first.machines.all[a.machine]);
    }
  bool read = read_journal_records (bytes.substr (at), second, on, error);
  if (!read
      && (error.empty ()
          || second.entries.size () != first.entries.size () + entries
          || second.tombstones.size () != first.tombstones.size ()
          || second.acks.size () != first.acks.size ()))
    fail ("records refused without a reason, or with records kept");
  words = said (second, on);
  return read;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const unsigned char *data, size_t size)
{
  if (size < 1)
    return 0;
  std::string_view bytes ((const char *) data + 1, size - 1);
  journal_set set;
  journal_facts facts;
  bool read = read_whole (bytes, set, facts);
  std::string split;
  size_t lines = std::count (bytes.begin (), bytes.end (), '\n');
  if (lines > 0 && read_split (bytes, 1 + data[0] % lines, split) != read)
    fail ("read in two, a journal is read otherwise than whole");
  if (!read)
    return 0;
  std::string words = said (set, facts);
  if (split != words)
    fail ("read in two, a journal gives other records than whole");
  // A reader told that it knows every entry passes over them and comes
  // to the same dictionary, numbers and other records, as the mark of a
  // journal just written is taken.
  journal_set skimmed, without_entries = set;
  journal_facts skimmed_facts;
  std::string error;
  without_entries.entries.clear ();
  if (!read_journal (bytes, "", skimmed, skimmed_facts, error,
                     [] (uint32_t, uint64_t) { return true; })
      || said (skimmed, skimmed_facts) != said (without_entries, facts))
    fail ("a journal read past its entries gives other records");
  std::string again = rewritten (set, facts);
  journal_set set_again;
  journal_facts facts_again;
  if (!read_whole (again, set_again, facts_again))
    fail ("a journal written again cannot be read");
  if (said (set_again, facts_again) != words)
    fail ("a journal written again gives other records");
  if (rewritten (set_again, facts_again) != again)
    fail ("a journal written once more is other bytes");
  return 0;
}
