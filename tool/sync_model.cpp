// The sync's reckoning. What was typed, deleted or redacted here since the
// last sync is found by aligning the history with what that sync left, so
// that it holds for any program that changed the history, this tool's
// rewrites, other tools and hand edits alike. An entry is live while no
// journal deletes it; it reads as the redaction that no other redaction
// of it redacts further, and two such redactions, made on two machines
// that had not seen each other's, leave no safe text, so they delete it.
// An entry of another machine that the last sync wrote stays while the
// history holds it, also when its journal is refused or gone: only a
// deletion takes it out, never a journal that cannot be read.
#include "sync_model.h"
#include "align.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace
{

// What the journals say of one entry.
struct standing
{
  bool known = false;              // the model holds its entry
  bool deleted = false;            // some journal deletes it
  bool conflict = false;           // redacted two ways that no one reconciled
  const tombstone *leaf = nullptr; // the redaction it reads as
  bool dead () const { return deleted || conflict; }
};

// Where the tables of ids of SET stop being arrays.
uint64_t
dense_limit (const journal_set &set)
{
  return 4 * (set.entries.size () + set.tombstones.size ()) + 1024;
}

// The records of a journal set, indexed by the ids they are about.
struct model
{
  journal_set &set;
  explicit model (journal_set &s)
    : set (s), first (UINT32_MAX, dense_limit (s)),
      deleted (0, dense_limit (s))
  {
  }
  by_id<uint32_t> first;
  std::vector<uint32_t> next_same; // entries that share an id, chained
  std::vector<char> repeated;      // a copy of an entry already there
  by_id<char> deleted;
  std::unordered_map<entry_id, std::vector<uint32_t>, entry_id_hash>
      redactions;

  void add_entry (uint32_t i)
  {
    const journal_entry &e = set.entries[i];
    next_same.push_back (UINT32_MAX);
    repeated.push_back (0);
    uint32_t &at = first[e.id];
    if (at == UINT32_MAX)
      {
        at = i;
        return;
      }
    // A conflict copy repeats its journal's records, or holds others of a
    // machine whose id two machines share: those are kept, each once.
    for (uint32_t j = at;; j = next_same[j])
      {
        const journal_entry &other = set.entries[j];
        if (other.text == e.text && other.where.time == e.where.time)
          {
            repeated[i] = 1;
            return;
          }
        if (next_same[j] == UINT32_MAX)
          {
            next_same[j] = i;
            return;
          }
      }
  }

  void add_tombstone (uint32_t i)
  {
    const tombstone &t = set.tombstones[i];
    if (t.redaction)
      redactions[t.target].push_back (i);
    else
      deleted[t.target] = 1;
  }

  // Whether the redaction T is redacted further by another of GROUP.
  bool superseded (const tombstone &t,
                   const std::vector<uint32_t> &group) const
  {
    for (uint32_t j : group)
      if (set.tombstones[j].before == t.id)
        return true;
    return false;
  }

  // The redactions of ID that no other redacts further, each once. Two
  // machines that redacted it alike, each before seeing the other's, left
  // two of them with one text.
  std::vector<const tombstone *> leaves (const entry_id &id) const
  {
    std::vector<const tombstone *> found;
    auto group = redactions.find (id);
    if (group == redactions.end ())
      return found;
    for (uint32_t j : group->second)
      {
        const tombstone &t = set.tombstones[j];
        bool again = false;
        for (const tombstone *f : found)
          again |= f->id == t.id;
        if (!again && !superseded (t, group->second))
          found.push_back (&t);
      }
    return found;
  }

  standing of (const entry_id &id) const
  {
    standing s;
    s.known = first.get (id) != UINT32_MAX;
    s.deleted = deleted.get (id) != 0;
    if (s.deleted || redactions.empty ())
      return s;
    for (const tombstone *t : leaves (id))
      {
        s.conflict |= s.leaf != nullptr && s.leaf->text != t->text;
        s.leaf = t;
      }
    return s;
  }

  std::string_view text_of (const journal_entry &e, const standing &s) const
  {
    return s.leaf != nullptr ? s.leaf->text : e.text;
  }
};

// ENTRIES sorted by BEFORE, found as the runs that are in order already
// and merged two by two: each journal's entries are in time order but for a
// few, so a sync of three journals is two merges, not a sort.
template <typename less>
void
merge_sort (std::vector<uint32_t> &entries, less before)
{
  std::vector<size_t> runs = { 0 };
  for (size_t i = 1; i < entries.size (); i++)
    if (before (entries[i], entries[i - 1]))
      runs.push_back (i);
  runs.push_back (entries.size ());
  while (runs.size () > 2)
    {
      std::vector<size_t> merged = { 0 };
      for (size_t r = 0; r + 2 < runs.size (); r += 2)
        {
          std::inplace_merge (entries.begin () + (ptrdiff_t) runs[r],
                              entries.begin () + (ptrdiff_t) runs[r + 1],
                              entries.begin () + (ptrdiff_t) runs[r + 2],
                              before);
          merged.push_back (runs[r + 2]);
        }
      if (runs.size () % 2 == 0)
        merged.push_back (runs.back ());
      runs = std::move (merged);
    }
}

// A line of the history as the last sync left it.
struct base_line
{
  entry_id id;
  int64_t time;
  uint64_t hash;
};

// One sync's work on its input.
struct planner
{
  sync_input &in;
  journal_set &set;
  model m;
  sync_plan plan;
  uint64_t seq;
  std::vector<base_line> base;
  size_t snapshotted = 0;       // base[0, snapshotted) is the snapshot's
  bool own_lost = false;        // this machine's journal lacks what it wrote
  std::vector<uint64_t> hashes; // of the history's lines
      // The entries of other machines that the history holds as the last sync
  // wrote them: a line of the base, and the line that holds it.
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  // The entries this machine adds to its journal, among those the model
  // took from the history.
  std::vector<uint32_t> fresh;

  explicit planner (sync_input &i)
    : in (i), set (*i.set), m (*i.set),
      seq (std::max (i.own_seq, i.last->own_seq))
  {
    for (uint32_t e = 0; e < set.entries.size (); e++)
      m.add_entry (e);
    for (uint32_t t = 0; t < set.tombstones.size (); t++)
      m.add_tombstone (t);
    plan.first_entry = set.entries.size ();
    plan.first_tombstone = set.tombstones.size ();
    if (i.last->entries.empty ())
      journaled.fill (set);
  }

  // On a first sync, the entries of the journals that have a time, by it:
  // a history that holds one already, its text typed to the millisecond
  // then (copied from another machine, or synced before from this one,
  // whose state was lost), holds that entry, not one typed again. An open
  // table, since a first sync meets every entry of every machine.
  struct by_time
  {
    std::vector<int64_t> times;
    std::vector<uint32_t> entries; // UINT32_MAX: empty, or taken already
    size_t mask = 0;

    static size_t slot (int64_t time)
    {
      return (size_t) (((uint64_t) time * 0x9e3779b97f4a7c15ULL) >> 20);
    }

    void fill (const journal_set &set)
    {
      size_t size = 16;
      while (size < 2 * set.entries.size ())
        size *= 2;
      times.assign (size, no_time);
      entries.assign (size, UINT32_MAX);
      mask = size - 1;
      for (uint32_t e = 0; e < set.entries.size (); e++)
        if (int64_t time = set.entries[e].where.time; time != no_time)
          {
            size_t at = slot (time) & mask;
            while (entries[at] != UINT32_MAX)
              at = (at + 1) & mask;
            times[at] = time;
            entries[at] = e;
          }
    }

    // The entry typed at TIME as TEXT, now taken; false when none is.
    bool take (const journal_set &set, int64_t time, std::string_view text)
    {
      if (mask == 0 || time == no_time)
        return false;
      for (size_t at = slot (time) & mask; times[at] != no_time;
           at = (at + 1) & mask)
        if (times[at] == time && entries[at] != UINT32_MAX
            && set.entries[entries[at]].text == text)
          {
            entries[at] = UINT32_MAX;
            return true;
          }
      return false;
    }
  };
  by_time journaled;

  void typed (size_t line)
  {
    entry_context where = in.context_of (line);
    if (journaled.take (set, where.time, in.lines[line]))
      return;
    set.entries.push_back ({ { in.own, ++seq }, where, in.lines[line] });
    m.add_entry ((uint32_t) set.entries.size () - 1);
    fresh.push_back ((uint32_t) set.entries.size () - 1);
    plan.typed++;
    if (in.typed)
      in.typed ();
  }

  void remove (const entry_id &target, bool redaction, entry_id before,
               std::string_view text)
  {
    set.tombstones.push_back (
        { { in.own, ++seq }, target, redaction, before, text });
    m.add_tombstone ((uint32_t) set.tombstones.size () - 1);
  }

  void deleted (const base_line &b)
  {
    if (m.of (b.id).dead ())
      return;
    remove (b.id, false, {}, {});
    plan.deleted++;
  }

  // The text that the history held as the entry ID when the last sync
  // wrote it: its redaction's, or its journal's record's; false when its
  // journal was not read.
  bool written_text (const entry_id &id, std::string_view &text)
  {
    standing s = m.of (id);
    if (s.leaf != nullptr)
      {
        text = s.leaf->text;
        return true;
      }
    const written *w = written_entry (id);
    if (w == nullptr)
      return false;
    text = w->text;
    return true;
  }

  // Where and when the entry ID was typed, as its journal's record says:
  // for an entry of the history whose record in the sidecar was lost, to a
  // sync killed between the sidecar's rename and the history's, say.
  bool written_where (const entry_id &id, entry_context &where)
  {
    const written *w = written_entry (id);
    if (w == nullptr)
      return false;
    std::string_view rest = w->line.substr (2);
    auto field = [&rest] () {
      std::string_view f = rest.substr (0, rest.find (' '));
      rest.remove_prefix (std::min (rest.size (), f.size () + 1));
      return f;
    };
    auto named = [&field] (const std::vector<uint32_t> &numbers) {
      std::string_view f = field ();
      uint64_t n = std::strtoull (std::string (f).c_str (), nullptr, 10);
      return f == "-" || n >= numbers.size () ? no_name : numbers[n];
    };
    field ();
    std::string_view time = field ();
    where.time = time == "-" ? no_time
                             : (int64_t) std::strtoull (
                                 std::string (time).c_str (), nullptr, 10);
    where.host = named (w->facts->hosts);
    where.folder = named (w->facts->folders);
    where.session = named (w->facts->sessions);
    return true;
  }

  // An E line of a journal, its text and what its journal's reader found.
  struct written
  {
    std::string_view text, line;
    const journal_facts *facts;
  };
  std::unordered_map<uint32_t, std::unordered_map<uint64_t, written>>
      written_entries;

  // The E line of the entry ID, found in its machine's journals' bytes the
  // first time one of that machine's is asked for; null when none holds it.
  const written *written_entry (const entry_id &id)
  {
    auto [at, added] = written_entries.try_emplace (id.machine);
    if (added)
      for (const sync_input::journal_read &j : in.journal_bytes)
        if (j.machine == id.machine)
          index_entries (j, at->second);
    auto found = at->second.find (id.seq);
    return found != at->second.end () ? &found->second : nullptr;
  }

  // The E lines of the journal J, by their SEQ.
  void index_entries (const sync_input::journal_read &j,
                      std::unordered_map<uint64_t, written> &lines)
  {
    std::string_view bytes = j.bytes;
    for (size_t at = bytes.find ('\n') + 1; at < bytes.size ();)
      {
        size_t end = bytes.find ('\n', at);
        std::string_view line = bytes.substr (at, end - at);
        at = end + 1;
        if (!line.starts_with ("E "))
          continue;
        size_t field = 0;
        for (int k = 0; k < 6 && field != std::string_view::npos; k++)
          field = line.find (' ', field) + 1;
        if (field == 0 || field > line.size ())
          continue;
        std::string_view text = line.substr (field);
        std::string plain;
        if (text.find ('\\') != std::string_view::npos)
          {
            if (!unescape_into (text, plain))
              continue;
            text = set.kept.emplace_back (std::move (plain));
          }
        lines[std::strtoull (line.data () + 2, nullptr, 10)]
            = { text, line, j.facts };
      }
  }

  // Whether LINE took the place of the entry of the base B: as a redaction
  // does, keeping its time, which the sidecar gives; where neither has a
  // time, keeping at least half of the longer line, at its ends, as a
  // redaction of a word in it does. An entry deleted on another machine,
  // whose journal then drops its text, is taken to be redacted here too
  // where lines follow, so that the redaction falls with it; at the end,
  // where shells append, a line may as well be one typed since.
  bool took_the_place (size_t b, size_t line, bool at_end)
  {
    const base_line &was = base[b];
    int64_t time = in.context_of (line).time;
    if (time != no_time && was.time != no_time)
      return time == was.time;
    std::string_view old, now = in.lines[line];
    if (!written_text (was.id, old))
      return !at_end && m.of (was.id).dead ();
    size_t prefix = 0, longest = std::max (old.size (), now.size ());
    while (prefix < old.size () && prefix < now.size ()
           && old[prefix] == now[prefix])
      prefix++;
    size_t suffix = 0;
    while (suffix < old.size () - prefix && suffix < now.size () - prefix
           && old[old.size () - 1 - suffix] == now[now.size () - 1 - suffix])
      suffix++;
    return 2 * (prefix + suffix) >= longest;
  }

  // The line that took the place of B: its redaction.
  void replaced (size_t b, size_t line)
  {
    const base_line &was = base[b];
    standing s = m.of (was.id);
    if (s.dead ())
      return;
    // Redacted alike on another machine: the entry stays as both read it,
    // taken from the history where the journals gave the model no entry.
    if (s.leaf != nullptr && s.leaf->text == in.lines[line])
      {
        if (!s.known)
          take (b, line);
        return;
      }
    // Redacted further, every redaction that it read as is redacted, so
    // that none of them stays one that no other redacts further.
    std::vector<const tombstone *> before = m.leaves (was.id);
    if (before.empty ())
      remove (was.id, true, {}, in.lines[line]);
    std::vector<entry_id> ids;
    for (const tombstone *t : before)
      ids.push_back (t->id);
    for (const entry_id &id : ids)
      remove (was.id, true, id, in.lines[line]);
    plan.redacted++;
    if (!s.known)
      take (b, line);
  }

  // B, which the history holds as LINE, into the model, the line and the
  // sidecar giving what the snapshot does not hold. An entry of this
  // machine's that its journal lost goes to it again, under a new id, and
  // the old one is given up.
  void take (size_t b, size_t line)
  {
    const base_line &was = base[b];
    entry_context where = in.context_of (line);
    where.time = was.time;
    entry_id id = was.id;
    bool again = id.machine == in.own && own_lost;
    if (again)
      {
        remove (id, false, {}, {});
        id = { in.own, ++seq };
      }
    set.entries.push_back ({ id, where, in.lines[line] });
    m.add_entry ((uint32_t) set.entries.size () - 1);
    if (again)
      fresh.push_back ((uint32_t) set.entries.size () - 1);
  }

  void kept_line (size_t b, size_t line)
  {
    const base_line &was = base[b];
    standing s = m.of (was.id);
    plan.deleted_elsewhere += s.dead ();
    plan.redacted_elsewhere
        += !s.dead () && s.leaf != nullptr && s.leaf->text != in.lines[line];
    if (b >= snapshotted || s.dead ())
      return;
    if ((was.id.machine == in.own && own_lost) || s.leaf != nullptr)
      take (b, line);
    else
      kept.push_back ({ (uint32_t) b, (uint32_t) line });
  }

  // The lines [FROM_BASE, TO_BASE) of the base that the history no longer
  // holds where [FROM, TO) of its lines stand: a line there that took the
  // place of one of them (took_the_place) is its redaction, the rest of
  // them were deleted, and the rest of the lines typed. The pairs are the
  // most that keep their order, found by a table for the few lines a
  // change leaves, one by one in order for more. A redaction taken for a
  // deletion and a line typed anew would escape a deletion or a redaction
  // of the entry on another machine; a line typed in the place of a
  // deleted one, taken for its redaction, would fall with them.
  void hunk (size_t from_base, size_t to_base, size_t from, size_t to)
  {
    size_t k = to_base - from_base, n = to - from;
    bool at_end = to == in.lines.size ();
    std::vector<std::pair<size_t, size_t>> pairs;
    if (k > 0 && n > 0 && k * n <= 4096)
      {
        std::vector<std::vector<uint16_t>> most (
            k + 1, std::vector<uint16_t> (n + 1, 0));
        for (size_t i = k; i-- > 0;)
          for (size_t j = n; j-- > 0;)
            most[i][j] = took_the_place (from_base + i, from + j, at_end)
                             ? most[i + 1][j + 1] + 1
                             : std::max (most[i + 1][j], most[i][j + 1]);
        for (size_t i = 0, j = 0; i < k && j < n;)
          if (most[i][j] == most[i + 1][j])
            i++;
          else if (most[i][j] == most[i][j + 1])
            j++;
          else
            pairs.push_back ({ from_base + i++, from + j++ });
      }
    else
      for (size_t i = 0; i < std::min (k, n); i++)
        if (took_the_place (from_base + i, from + i, at_end))
          pairs.push_back ({ from_base + i, from + i });
    pairs.push_back ({ to_base, to });
    size_t b = from_base, line = from;
    for (const auto &[pb, pl] : pairs)
      {
        for (; b < pb; b++)
          deleted (base[b]);
        for (; line < pl; line++)
          typed (line);
        if (pb < to_base)
          replaced (b++, line++);
      }
  }

  void read_base ()
  {
    const snapshot &last = *in.last;
    std::vector<uint32_t> machine;
    for (const std::string &id : last.machines)
      machine.push_back (set.machines.number_of (id));
    base.reserve (last.entries.size ());
    for (const snapshot_entry &e : last.entries)
      base.push_back ({ { machine[e.machine], e.seq }, e.time, e.hash });
    snapshotted = base.size ();
    own_lost = in.own_seq < last.own_seq;
    // A sync that stopped after writing this machine's journal: its
    // entries are lines of the history already.
    for (size_t i = 0; i < in.own_entries; i++)
      {
        const journal_entry &e = set.entries[i];
        if (e.id.seq > last.own_seq)
          base.push_back ({ e.id, e.where.time,
                            line_hash (e.text.data (), e.text.size ()) });
      }
  }

  // Whether the history's first lines are those that the last sync left,
  // as they were: then it only grew since, and needs no aligning.
  bool only_grew () const
  {
    const snapshot &last = *in.last;
    size_t n = last.entries.size ();
    if (base.size () != snapshotted || hashes.size () < n)
      return false;
    bool same = true;
    for (size_t i = 0; same && i < n; i++)
      same = hashes[i] == base[i].hash;
    return same;
  }

  void local_changes ()
  {
    read_base ();
    hashes.reserve (in.lines.size ());
    for (std::string_view line : in.lines)
      hashes.push_back (line_hash (line.data (), line.size ()));
    if (only_grew ())
      {
        for (size_t i = 0; i < base.size (); i++)
          kept_line (i, i);
        for (size_t line = base.size (); line < in.lines.size (); line++)
          typed (line);
        return;
      }
    std::vector<uint64_t> base_hashes;
    base_hashes.reserve (base.size ());
    for (const base_line &b : base)
      base_hashes.push_back (b.hash);
    std::vector<aligned_pair> pairs = align_lines (base_hashes, hashes);
    pairs.push_back ({ base.size (), in.lines.size () });
    size_t from_base = 0, from = 0;
    for (const aligned_pair &p : pairs)
      {
        hunk (from_base, p.old_line, from, p.new_line);
        if (p.old_line < base.size ())
          kept_line (p.old_line, p.new_line);
        from_base = p.old_line + 1;
        from = p.new_line + 1;
      }
  }

  void acknowledge ()
  {
    for (const auto &[machine, last] : in.last_seqs)
      {
        auto merged = in.merged.find (machine);
        if (machine != in.own && last > 0
            && (merged == in.merged.end () || merged->second < last))
          plan.acks.push_back ({ in.own, machine, last });
      }
    std::sort (plan.acks.begin (), plan.acks.end (),
               [this] (const acknowledgement &a, const acknowledgement &b) {
                 return set.machines.all[a.machine]
                        < set.machines.all[b.machine];
               });
  }

  // An entry of the result: a number of the set's entries, or with KEPT a
  // number of KEPT's.
  static constexpr uint32_t kept_mark = 1u << 31;

  const base_line &kept_base (uint32_t r) const
  {
    return base[kept[r & ~kept_mark].first];
  }
  size_t kept_line_of (uint32_t r) const
  {
    return kept[r & ~kept_mark].second;
  }
  entry_id id_of (uint32_t r) const
  {
    return r & kept_mark ? kept_base (r).id : set.entries[r].id;
  }
  int64_t time_of (uint32_t r) const
  {
    return r & kept_mark ? kept_base (r).time : set.entries[r].where.time;
  }
  std::string_view text_of (uint32_t r) const
  {
    return r & kept_mark ? in.lines[kept_line_of (r)] : set.entries[r].text;
  }
  uint64_t hash_of (uint32_t r) const
  {
    if (r & kept_mark)
      return hashes[kept_line_of (r)];
    std::string_view text = set.entries[r].text;
    return line_hash (text.data (), text.size ());
  }

  // The live entries, each entry's text made the one it reads as, in the
  // order of the history. After the compaction, which needs the texts the
  // journal holds.
  void result ()
  {
    plan.result.reserve (set.entries.size () + kept.size ());
    for (uint32_t i = 0; i < set.entries.size (); i++)
      {
        journal_entry &e = set.entries[i];
        standing s = m.of (e.id);
        if (m.repeated[i] || s.dead ())
          continue;
        e.text = m.text_of (e, s);
        plan.result.push_back (i);
        plan.from_others += i < plan.first_entry && e.id.machine != in.own;
      }
    for (uint32_t k = 0; k < kept.size (); k++)
      plan.result.push_back (k | kept_mark);
    std::vector<uint32_t> rank (set.machines.all.size ());
    std::vector<uint32_t> order (rank.size ());
    for (uint32_t i = 0; i < order.size (); i++)
      order[i] = i;
    std::sort (order.begin (), order.end (), [this] (uint32_t a, uint32_t b) {
      return set.machines.all[a] < set.machines.all[b];
    });
    for (uint32_t i = 0; i < order.size (); i++)
      rank[order[i]] = i;
    merge_sort (plan.result, [this, &rank] (uint32_t i, uint32_t j) {
      int64_t a = time_of (i), b = time_of (j);
      if ((a != no_time) != (b != no_time))
        return b != no_time;
      if (a != b)
        return a < b;
      entry_id x = id_of (i), y = id_of (j);
      if (x.machine != y.machine)
        return rank[x.machine] < rank[y.machine];
      if (x.seq != y.seq)
        return x.seq < y.seq;
      return text_of (i) < text_of (j);
    });
  }

  // The history's bytes, or none when they are the history as it is.
  void history_bytes ()
  {
    plan.same = plan.result.size () == in.lines.size ();
    for (size_t i = 0; plan.same && i < plan.result.size (); i++)
      plan.same = text_of (plan.result[i]) == in.lines[i];
    if (plan.same)
      return;
    size_t size = plan.result.size ();
    for (uint32_t r : plan.result)
      size += text_of (r).size ();
    plan.bytes.reserve (size);
    for (uint32_t r : plan.result)
      {
        plan.bytes += text_of (r);
        plan.bytes += '\n';
      }
  }

  // The origin, among PLAN's, of an entry typed in WHERE.
  uint32_t origin_of (const entry_context &where)
  {
    if (where.host == no_name && where.folder == no_name
        && where.session == no_name)
      return HISTORY_NO_ORIGIN;
    auto [at, added] = origins.try_emplace (
        std::tuple{ where.session, where.host, where.folder },
        (uint32_t) plan.origins.size ());
    if (!added)
      return at->second;
    plan.origins.push_back (origin_in (set, where));
    return at->second;
  }

  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> origins;

  // The origin of the entry R of the result: a line kept from the last
  // sync has the one its record in the sidecar gives, or, where the record
  // is lost, the one its journal gives, which every machine writes alike.
  template <typename sidecar_origin>
  uint32_t origin_in_result (uint32_t r, sidecar_origin &from_sidecar)
  {
    const history_contexts &old = *in.sidecar;
    entry_context where;
    if (!(r & kept_mark))
      return origin_of (set.entries[r].where);
    size_t line = kept_line_of (r);
    if (line < old.entries && old.of[line].time_ms != HISTORY_NO_TIME)
      return from_sidecar (old.of[line].origin);
    return written_where (id_of (r), where) ? origin_of (where)
                                            : HISTORY_NO_ORIGIN;
  }

  // Each entry's context for the sidecar, and whether they differ from
  // those the sidecar gives the history as it is. An entry kept from the
  // last sync has its line's origin, which is found once for each of the
  // sidecar's origins.
  void contexts ()
  {
    const history_contexts &old = *in.sidecar;
    std::vector<uint32_t> from_old (in.origins.size (), UINT32_MAX);
    auto from_sidecar = [&] (uint32_t o) {
      if (o >= from_old.size ())
        return HISTORY_NO_ORIGIN;
      if (from_old[o] == UINT32_MAX)
        from_old[o] = origin_of (in.origins[o]);
      return from_old[o];
    };
    plan.sidecar_differs = old.entries != plan.result.size ();
    plan.contexts.reserve (plan.result.size ());
    for (size_t i = 0; i < plan.result.size (); i++)
      {
        uint32_t r = plan.result[i];
        history_context made = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
        if (time_of (r) != no_time)
          {
            made.time_ms = time_of (r);
            made.origin = origin_in_result (r, from_sidecar);
          }
        plan.contexts.push_back (made);
        if (!plan.sidecar_differs)
          plan.sidecar_differs
              = old.of[i].time_ms != made.time_ms
                || (made.time_ms != HISTORY_NO_TIME
                    && from_sidecar (old.of[i].origin) != made.origin);
      }
  }

  void leave_snapshot ()
  {
    snapshot &next = plan.next;
    next.folder = in.last->folder;
    next.own_seq = seq;
    for (std::string_view machine : set.machines.all)
      next.machines.emplace_back (machine);
    next.entries.reserve (plan.result.size ());
    for (uint32_t r : plan.result)
      {
        uint64_t hash = hash_of (r);
        entry_id id = id_of (r);

        next.entries.push_back ({ id.machine, 0, id.seq, time_of (r), hash });
      }
  }

  // The records this machine adds to its journal, in its format: after
  // the dictionary lines the journal holds, or with a first line for a
  // journal not there yet. The entries of other machines that the model
  // took from the history lie among this machine's new ones.
  void appended ()
  {
    journal_writer w (set);
    if (in.own_facts != nullptr)
      w.knowing (*in.own_facts);
    else
      w.header (in.own, 0, in.host);
    size_t header = w.bytes.size ();
    size_t e = 0, t = plan.first_tombstone;
    while (e < fresh.size () || t < set.tombstones.size ())
      if (t == set.tombstones.size ()
          || (e < fresh.size ()
              && set.entries[fresh[e]].id.seq < set.tombstones[t].id.seq))
        w.entry (set.entries[fresh[e++]]);
      else
        w.removal (set.tombstones[t++]);
    for (const acknowledgement &a : plan.acks)
      w.ack (a.machine, a.seq);
    if (w.bytes.size () > header)
      plan.appended = std::move (w.bytes);
  }

  // What to do with this machine's redaction T: keep it (0), drop it (1),
  // or make it a deletion (2): its target was deleted, or it was redacted
  // further; or two redactions that no one reconciled leave no safe text.
  int redaction_fate (const tombstone &t) const
  {
    standing s = m.of (t.target);
    if (s.deleted || m.superseded (t, m.redactions.at (t.target)))
      return 1;
    return s.conflict ? 2 : 0;
  }

  // This machine's redaction numbered SEQ, which the set holds.
  const tombstone *own_redaction (const entry_id &target, uint64_t seq) const
  {
    auto group = m.redactions.find (target);
    if (group != m.redactions.end ())
      for (uint32_t j : group->second)
        if (set.tombstones[j].id == entry_id{ in.own, seq })
          return &set.tombstones[j];
    return nullptr;
  }

  // The seqs of this machine's entries that a journal deletes or redacts,
  // and whether one of its redactions must go; false when its journal
  // stays as it is.
  bool needs_compaction (std::unordered_map<uint64_t, standing> &touched)
  {
    bool redactions = false;
    for (const tombstone &t : set.tombstones)
      {
        if (t.target.machine == in.own)
          touched.emplace (t.target.seq, m.of (t.target));
        if (t.id.machine == in.own && t.redaction)
          redactions |= redaction_fate (t) != 0;
      }
    return !touched.empty () || redactions;
  }

  // An E line of this machine's journal as it stays: "" when its entry is
  // deleted, with the text it reads as when redacted.
  std::string own_entry_line (std::string_view line, const standing &s)
  {
    if (s.dead ())
      return "";
    if (s.leaf == nullptr)
      return std::string (line);
    size_t text = 0;
    for (int field = 0; field < 6 && text != std::string_view::npos; field++)
      text = line.find (' ', text) + 1;
    std::string kept (line.substr (0, text));
    escape_into (s.leaf->text, kept);
    return kept;
  }

  // This machine's journal, as it is and with what this sync appends, made
  // to keep only what a deleted or redacted entry still needs: its entries
  // that are deleted dropped, those redacted with the new text in place of
  // the old, its redactions that another redacted further or that a
  // deletion made moot dropped. Line by line, so that a large journal costs
  // a pass over its bytes.
  void compact ()
  {
    std::unordered_map<uint64_t, standing> touched;
    if (!needs_compaction (touched))
      return;
    std::string bytes = std::string (in.own_bytes) + plan.appended;
    std::string out;
    out.reserve (bytes.size ());
    journal_writer header (set);
    header.header (in.own, seq, in.host);
    out += header.bytes;
    bool changed = false;
    size_t at = bytes.find ('\n') + 1;
    while (at < bytes.size ())
      {
        size_t end = bytes.find ('\n', at);
        std::string_view line (bytes.data () + at, end - at);
        at = end + 1;
        std::string kept (line);
        uint64_t number = std::strtoull (line.data () + 2, nullptr, 10);
        if (line.starts_with ("E ") && touched.contains (number))
          kept = own_entry_line (line, touched[number]);
        else if (line.starts_with ("R "))
          {
            size_t from = line.find (' ', 2) + 1, to = line.find (' ', from);
            std::string_view target = line.substr (from, to - from);
            size_t colon = target.find (':');
            entry_id id{ set.machines.number_of (target.substr (0, colon)),
                         std::strtoull (target.data () + colon + 1, nullptr,
                                        10) };
            const tombstone *t = own_redaction (id, number);
            int fate = t != nullptr ? redaction_fate (*t) : 0;
            if (fate == 1)
              kept.clear ();
            else if (fate == 2)
              kept = "X " + std::string (line.substr (2, to - 2));
          }
        changed |= kept != line;
        if (!kept.empty ())
          out += kept + "\n";
      }
    if (changed)
      plan.compacted = std::move (out);
  }
};

} // namespace

