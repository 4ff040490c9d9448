// The sync that appends. It reads what changed and no more: the history and
// its sidecar are mapped and hashed, not taken apart, a journal whose size
// and times are the ones marked is not opened, one that grew is read from
// its mark on, and only the lines typed since the last sync have their
// records looked up in the sidecar. Whatever it cannot be sure of, it
// leaves to the rewrite, before it writes anything.
#include "sync_append.h"
#include "append.h"
#include "context.h"
#include "file_bytes.h"
#include "journal.h"
#include "sidecar.h"
#include "sync_marks.h"
#include "sync_model.h"
#include "sync_names.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>

namespace
{

// A file mapped to be read, under the lock that keeps its writers out.
struct mapping
{
  const char *bytes = nullptr;
  size_t length = 0;

  mapping () = default;
  mapping (const mapping &) = delete;
  mapping &operator= (const mapping &) = delete;
  ~mapping ()
  {
    if (length > 0)
      munmap ((void *) bytes, length);
  }
  bool map (int fd)
  {
    struct stat st;
    if (fstat (fd, &st) != 0 || st.st_size <= 0)
      return false;
    void *at
        = mmap (nullptr, (size_t) st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
      return false;
    bytes = (const char *) at;
    length = (size_t) st.st_size;
    return true;
  }
};

// A file that starts with the bytes a mark names, hashed on from there to
// what it will hold: what it holds now, and what is appended to it. The
// bytes the mark names are hashed a piece at a time, since a large file's
// pages mapped or copied would cost more than the hash.
struct grown
{
  uint64_t length = 0; // what it holds now
  char last = 0;       // its last byte
  std::string tail;    // what it holds past the mark
  XXH3_state_t *hash = XXH3_createState ();

  grown () = default;
  grown (const grown &) = delete;
  grown &operator= (const grown &) = delete;
  ~grown () { XXH3_freeState (hash); }

  bool starts_with (int fd, const file_mark &mark)
  {
    struct stat st;
    if (hash == nullptr || mark.length == 0 || fstat (fd, &st) != 0
        || (uint64_t) st.st_size < mark.length)
      return false;
    length = (uint64_t) st.st_size;
    XXH3_64bits_reset (hash);
    static char piece[1 << 17];
    for (uint64_t at = 0; at < mark.length;)
      {
        size_t size
            = (size_t) std::min<uint64_t> (sizeof piece, mark.length - at);
        if (!read_exactly (fd, piece, size, at))
          return false;
        XXH3_64bits_update (hash, piece, size);
        last = piece[size - 1];
        at += size;
      }
    tail.resize (length - mark.length);
    if (XXH3_64bits_digest (hash) != mark.hash
        || !read_exactly (fd, tail.data (), tail.size (), mark.length))
      return false;
    XXH3_64bits_update (hash, tail.data (), tail.size ());
    last = tail.empty () ? last : tail.back ();
    return true;
  }
  file_mark after (std::string_view appended)
  {
    XXH3_64bits_update (hash, appended.data (), appended.size ());
    return { length + appended.size (), XXH3_64bits_digest (hash) };
  }
};

// What orders the history: time, the entries without one first, then the
// machine's id and the sequence number, as the rewrite orders it.
struct order_key
{
  int64_t time;
  std::string_view machine;
  uint64_t seq;
};

bool
before (const order_key &a, const order_key &b)
{
  if ((a.time != no_time) != (b.time != no_time))
    return b.time != no_time;
  return std::tie (a.time, a.machine, a.seq)
         < std::tie (b.time, b.machine, b.seq);
}

// One append under way.
struct appender
{
  const append_input &in;
  append_outcome out;
  snapshot last; // the state, without its entries
  const journal_mark *own_mark = nullptr;
  grown history, sidecar, own_journal;
  history_hold sidecar_hold = { -1, -1, -1, false, false, {}, false };
  journal_set set;
  std::deque<std::string> journal_bytes; // of the journals new here
  std::deque<grown> grown_journals;
  std::vector<journal_mark> journals; // as this sync leaves them
  history_contexts found = {};        // of the lines typed here
  std::vector<journal_entry> typed;   // those lines, as entries
  std::vector<std::pair<std::string, uint64_t>> acks;
  std::vector<const journal_entry *> added; // in the history's order
  uint64_t seq = 0;                         // this machine's last

