// The journals of a sync folder: each machine writes only its own, so that
// neither git nor a file-sync tool ever sees two machines change one file.
// A journal is text, one record a line, fields apart by one space, the last
// field of a line being the only one that may hold spaces:
//
//   quorl-history journal 1 MACHINE FLOOR HOST   the first line: whose it is
//   H N HOST                  host N is HOST, for the entries after it
//   D N FOLDER                folder N
//   S N SESSION               session N
//   E SEQ TIME H D S TEXT     an entry typed on MACHINE, its id MACHINE:SEQ
//   X SEQ MACHINE:SEQ         that entry is deleted
//   R SEQ MACHINE:SEQ PREV TEXT  that entry now reads TEXT; PREV is the
//                             redaction it redacts further, or -
//   A MACHINE SEQ             MACHINE's records up to SEQ are merged here
//
// SEQ numbers a journal's E, X and R records from 1 up, never again once
// used, also after a rewrite of the journal dropped some: FLOOR is the
// highest one used before it. TIME is milliseconds since 1970, H, D and S
// the numbers of earlier dictionary lines; each may be - when not known.
// In HOST, FOLDER, SESSION and TEXT a backslash, a newline, a carriage
// return and a NUL byte are written \\, \n, \r and \0. A redaction carries
// the new text only, never the old one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr uint32_t no_name = UINT32_MAX;
constexpr int64_t no_time = INT64_MIN;

// Each distinct string once, by number in the order first seen.
struct names
{
  std::vector<std::string_view> all;
  std::unordered_map<std::string_view, uint32_t> numbers;

  // The number of NAME, which must outlive the table.
  uint32_t number_of (std::string_view name);
};

// Where and when an entry was typed; each part may be unknown.
struct entry_context
{
  int64_t time = no_time;
  uint32_t host = no_name, folder = no_name, session = no_name;
};

// An entry's id: its machine, by number in a journal set's machines, and
// its sequence number there.
struct entry_id
{
  uint32_t machine = no_name;
  uint64_t seq = 0;
  bool operator== (const entry_id &) const = default;
};

struct entry_id_hash
{
  size_t operator() (const entry_id &id) const
  {
    return std::hash<uint64_t> () (id.seq * 0x9e3779b97f4a7c15ULL
                                   ^ id.machine);
  }
};

struct journal_entry
{
  entry_id id;
  entry_context where;
  std::string_view text;
};

// A deletion (REDACTION false) or a redaction of TARGET.
struct tombstone
{
  entry_id id, target;
  bool redaction = false;
  entry_id before; // the redaction this one redacts further, or none
  std::string_view text;
};

// BY has merged MACHINE's records up to SEQ.
struct acknowledgement
{
  uint32_t by, machine;
  uint64_t seq;
};

// The records of every journal read, their strings in the tables or in
// KEPT, where unescaped copies live.
struct journal_set
{
  names machines, hosts, folders, sessions;
  std::deque<std::string> kept;
  std::vector<journal_entry> entries;
  std::vector<tombstone> tombstones;
  std::vector<acknowledgement> acks;
};

// What a journal's first line and its records say of the journal itself.
struct journal_facts
{
  uint32_t machine = no_name;
  std::string_view host;
  uint64_t last_seq = 0;    // the highest SEQ used, the floor included
  uint64_t last_record = 0; // the SEQ of its last record, which the next
                            // one must pass
  // Its dictionary: for each number in the journal, the string's number in
  // the set's table.
  std::vector<uint32_t> hosts, folders, sessions;
  // The highest SEQ of each machine that it says it merged.
  std::unordered_map<uint32_t, uint64_t> merged;
};

// The entries a reader may pass over, by the number of their machine in
// the set and their sequence number: those it knows already.
using known_entries = std::function<bool (uint32_t machine, uint64_t seq)>;

// Reads the journal BYTES into SET, which then refers into them, but for
// the entries that KNOWN (when given) passes over; false, with the reason
// and the line in ERROR and SET as it was, when the journal is cut short,
// not a journal, or (when MACHINE is not empty) another machine's than
// MACHINE.
bool read_journal (std::string_view bytes, std::string_view machine,
                   journal_set &set, journal_facts &facts, std::string &error,
                   const known_entries &known = {});

// Reads RECORDS, the lines that follow what FACTS says of a journal read
// before (its dictionary, its sequence numbers), into SET and FACTS: the
// records a journal gained since. False, with the reason in ERROR and SET
// as it was, when they are cut short or not a journal's records.
bool read_journal_records (std::string_view records, journal_set &set,
                           journal_facts &facts, std::string &error);

// Records written for one journal of SET, in its format: a journal read
// anew starts with no numbers, so a writer that appends to a journal is
// first told its dictionary (knowing), and writes the dictionary lines of
// the strings it does not hold yet.
struct journal_writer
{
  const journal_set &set;
  std::string bytes;
  // For each string of the set's tables, its number in the journal.
  std::unordered_map<uint32_t, uint32_t> hosts, folders, sessions;

  explicit journal_writer (const journal_set &s) : set (s) {}
  void knowing (const journal_facts &facts);
  void header (uint32_t machine, uint64_t floor, std::string_view host);
  void entry (const journal_entry &e);
  void removal (const tombstone &t);
  void ack (uint32_t machine, uint64_t seq);
};

// TEXT with backslashes, newlines, carriage returns and NUL bytes escaped,
// appended to OUT; and back, false for an escape that is none of these.
void escape_into (std::string_view text, std::string &out);
bool unescape_into (std::string_view text, std::string &out);