history_origin
origin_in (const journal_set &set, const entry_context &where)
{
  history_origin o = { 0, nullptr, 0, nullptr, 0 };
  if (where.session != no_name)
    o.session = std::strtoull (
        std::string (set.sessions.all[where.session]).c_str (), nullptr, 16);
  if (where.host != no_name)
    {
      o.host = set.hosts.all[where.host].data ();
      o.host_length = set.hosts.all[where.host].size ();
    }
  if (where.folder != no_name)
    {
      o.folder = set.folders.all[where.folder].data ();
      o.folder_length = set.folders.all[where.folder].size ();
    }
  return o;
}

sync_plan
plan_sync (sync_input &in)
{
  planner p (in);
  p.local_changes ();
  p.acknowledge ();
  p.appended ();
  p.compact ();
  p.result ();
  p.history_bytes ();
  p.contexts ();
  p.leave_snapshot ();
  return std::move (p.plan);
}

by_id<char>
snapshot_ids (const snapshot &last, journal_set &set)
{
  by_id<char> ids (0, 4 * last.entries.size () + 1024);
  std::vector<uint32_t> machine;
  for (const std::string &id : last.machines)
    machine.push_back (set.machines.number_of (id));
  for (const snapshot_entry &e : last.entries)
    ids[{ machine[e.machine], e.seq }] = 1;
  return ids;
}