  explicit appender (const append_input &i) : in (i) {}
  appender (const appender &) = delete;
  appender &operator= (const appender &) = delete;
  ~appender ()
  {
    free_history_contexts (&found);
    if (sidecar_hold.fd >= 0)
      release_history_file (&sidecar_hold);
  }

  std::string own_name () const { return in.own + ".journal"; }
  std::string own_shown () const
  {
    return in.shown_folder + "/" + own_name ();
  }

  // The last sync's state, when it left marks and nothing half done.
  bool read_state ()
  {
    bool found_state;
    std::string error;
    struct stat st;
    if (!read_snapshot (*in.state, in.committed, last, found_state, error,
                        false)
        || !found_state || !last.marked || last.count == 0 || last.unsettled
        || last.torn
        || fstatat (in.state->fd, in.pending.c_str (), &st,
                    AT_SYMLINK_NOFOLLOW)
               == 0)
      return false;
    for (const journal_mark &j : last.marks.journals)
      if (j.name == own_name ())
        own_mark = &j;
    if (own_mark == nullptr || own_mark->last_seq < last.own_seq)
      return false;
    seq = own_mark->last_seq;
    return true;
  }

  // The history and its sidecar, each as the last sync left it and perhaps
  // more; the history's last line whole.
  bool read_files ()
  {
    if (!history.starts_with (in.hold->hold.fd, last.marks.history)
        || history.last != '\n')
      return false;
    std::string name = sidecar_name (*in.history);
    history_request request = { rules_place (*in.history),
                                O_RDWR | O_APPEND | O_NOATIME, 0, false };
    request.place.file_name = name.c_str ();
    if (hold_history_file (&request, &sidecar_hold) != HISTORY_OPENED)
      {
        sidecar_hold.fd = -1;
        return false;
      }
    // Records go only into a sidecar of this version, as the plug-in's.
    const size_t header = sizeof HISTORY_CONTEXT_HEADER - 1;
    char first[header];
    return read_exactly (sidecar_hold.fd, first, header, 0)
           && std::memcmp (first, HISTORY_CONTEXT_HEADER, header) == 0
           && sidecar.starts_with (sidecar_hold.fd, last.marks.sidecar);
  }

  // The lines typed since the last sync, with their records' contexts.
  bool read_typed ()
  {
    std::vector<uint64_t> offsets;
    std::string_view lines = history.tail;
    uint64_t from = last.marks.history.length;
    for (size_t at = 0; at < lines.size (); at = lines.find ('\n', at) + 1)
      offsets.push_back (from + at);
    if (offsets.empty ())
      return true;
    mapping whole, meta;
    if (!whole.map (in.hold->hold.fd) || !meta.map (sidecar_hold.fd)
        || whole.length < history.length || meta.length < sidecar.length
        || !look_up_history_contexts (meta.bytes, sidecar.length, whole.bytes,
                                      history.length, offsets.data (),
                                      offsets.size (), &found))
      {
        found = {};
        return false;
      }
    uint32_t machine = set.machines.number_of (in.own);
    for (size_t i = 0; i < offsets.size (); i++)
      {
        size_t at = offsets[i] - from, end = lines.find ('\n', at);
        journal_entry e;
        e.id = { machine, ++seq };
        e.text = lines.substr (at, end - at);
        const history_context &c = found.of[i];
        e.where.time = c.time_ms == HISTORY_NO_TIME ? no_time : c.time_ms;
        if (c.origin != HISTORY_NO_ORIGIN)
          {
            const history_origin &o = found.origins[c.origin];
            if (o.session != 0)
              e.where.session = set.sessions.number_of (
                  set.kept.emplace_back (hex (o.session)));
            if (o.host != nullptr)
              e.where.host = set.hosts.number_of ({ o.host, o.host_length });
            if (o.folder != nullptr)
              e.where.folder
                  = set.folders.number_of ({ o.folder, o.folder_length });
          }
        typed.push_back (e);
      }
    return true;
  }

