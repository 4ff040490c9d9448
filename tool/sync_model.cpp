// The sync's reckoning. What was typed, deleted or redacted here since the
// last sync is found by aligning the history with what that sync left, so
// that it holds for any program that changed the history, this tool's
// rewrites, other tools and hand edits alike. An entry is live while no
// journal deletes it; it reads as the redaction that no other redaction
// of it redacts further, and two such redactions, made on two machines
// that had not seen each other's, leave no safe text, so they delete it.
#include "sync_model.h"
#include "align.h"

#include <algorithm>
#include <unordered_set>

namespace
{

// What the journals say of one entry.
struct standing
{
  bool known = false;              // some journal holds its entry
  bool deleted = false;            // some journal deletes it
  bool conflict = false;           // redacted two ways that no one reconciled
  const tombstone *leaf = nullptr; // the redaction it reads as
  bool dead () const { return deleted || conflict; }
};

// The records of a journal set, indexed by the ids they are about.
struct model
{
  journal_set &set;
  explicit model (journal_set &s) : set (s) {}
  std::unordered_map<entry_id, uint32_t, entry_id_hash> first;
  std::vector<uint32_t> next_same; // entries that share an id, chained
  std::vector<char> repeated;      // a copy of an entry already there
  std::unordered_set<entry_id, entry_id_hash> deleted;
  std::unordered_map<entry_id, std::vector<uint32_t>, entry_id_hash>
      redactions;

  void add_entry (uint32_t i)
  {
    const journal_entry &e = set.entries[i];
    next_same.push_back (UINT32_MAX);
    repeated.push_back (0);
    auto [at, added] = first.emplace (e.id, i);
    if (added)
      return;
    // A conflict copy repeats its journal's records, or holds others of a
    // machine whose id two machines share: those are kept, each once.
    for (uint32_t j = at->second;; j = next_same[j])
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
      deleted.insert (t.target);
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

  standing of (const entry_id &id) const
  {
    standing s;
    s.known = first.contains (id);
    s.deleted = deleted.contains (id);
    auto group = redactions.find (id);
    if (s.deleted || group == redactions.end ())
      return s;
    for (uint32_t j : group->second)
      {
        const tombstone &t = set.tombstones[j];
        if (superseded (t, group->second)
            || (s.leaf != nullptr && s.leaf->id == t.id))
          continue;
        s.conflict = s.leaf != nullptr;
        s.leaf = &t;
        if (s.conflict)
          break;
      }
    return s;
  }

  std::string_view text_of (const journal_entry &e, const standing &s) const
  {
    return s.leaf != nullptr ? s.leaf->text : e.text;
  }
};

// A line of the history as the last sync left it.
struct base_line
{
  entry_id id;
  int64_t time;
  uint64_t hash;
};

// An entry of a journal that was not read this time, which the history
// still holds: kept as it was.
struct carried
{
  entry_id id;
  entry_context where;
  std::string_view text;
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
  std::vector<carried> kept;

  explicit planner (sync_input &i)
    : in (i), set (*i.set), m (*i.set), seq (i.own_seq)
  {
    for (uint32_t e = 0; e < set.entries.size (); e++)
      m.add_entry (e);
    for (uint32_t t = 0; t < set.tombstones.size (); t++)
      m.add_tombstone (t);
    plan.first_entry = set.entries.size ();
    plan.first_tombstone = set.tombstones.size ();
  }

