// Reading and writing journals. Every sync reads every journal whole, a
// hundred thousand records a machine and more, so a record is taken apart
// in place: its strings stay views into the journal's bytes, and only one
// that holds an escape is copied.
#include "journal.h"

#include <charconv>
#include <cstring>

// Turns a journal's text into records of a journal_set and back. A read passes each line to a
// reader, which cuts fields off its front, translates the journal's dictionary numbers into the
// set's table numbers and appends the record; the first refused line ends the read and the set's
// records are cut back. journal_writer goes the other way and writes a dictionary line before the
// record that first needs it. Dictionary and sequence state carries over between lines, so they
// must be taken in journal order. Tables and records view the journal's bytes, which must outlive
// the set, even after a failed read.
uint32_t
names::number_of (std::string_view name)
{
  // A new name's number is the size of ALL before it is added, hence its index there: after a and
  // b, c gets 2, and a again gives 0.
  auto [at, added] = numbers.try_emplace (name, (uint32_t) all.size ());
  if (added)
    all.push_back (name);
  return at->second;
}

// Plain runs are copied whole, and only the four special bytes one by one. For a, newline, b the
// run a goes out at i = 1, then the escape, and FROM moves to 2 so that b is left for the end.
void
escape_into (std::string_view text, std::string &out)
{
  size_t from = 0;
  for (size_t i = 0; i < text.size (); i++)
    {
      const char *with = text[i] == '\\'   ? "\\\\"
                         : text[i] == '\n' ? "\\n"
                         : text[i] == '\r' ? "\\r"
                         : text[i] == '\0' ? "\\0"
                                           : nullptr;
      if (with == nullptr)
        continue;
      out.append (text.data () + from, i - from);
      out += with;
      from = i + 1;
    }
  // The run after the last escape, or all of TEXT when nothing needed one.
  out.append (text.data () + from, text.size () - from);
}

// Appends as it goes, so on false PLAIN already holds what came before the bad escape.
bool
unescape_into (std::string_view text, std::string &plain)
{
  // An escape is two bytes for one, so the plain text is never longer than TEXT and one
  // reservation is enough.
  plain.reserve (plain.size () + text.size ());
  for (size_t i = 0; i < text.size (); i++)
    {
      if (text[i] != '\\')
        {
          plain += text[i];
          continue;
        }
      // A backslash as the last byte escapes nothing.
      if (++i == text.size ())
        return false;
      switch (text[i])
        {
        case '\\':
          plain += '\\';
          break;
        case 'n':
          plain += '\n';
          break;
        case 'r':
          plain += '\r';
          break;
        case '0':
          plain += '\0';
          break;
        default:
          return false;
        }
    }
  return true;
}

namespace
{

const std::string_view magic = "quorl-history journal 1 ";

// A line being read: the fields still to take, and what went wrong.
struct fields
{
  // Every field taken goes from the front together with the one space after it, so what is left
  // can serve as the line's last field, spaces included: taking a number from "5 ab:2 x y" leaves
  // "ab:2 x y".
  std::string_view rest;

  // The next field, up to a space or the line's end.
  bool word (std::string_view &w)
  {
    if (rest.empty ())
      return false;
    size_t space = rest.find (' ');
    w = rest.substr (0, space);
    rest = space == std::string_view::npos ? std::string_view{}
                                           : rest.substr (space + 1);
    // Two spaces in a row give an empty word, which is refused, so fields cannot shift unnoticed.
    return !w.empty ();
  }

  bool number (uint64_t &n)
  {
    std::string_view w;
    if (!word (w))
      return false;
    auto [end, error] = std::from_chars (w.data (), w.data () + w.size (), n);
    // from_chars stops at the first byte that is no digit and reports overflow, so 12x, a sign and
    // a number above 64 bits are all refused.
    return error == std::errc{} && end == w.data () + w.size ();
  }