  // The journal J, which MARK (when not null) says held less before, read
  // into SET: the records it gained, or all of them when it is new. This
  // machine's own must hold what it held.
  bool read_grown (const journal_name &j, const journal_mark *mark)
  {
    std::string error;
    int fd = in.open_journal (j.name, O_RDONLY, error);
    if (fd < 0)
      return false;
    struct stat st;
    journal_facts facts;
    uint64_t hash = 0;
    bool read = fstat (fd, &st) == 0;
    if (read && mark == nullptr)
      {
        std::string &bytes = journal_bytes.emplace_back ();
        read = read_to_end (fd, bytes)
               && read_journal (bytes, j.machine, set, facts, error);
        hash = hash_of ({ bytes });
      }
    else if (read)
      {
        grown &g
            = mark == own_mark ? own_journal : grown_journals.emplace_back ();
        facts = facts_of (*mark, set);
        read = g.starts_with (fd, { mark->size, mark->hash })
               && (mark != own_mark || g.tail.empty ())
               && read_journal_records (g.tail, set, facts, error);
        // A hash that starts_with left unset is no hash to ask.
        if (read)
          hash = g.after ({}).hash;
      }
    close (fd);
    if (read)
      journals.push_back (mark_journal (j.name, st, hash, set, facts));
    return read;
  }

  // Every journal, each unchanged or grown by records that are new
  // entries of other machines, ids that no journal used before.
  bool read_journals ()
  {
    std::map<std::string, const journal_mark *> marked;
    for (const journal_mark &j : last.marks.journals)
      marked[j.name] = &j;
    size_t seen = 0;
    for (const journal_name &j : journals_in (in.journals))
      {
        auto at = marked.find (j.name);
        const journal_mark *mark = at != marked.end () ? at->second : nullptr;
        struct stat st;
        seen += mark != nullptr;
        if (j.conflict)
          out.conflict_copies.push_back (j.name);
        if (fstatat (in.journals, j.name.c_str (), &st, AT_SYMLINK_NOFOLLOW)
            != 0)
          return false;
        // This machine's own is read, to hash what it will hold.
        if (mark != nullptr && mark != own_mark && unchanged (*mark, st))
          journals.push_back (*mark);
        else if (!read_grown (j, mark))
          return false;
      }
    return seen == marked.size () && own_journal.length > 0
           && set.tombstones.empty () && all_new ();
  }

  // Whether every entry the journals gave is one that no journal read
  // before could have held, deleted or redacted.
  bool all_new ()
  {
    std::map<std::string_view, uint64_t> highest;
    std::set<std::pair<std::string_view, uint64_t>> ids;
    for (const journal_entry &e : set.entries)
      {
        std::string_view machine = set.machines.all[e.id.machine];
        auto [at, added] = highest.emplace (machine, 0);
        if (added)
          at->second = highest_seq (last.marks, machine);
        if (machine == in.own || e.id.seq <= at->second
            || !ids.emplace (machine, e.id.seq).second)
          return false;
      }
    for (const auto &[machine, seq] : last.marks.awaited)
      if (ids.contains ({ machine, seq }))
        return false;
    return true;
  }

  // The acknowledgements this machine's journal lacks: of each other
  // machine, the highest sequence number its journals used.
  void acknowledge ()
  {
    std::map<std::string, uint64_t> highest;
    for (const journal_mark &j : journals)
      if (j.machine != in.own)
        highest[j.machine] = std::max (highest[j.machine], j.last_seq);
    std::map<std::string, uint64_t> merged (own_mark->merged.begin (),
                                            own_mark->merged.end ());
    for (const auto &[machine, seq] : highest)
      if (seq > 0 && merged[machine] < seq)
        acks.emplace_back (machine, seq);
  }

  order_key key_of (const journal_entry &e) const
  {
    return { e.where.time, set.machines.all[e.id.machine], e.id.seq };
  }

  // Whether the new entries, in the history's order, all come after its
  // last one, the lines typed here first, as they stand: then the history
  // is the one there with the others after it.
  bool in_order ()
  {
    for (const journal_entry &e : typed)
      added.push_back (&e);
    for (const journal_entry &e : set.entries)
      added.push_back (&e);
    std::sort (added.begin (), added.end (),
               [this] (const journal_entry *a, const journal_entry *b) {
                 return before (key_of (*a), key_of (*b));
               });
    const snapshot_entry &l = last.last;
    order_key tail = { l.time, last.machines[l.machine], l.seq };
    if (!added.empty () && !before (tail, key_of (*added.front ())))
      return false;
    for (size_t i = 0; i < typed.size (); i++)
      if (added[i] != &typed[i])
        return false;
    return true;
  }