  void typed (size_t line)
  {
    set.entries.push_back (
        { { in.own, ++seq }, in.contexts[line], in.lines[line] });
    m.add_entry ((uint32_t) set.entries.size () - 1);
    plan.typed++;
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

  // The line that took the place of B: its redaction, unless the sidecar
  // says it was typed at another time, so that it is an entry of its own.
  void replaced (const base_line &b, size_t line)
  {
    int64_t time = in.contexts[line].time;
    if (time != no_time && b.time != no_time && time != b.time)
      {
        deleted (b);
        typed (line);
        return;
      }
    standing s = m.of (b.id);
    if (s.dead ())
      return;
    if (s.known && s.leaf == nullptr
        && m.set.entries[m.first[b.id]].text == in.lines[line])
      return;
    if (s.leaf != nullptr && s.leaf->text == in.lines[line])
      return;
    remove (b.id, true, s.leaf != nullptr ? s.leaf->id : entry_id{},
            in.lines[line]);
    plan.redacted++;
    if (!s.known)
      carry (b, line);
  }

  void carry (const base_line &b, size_t line)
  {
    entry_context where = in.contexts[line];
    if (where.time == no_time)
      where.time = b.time;
    if (b.id.machine != in.own)
      {
        kept.push_back ({ b.id, where, in.lines[line] });
        plan.kept_unread++;
        return;
      }
    // This machine's journal lost it: the entry goes to it again, under a
    // new id, and the old one is given up.
    remove (b.id, false, {}, {});
    set.entries.push_back ({ { in.own, ++seq }, where, in.lines[line] });
    m.add_entry ((uint32_t) set.entries.size () - 1);
  }

  void kept_line (const base_line &b, size_t line)
  {
    standing s = m.of (b.id);
    if (!s.known && !s.dead ())
      carry (b, line);
    plan.deleted_elsewhere += s.dead ();
    plan.redacted_elsewhere
        += !s.dead () && s.leaf != nullptr && s.leaf->text != in.lines[line];
  }

  // The lines [FROM_BASE, TO_BASE) of the base that the history no longer
  // holds where [FROM, TO) of its lines stand.
  void hunk (size_t from_base, size_t to_base, size_t from, size_t to)
  {
    if (to_base - from_base == to - from)
      for (size_t k = 0; k < to - from; k++)
        replaced (base[from_base + k], from + k);
    else
      {
        for (size_t b = from_base; b < to_base; b++)
          deleted (base[b]);
        for (size_t line = from; line < to; line++)
          typed (line);
      }
  }

  void read_base ()
  {
    const snapshot &last = *in.last;
    base.reserve (last.entries.size ());
    for (const snapshot_entry &e : last.entries)
      base.push_back (
          { { set.machines.number_of (last.machines[e.machine]), e.seq },
            e.time,
            e.hash });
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

  // The history's lines aligned with the base; the lines of a history that
  // only grew since are found without aligning.
  std::vector<aligned_pair> aligned (const std::vector<uint64_t> &hashes)
  {
    const snapshot &last = *in.last;
    size_t n = last.entries.size ();
    std::vector<aligned_pair> pairs;
    if (base.size () == n && hashes.size () >= n)
      {
        uint64_t folded = 0;
        for (size_t i = 0; i < n; i++)
          folded = fold_hash (folded, hashes[i]);
        if (folded == last.folded)
          {
            for (size_t i = 0; i < n; i++)
              if (hashes[i] == base[i].hash)
                pairs.push_back ({ i, i });
            if (pairs.size () == n)
              return pairs;
          }
      }
    std::vector<uint64_t> base_hashes;
    base_hashes.reserve (base.size ());
    for (const base_line &b : base)
      base_hashes.push_back (b.hash);
    return align_lines (base_hashes, hashes);
  }

  void local_changes ()
  {
    read_base ();
    std::vector<uint64_t> hashes;
    hashes.reserve (in.lines.size ());
    for (std::string_view line : in.lines)
      hashes.push_back (line_hash (line.data (), line.size ()));
    std::vector<aligned_pair> pairs = aligned (hashes);
    pairs.push_back ({ base.size (), in.lines.size () });
    size_t from_base = 0, from = 0;
    for (const aligned_pair &p : pairs)
      {
        hunk (from_base, p.old_line, from, p.new_line);
        if (p.old_line < base.size ())
          kept_line (base[p.old_line], p.new_line);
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

  void result ()
  {
    std::unordered_set<entry_id, entry_id_hash> had;
    for (const base_line &b : base)
      had.insert (b.id);
    for (size_t i = 0; i < set.entries.size (); i++)
      {
        const journal_entry &e = set.entries[i];
        standing s = m.of (e.id);
        if (m.repeated[i] || s.dead ())
          continue;
        plan.result.push_back ({ e.id, e.where, m.text_of (e, s) });
        plan.from_others += e.id.machine != in.own && !had.contains (e.id);
      }
    for (const carried &c : kept)
      {
        standing s = m.of (c.id);
        if (!s.dead ())
          plan.result.push_back (
              { c.id, c.where, s.leaf != nullptr ? s.leaf->text : c.text });
      }
    std::vector<uint32_t> rank (set.machines.all.size ());
    std::vector<uint32_t> order (rank.size ());
    for (uint32_t i = 0; i < order.size (); i++)
      order[i] = i;
    std::sort (order.begin (), order.end (), [this] (uint32_t a, uint32_t b) {
      return set.machines.all[a] < set.machines.all[b];
    });
    for (uint32_t i = 0; i < order.size (); i++)
      rank[order[i]] = i;
    std::sort (plan.result.begin (), plan.result.end (),
               [&rank] (const journal_entry &a, const journal_entry &b) {
                 bool timed_a = a.where.time != no_time,
                      timed_b = b.where.time != no_time;
                 if (timed_a != timed_b)
                   return timed_b;
                 if (a.where.time != b.where.time)
                   return a.where.time < b.where.time;
                 if (a.id.machine != b.id.machine)
                   return rank[a.id.machine] < rank[b.id.machine];
                 if (a.id.seq != b.id.seq)
                   return a.id.seq < b.id.seq;
                 return a.text < b.text;
               });
  }

  void leave_snapshot ()
  {
    snapshot &next = plan.next;
    next.folder = in.last->folder;
    next.own_seq = seq;
    for (std::string_view machine : set.machines.all)
      next.machines.emplace_back (machine);
    next.entries.reserve (plan.result.size ());
    for (const journal_entry &e : plan.result)
      {
        uint64_t hash = line_hash (e.text.data (), e.text.size ());
        next.folded = fold_hash (next.folded, hash);
        next.entries.push_back (
            { e.id.machine, 0, e.id.seq, e.where.time, hash });
      }
  }

  // Whether this machine's record I of its journal stays, and as what.
  bool own_entry_stays (const journal_entry &e, journal_entry &as,
                        bool &changed) const
  {
    standing s = m.of (e.id);
    as = e;
    as.text = m.text_of (e, s);
    changed |= s.dead () || as.text != e.text;
    return !s.dead ();
  }

  bool own_tombstone_stays (const tombstone &t, tombstone &as,
                            bool &changed) const
  {
    as = t;
    if (!t.redaction)
      return true;
    standing s = m.of (t.target);
    auto group = m.redactions.find (t.target);
    if (s.deleted || m.superseded (t, group->second))
      {
        changed = true;
        return false;
      }
    // Redacted two ways: a deletion, without the text, keeps it dead.
    if (s.conflict)
      {
        as.redaction = false;
        as.text = {};
        as.before = {};
        changed = true;
      }
    return true;
  }

  void compact ()
  {
    bool changed = false;
    std::vector<journal_entry> entries;
    std::vector<tombstone> tombstones;
    auto own_range = [] (size_t own, size_t first, size_t size, auto each) {
      for (size_t i = 0; i < own; i++)
        each (i);
      for (size_t i = first; i < size; i++)
        each (i);
    };
    own_range (in.own_entries, plan.first_entry, set.entries.size (),
               [&] (size_t i) {
                 journal_entry as;
                 if (own_entry_stays (set.entries[i], as, changed))
                   entries.push_back (as);
               });
    own_range (in.own_tombstones, plan.first_tombstone, set.tombstones.size (),
               [&] (size_t i) {
                 tombstone as;
                 if (own_tombstone_stays (set.tombstones[i], as, changed))
                   tombstones.push_back (as);
               });
    if (!changed)
      return;
    journal_writer w (set);
    w.header (in.own, seq, in.host);
    size_t e = 0, t = 0;
    while (e < entries.size () || t < tombstones.size ())
      if (t == tombstones.size ()
          || (e < entries.size () && entries[e].id.seq < tombstones[t].id.seq))
        w.entry (entries[e++]);
      else
        w.removal (tombstones[t++]);
    std::unordered_map<uint32_t, uint64_t> acked = in.merged;
    for (const acknowledgement &a : plan.acks)
      acked[a.machine] = std::max (acked[a.machine], a.seq);
    std::vector<std::pair<std::string_view, uint64_t>> sorted;
    for (const auto &[machine, upto] : acked)
      sorted.emplace_back (set.machines.all[machine], upto);
    std::sort (sorted.begin (), sorted.end ());
    for (const auto &[machine, upto] : sorted)
      w.ack (set.machines.number_of (machine), upto);
    plan.compacted = std::move (w.bytes);
  }
};

} // namespace

sync_plan
plan_sync (sync_input &in)
{
  planner p (in);
  p.local_changes ();
  p.acknowledge ();
  p.result ();
  p.leave_snapshot ();
  p.compact ();
  return std::move (p.plan);
}
