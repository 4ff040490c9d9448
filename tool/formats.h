// The formats that history moves in and out in: plain lines as quorl keeps
// them, bash's, zsh's, fish's, and JSON, one object a line. Each shell's
// format is written and read as that shell writes and reads it, so that the
// shell lists an export as the entries it holds and an import gives what
// the shell lists. An imported command of several lines becomes one entry
// a line, as quorl records what is typed.
#ifndef TOOL_FORMATS_H
#define TOOL_FORMATS_H

#include "context.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class format
{
  plain,
  bash,
  zsh,
  fish,
  json
};

// The format NAME names; false when none.
bool parse_format (const std::string &name, format &f);

// The names of the formats, in the order that the help gives them.
std::vector<const char *> all_format_names ();

// One command as a format carries it: its text, which in an import may hold
// newlines, when it was started, in milliseconds since the epoch, and how
// long it ran, where the format records those, and in json where it was
// typed (ORIGIN: session 0, host and folder null where that is not known).
struct record
{
  std::string_view text;
  std::optional<int64_t> when;
  uint64_t duration_ms = 0; // 0 when not known
  history_origin origin = {};
};

// An export under way: its format, whether the history has any time, the
// time written for a record without one where the format needs a time,
// and what the shell could not have held and was therefore left out.
struct exporter
{
  format f = format::plain;
  // Some entry has a time: bash's file is then stamped throughout, and
  // fish's records each have one.
  bool timed = false;
  // The time of the last entry that had one, or of the first to have one
  // before it comes, or 0: a record that needs a time and has none gets
  // it, which keeps it in its place when the shell sorts by time.
  int64_t stand_in = 0;
  size_t lines = 0;      // written so far
  size_t nul_bytes = 0;  // dropped from the entries that held them
  size_t empty = 0;      // entries left out for being empty
  size_t unreadable = 0; // left out, since the shell would skip them
  size_t stamp_like = 0; // left out of bash's stamped file, read as stamps
};

// R, an entry, as E's format writes it, with its newline, appended to OUT.
// The entry is a history's line whole, NUL bytes included.
void export_record (exporter &e, const record &r, std::string &out);

// What E left out, one sentence each, for the user to be told.
std::vector<std::string> left_out_words (const exporter &e);

// What an import read, and the context of each line it gives, where the
// format records one: CONTEXTS and DURATIONS have one for each, and the
// contexts name ORIGINS, whose strings STRINGS holds.
struct imported
{
  size_t entries = 0;     // the lines it gives the history
  size_t split = 0;       // the commands of several lines among them
  size_t split_lines = 0; // the lines that those gave
  std::vector<history_context> contexts;
  std::vector<uint64_t> durations;
  std::vector<history_origin> origins;
  std::deque<std::string> strings;
  std::map<std::string, uint32_t> known; // each origin's index, by its words
};

// The commands in BYTES, of format F, appended to OUT one line each, with
// a newline, and counted into COUNTS. False, with the line and the reason
// in ERROR, when BYTES are not of the format: then OUT may hold part of
// them, which the caller drops.
bool import_records (format f, std::string_view bytes, std::string &out,
                     imported &counts, std::string &error);

#endif