  // What this machine's journal gains: the entries typed here, then the
  // acknowledgements, in the words of its dictionary.
  std::string journal_records ()
  {
    journal_writer w (set);
    w.knowing (facts_of (*own_mark, set));
    for (const journal_entry &e : typed)
      w.entry (e);
    for (const auto &[machine, seq] : acks)
      w.ack (set.machines.number_of (machine), seq);
    return std::move (w.bytes);
  }

  // The lines of the other machines' entries, for the history's end.
  std::string history_lines () const
  {
    std::string lines;
    for (size_t i = typed.size (); i < added.size (); i++)
      {
        lines += added[i]->text;
        lines += '\n';
      }
    return lines;
  }

  // Their records for the sidecar's end, as a shell appends its own: a
  // newline first where the last record lacks one, each origin stated once,
  // before the first record that names it, labelled by where it starts.
  std::string sidecar_records () const
  {
    std::string records;
    size_t size = sidecar.length;
    if (sidecar.last != '\n')
      records += '\n';
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> labels;
    uint64_t offset = history.length;
    for (size_t i = typed.size (); i < added.size (); i++)
      {
        const journal_entry &e = *added[i];
        uint64_t label = HISTORY_NO_LABEL;
        const entry_context &w = e.where;
        if (w.time != no_time
            && (w.session != no_name || w.host != no_name
                || w.folder != no_name))
          {
            auto [at, fresh]
                = labels.emplace (std::tuple{ w.session, w.host, w.folder },
                                  size + records.size ());
            if (fresh)
              origin_line (w, at->second, records);
            label = at->second;
          }
        if (w.time != no_time)
          {
            history_record r
                = { offset, e.text.size (),
                    history_context_hash (e.text.data (), e.text.size ()),
                    w.time, label };
            char line[HISTORY_RECORD_LINE_MAX];
            records.append (line,
                            format_context_record (line, sizeof line, &r));
          }
        offset += e.text.size () + 1;
      }
    return records.size () > (records.starts_with ('\n') ? 1u : 0u) ? records
                                                                    : "";
  }

  void origin_line (const entry_context &w, uint64_t label,
                    std::string &records) const
  {
    history_origin o = origin_in (set, w);
    std::string line (HISTORY_ORIGIN_LINE_MAX (o.host_length, o.folder_length),
                      '\0');
    line.resize (
        format_context_origin (line.data (), line.size (), label, &o));
    records += line;
  }

  // The segment that records what this sync adds, with the marks of the
  // files as it leaves them.
  snapshot_segment segment (std::string_view lines, std::string_view records)
  {
    snapshot_segment s;
    s.own_seq = seq;
    std::map<std::string_view, uint32_t> numbers;
    for (uint32_t i = 0; i < last.machines.size (); i++)
      numbers.emplace (last.machines[i], i);
    for (const journal_entry *e : added)
      {
        std::string_view machine = set.machines.all[e->id.machine];
        auto [at, fresh]
            = numbers.emplace (machine, (uint32_t) numbers.size ());
        if (fresh)
          s.machines.emplace_back (machine);
        s.entries.push_back ({ at->second, 0, e->id.seq, e->where.time,
                               line_hash (e->text.data (), e->text.size ()) });
      }
    s.marks.history = history.after (lines);
    s.marks.sidecar = sidecar.after (records);
    s.marks.journals = journals;
    s.marks.awaited = last.marks.awaited;
    return s;
  }

  bool fail (const std::string &subject, int error)
  {
    out.failed = true;
    out.subject = subject;
    out.why = strerror (error);
    return false;
  }