  // A number, or - for none (NONE).
  bool optional_number (uint64_t &n, uint64_t none)
  {
    if (rest.starts_with ("- ") || rest == "-")
      {
        // The space after the dash goes too, if there is one, as it does in word.
        rest.remove_prefix (rest.size () > 1 ? 2 : 1);
        n = none;
        return true;
      }
    return number (n);
  }
};

// One to 64 lower-case hex digits. Neither a colon nor a space can be in it, which lets id split
// at the first colon.
bool
is_machine (std::string_view w)
{
  if (w.empty () || w.size () > 64)
    return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// TEXT unescaped, as a view into the journal or into a copy kept in SET;
// false for an escape that is none of ours.
bool
unescape (std::string_view text, journal_set &set, std::string_view &out)
{
  if (text.find ('\\') == std::string_view::npos)
    {
      out = text;
      return true;
    }
  std::string plain;
  if (!unescape_into (text, plain))
    return false;
  // KEPT is a deque because adding at its end moves no string already there; in a vector, growth
  // would leave earlier views dangling.
  out = set.kept.emplace_back (std::move (plain));
  return true;
}

// The reading of one journal: where it is, and what it has found so far.
struct reader
{
  journal_set &set;
  journal_facts &facts;
  const known_entries &known;

  // An entry's text: one line of the history, so no newline in it.
  bool text (std::string_view field, std::string_view &out)
  {
    // The newline is looked for after unescaping, since an escaped one shows up only then.
    return unescape (field, set, out)
           && out.find ('\n') == std::string_view::npos;
  }

  // MACHINE:SEQ, or - when MAY_BE_NONE.
  bool id (fields &f, entry_id &out, bool may_be_none = false)
  {
    std::string_view w;
    if (!f.word (w))
      return false;
    if (may_be_none && w == "-")
      {
        out = {};
        return true;
      }
    size_t colon = w.find (':');
    if (colon == std::string_view::npos || !is_machine (w.substr (0, colon)))
      return false;
    fields number{ w.substr (colon + 1) };
    out.machine = set.machines.number_of (w.substr (0, colon));
    // Sequence numbers start at 1, so a 0 is refused and stays free to mean none.
    return number.number (out.seq) && out.seq > 0 && number.rest.empty ();
  }

  // The next SEQ, which must be above the one before.
  bool next_seq (fields &f, uint64_t &out)
  {
    // LAST_RECORD starts at 0, which also refuses a first SEQ of 0. It is not compared with the
    // floor: after a rewrite, the records kept may have numbers below it.
    if (!f.number (out) || out <= facts.last_record)
      return false;
    facts.last_record = out;
    // With a floor of 10, a record 5 leaves LAST_SEQ at 10 and a record 12 raises it to 12.
    facts.last_seq = std::max (facts.last_seq, out);
    return true;
  }

  // A dictionary line's number N, which must be the next one, then its
  // string into TABLE and NUMBERS.
  bool dictionary (fields &f, names &table, std::vector<uint32_t> &numbers)
  {
    uint64_t n;
    std::string_view name;
    // Numbers run from 0 without gaps, so a string's place in NUMBERS is its number in the
    // journal. The string is the rest of the line and may hold spaces.
    if (!f.number (n) || n != numbers.size () || !unescape (f.rest, set, name))
      return false;
    numbers.push_back (table.number_of (name));
    return true;
  }

  // A dictionary number of an entry, or - for none.
  bool reference (fields &f, const std::vector<uint32_t> &numbers,
                  uint32_t &out)
  {
    uint64_t n;
    if (!f.optional_number (n, UINT64_MAX))
      return false;
    if (n == UINT64_MAX)
      {
        out = no_name;
        return true;
      }
    // Only dictionary lines already read count, so an entry that comes before its host's line is
    // refused.
    if (n >= numbers.size ())
      return false;
    out = numbers[n];
    return true;
  }

  // Facts must already hold the machine, from the header or from an earlier read, because the line
  // gives only the sequence number.
  bool entry (fields &f)
  {
    journal_entry e;
    e.id.machine = facts.machine;
    uint64_t time;
    if (!next_seq (f, e.id.seq))
      return false;
    // Asked only after next_seq, so that an entry passed over still counts in the order and in
    // LAST_SEQ. The rest of its line is not looked at.
    if (known && known (facts.machine, e.id.seq))
      return true;
    if (!f.optional_number (time, UINT64_MAX)
        || (time != UINT64_MAX && time > (uint64_t) INT64_MAX)
        || !reference (f, facts.hosts, e.where.host)
        || !reference (f, facts.folders, e.where.folder)
        || !reference (f, facts.sessions, e.where.session)
        || !text (f.rest, e.text))
      return false;
    // Times above INT64_MAX were refused before this, so the cast cannot turn negative and be
    // taken for no_time.
    e.where.time = time == UINT64_MAX ? no_time : (int64_t) time;
    set.entries.push_back (e);
    return true;
  }

  // Both kinds take their number from the same sequence as entries. A deletion must end after its
  // target, while a redaction goes on with the earlier redaction, or a dash, and the new text.
  bool removal (fields &f, bool redaction)
  {
    tombstone t;
    t.id.machine = facts.machine;
    t.redaction = redaction;
    if (!next_seq (f, t.id.seq) || !id (f, t.target))
      return false;
    if (!redaction)
      {
        if (!f.rest.empty ())
          return false;
      }
    else if (!id (f, t.before, true) || !text (f.rest, t.text))
      return false;
    set.tombstones.push_back (t);
    return true;
  }

  // The machine named is the one whose records were merged; the one that merged them is the
  // journal's own.
  bool ack (fields &f)
  {
    std::string_view machine;
    acknowledgement a;
    a.by = facts.machine;
    if (!f.word (machine) || !is_machine (machine) || !f.number (a.seq)
        || !f.rest.empty ())
      return false;
    a.machine = set.machines.number_of (machine);
    // A machine not seen before starts at 0 here. A later, lower acknowledgement does not take the
    // merged number back, though each one is kept in ACKS.
    uint64_t &merged = facts.merged[a.machine];
    merged = std::max (merged, a.seq);
    set.acks.push_back (a);
    return true;
  }

  // One letter and a space choose the record. An empty line or an unknown letter is refused, which
  // fails the whole read.
  bool line (std::string_view l)
  {
    if (l.size () < 2 || l[1] != ' ')
      return false;
    fields f{ l.substr (2) };
    switch (l[0])
      {
      case 'H':
        return dictionary (f, set.hosts, facts.hosts);
      case 'D':
        return dictionary (f, set.folders, facts.folders);
      case 'S':
        return dictionary (f, set.sessions, facts.sessions);
      case 'E':
        return entry (f);
      case 'X':
        return removal (f, false);
      case 'R':
        return removal (f, true);
      case 'A':
        return ack (f);
      default:
        return false;
      }
  }

  // The floor goes into LAST_SEQ only, so numbers used before a rewrite still count as used.
  bool header (std::string_view l)
  {
    if (!l.starts_with (magic))
      return false;
    fields f{ l.substr (magic.size ()) };
    std::string_view machine;
    if (!f.word (machine) || !is_machine (machine)
        || !f.number (facts.last_seq) || !unescape (f.rest, set, facts.host))
      return false;
    facts.machine = set.machines.number_of (machine);
    return true;
  }
};

} // namespace

namespace
{

// The lines of BYTES read by R, the first one by HEADER when it is given:
// the number of the line that was not a journal's, or 0 when all were.
template <typename first_line>
size_t
read_lines (std::string_view bytes, reader &r, first_line header)
{
  size_t at = 0, number = 0;
  while (at < bytes.size ())
    {
      size_t end = bytes.find ('\n', at);
      std::string_view l = bytes.substr (at, end - at);
      number++;
      if (!(number == 1 ? header (l) : r.line (l)))
        return number;
      // END must be a real newline: npos + 1 wraps to 0 and the loop would start over for ever.
      // Both callers therefore refuse bytes without a final newline first.
      at = end + 1;
    }
  return 0;
}

// SET as it was before a read that failed.
struct set_mark
{
  size_t entries, tombstones, acks;