  // Appends RECORDS to this machine's journal, and marks it anew.
  bool append_journal (const std::string &records)
  {
    std::string error;
    int fd = in.open_journal (own_name (), O_WRONLY | O_APPEND, error);
    if (fd < 0)
      {
        out.failed = true;
        out.subject = own_shown ();
        out.why = error.empty () ? strerror (errno) : error;
        return false;
      }
    struct stat st;
    // Not synced: a journal that lost its end is one the next sync
    // finds shorter than marked, and whose entries it writes again.
    bool done = write_whole (fd, records) && fstat (fd, &st) == 0;
    int saved = errno;
    close (fd);
    if (!done)
      return fail (own_shown (), saved);
    out.journal_written = true;
    journal_set scratch;
    journal_facts facts = facts_of (*own_mark, scratch);
    if (!read_journal_records (records, scratch, facts, error))
      return fail (own_shown (), EINVAL);
    for (journal_mark &j : journals)
      if (j.name == own_name ())
        j = mark_journal (own_name (), st, own_journal.after (records).hash,
                          scratch, facts);
    return true;
  }

  // Appends BYTES to the file FD, whose size is SIZE, whole or not at all.
  static bool append_to (int fd, size_t size, std::string_view bytes)
  {
    struct rlimit limit;
    bool known = getrlimit (RLIMIT_FSIZE, &limit) == 0;
    struct iovec part = { (void *) bytes.data (), bytes.size () };
    return bytes.empty ()
           || append_whole (fd, (off_t) size, &part, 1, bytes.size (),
                            known ? &limit : nullptr);
  }

  bool failed_with (const std::string &error)
  {
    out.failed = true;
    out.why = error;
    return false;
  }

  // The state with MADE in it, written whole as pending, as a rewrite
  // writes it: once it has many segments, so that it stays quick to read.
  bool write_pending (const snapshot_segment &made, std::string &error)
  {
    snapshot s;
    bool found;
    if (!read_snapshot (*in.state, in.committed, s, found, error) || !found)
      return false;
    s.own_seq = made.own_seq;
    s.machines.insert (s.machines.end (), made.machines.begin (),
                       made.machines.end ());
    s.entries.insert (s.entries.end (), made.entries.begin (),
                      made.entries.end ());
    s.marked = true;
    s.marks = made.marks;
    return write_snapshot (*in.state, in.pending, s, error);
  }

  // Writes what the sync adds: this machine's journal, what the state
  // learns, then the history's lines and their records, and keeps what
  // the state learnt once the history holds them.
  bool write ()
  {
    std::string records = journal_records ();
    std::string lines = history_lines (), meta = sidecar_records ();
    if (!records.empty () && !append_journal (records))
      return false;
    snapshot_segment made = segment (lines, meta);
    bool whole = last.segments >= 64 || last.segment_bytes > (1 << 20);
    std::string error;
    if (!(whole ? write_pending (made, error)
                : append_segment (*in.state, in.committed, last.length, made,
                                  lines.empty (), error)))
      return failed_with (error);
    if (!lines.empty ())
      {
        // The records go first, pointing past the history's end until the
        // lines are there: a kill between the two leaves records that no
        // entry matches, rather than entries without theirs. One that the
        // sidecar could not take, the next sync, finding it not as marked,
        // writes anew.
        append_to (sidecar_hold.fd, sidecar.length, meta);
        if (!append_to (in.hold->hold.fd, history.length, lines)
            || fsync (in.hold->hold.fd) != 0)
          return fail (in.history->shown, errno);
      }
    if (whole ? !rename_state (*in.state, in.pending, in.committed, error)
              : !lines.empty ()
                    && !keep_segment (*in.state, in.committed, last.length,
                                      error))
      return failed_with (error);
    touch_state (*in.state, in.committed);
    return true;
  }

  bool run ()
  {
    if (!read_state () || !read_files () || !read_typed ()
        || !read_journals ())
      return false;
    acknowledge ();
    if (!in_order ())
      return false;
    out.taken = true;
    out.typed = typed.size ();
    out.from_others = added.size () - typed.size ();
    if (added.empty () && acks.empty ())
      {
        touch_state (*in.state, in.committed);
        return true;
      }
    return write ();
  }
};

} // namespace

append_outcome
sync_by_appending (const append_input &in)
{
  appender a (in);
  a.run ();
  if (!a.out.taken)
    a.out.conflict_copies.clear ();
  return std::move (a.out);
}