  // Reading only appends to these three vectors, so their sizes are enough to undo it.
  explicit set_mark (const journal_set &set)
    : entries (set.entries.size ()), tombstones (set.tombstones.size ()),
      acks (set.acks.size ())
  {
  }
  // The name tables, KEPT and the journal's facts are left with what the failed read added.
  void restore (journal_set &set) const
  {
    set.entries.resize (entries);
    set.tombstones.resize (tombstones);
    set.acks.resize (acks);
  }
};

} // namespace

bool
read_journal (std::string_view bytes, std::string_view machine,
              journal_set &set, journal_facts &facts, std::string &error,
              const known_entries &known)
{
  set_mark before (set);
  reader r{ set, facts, known };
  bool other_machine = false;
  size_t bad = 0;
  std::string why;
  if (bytes.empty ())
    why = "empty";
  else if (bytes.back () != '\n')
    why = "cut short: its last line has no end";
  else
    bad = read_lines (bytes, r, [&] (std::string_view l) {
      if (!r.header (l))
        return false;
      other_machine
          = !machine.empty () && set.machines.all[facts.machine] != machine;
      return !other_machine;
    });
  // Tested before BAD, which is 1 in this case too, since the first-line check returned false.
  if (other_machine)
    why = "its first line names another machine, "
          + std::string (set.machines.all[facts.machine]);
  else if (bad != 0)
    why = bad == 1 ? "not a journal: no journal's first line"
                   : "line " + std::to_string (bad)
                         + " is not a record of a journal";
  if (why.empty ())
    return true;
  error = why;
  before.restore (set);
  return false;
}

bool
read_journal_records (std::string_view records, journal_set &set,
                      journal_facts &facts, std::string &error)
{
  set_mark before (set);
  reader r{ set, facts, {} };
  size_t bad = 0;
  if (!records.empty () && records.back () != '\n')
    error = "cut short: its last line has no end";
  else if ((bad = read_lines (
                records, r, [&r] (std::string_view l) { return r.line (l); }))
           != 0)
    error = "record " + std::to_string (bad) + " is not a journal's";
  else
    return true;
  before.restore (set);
  return false;
}

namespace
{

void
append_number (std::string &out, uint64_t n)
{
  // The largest 64-bit number has 20 digits. to_chars writes no NUL, so the length comes from its
  // end pointer.
  char digits[24];
  auto end = std::to_chars (digits, digits + sizeof digits, n).ptr;
  out.append (digits, (size_t) (end - digits));
}

void
append_id (std::string &out, const journal_set &set, const entry_id &id)
{
  out += set.machines.all[id.machine];
  out += ':';
  append_number (out, id.seq);
}

// The journal's number for the string NAME of TABLE, writing its dictionary
// line (KIND) first when the journal has none yet; - for no name.
void
append_reference (std::string &out, std::string &lines, char kind,
                  const names &table,
                  std::unordered_map<uint32_t, uint32_t> &numbers,
                  uint32_t name)
{
  if (name == no_name)
    {
      out += '-';
      return;
    }
  // The size is taken before the insertion, so the first string gets 0, the next 1, as the reader
  // expects of dictionary lines.
  auto [at, added] = numbers.try_emplace (name, (uint32_t) numbers.size ());
  if (added)
    {
      lines += kind;
      lines += ' ';
      append_number (lines, at->second);
      lines += ' ';
      escape_into (table.all[name], lines);
      lines += '\n';
    }
  append_number (out, at->second);
}

} // namespace

// Turns the facts' lists around: if the journal's host 2 is the set's host 7, hosts[7] becomes 2.
// It has to come before the first entry, which would otherwise number strings from 0 again.
void
journal_writer::knowing (const journal_facts &facts)
{
  for (size_t n = 0; n < facts.hosts.size (); n++)
    hosts.emplace (facts.hosts[n], (uint32_t) n);
  for (size_t n = 0; n < facts.folders.size (); n++)
    folders.emplace (facts.folders[n], (uint32_t) n);
  for (size_t n = 0; n < facts.sessions.size (); n++)
    sessions.emplace (facts.sessions[n], (uint32_t) n);
}

void
journal_writer::header (uint32_t machine, uint64_t floor,
                        std::string_view host)
{
  bytes += magic;
  bytes += set.machines.all[machine];
  bytes += ' ';
  append_number (bytes, floor);
  bytes += ' ';
  escape_into (host, bytes);
  bytes += '\n';
}

void
journal_writer::entry (const journal_entry &e)
{
  // Built apart from BYTES, because append_reference puts new dictionary lines straight into BYTES
  // and they must stand before the entry: first "H 0 laptop", then the E line that says 0.
  std::string record = "E ";
  append_number (record, e.id.seq);
  record += ' ';
  if (e.where.time == no_time)
    record += '-';
  else
    append_number (record, (uint64_t) e.where.time);
  record += ' ';
  append_reference (record, bytes, 'H', set.hosts, hosts, e.where.host);
  record += ' ';
  append_reference (record, bytes, 'D', set.folders, folders, e.where.folder);
  record += ' ';
  append_reference (record, bytes, 'S', set.sessions, sessions,
                    e.where.session);
  record += ' ';
  escape_into (e.text, record);
  record += '\n';
  bytes += record;
}

void
journal_writer::removal (const tombstone &t)
{
  bytes += t.redaction ? "R " : "X ";
  append_number (bytes, t.id.seq);
  bytes += ' ';
  append_id (bytes, set, t.target);
  if (t.redaction)
    {
      bytes += ' ';
      // A default entry_id has no machine, and is written as the dash that id reads back as none.
      if (t.before.machine == no_name)
        bytes += '-';
      else
        append_id (bytes, set, t.before);
      bytes += ' ';
      escape_into (t.text, bytes);
    }
  bytes += '\n';
}

void
journal_writer::ack (uint32_t machine, uint64_t seq)
{
  bytes += "A ";
  bytes += set.machines.all[machine];
  bytes += ' ';
  append_number (bytes, seq);
  bytes += '\n';
}
