// The formats that history moves in and out in: plain lines as quorl keeps
// them, bash's, zsh's, fish's, and JSON, one object a line. Each shell's
// format is written and read as that shell writes and reads it, so that the
// shell lists an export as the entries it holds and an import gives what
// the shell lists. An imported command of several lines becomes one entry
// a line, as quorl records what is typed.
#ifndef TOOL_FORMATS_H
#define TOOL_FORMATS_H

#include <cstddef>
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
// newlines, and when it was started, in seconds since the epoch, where the
// format records that.
struct record
{
  std::string_view text;
  std::optional<long long> when;
};

// An export under way: its format, the time written for a record without
// one where the format needs a time, and what the shell could not have
// held and was therefore left out.
struct exporter
{
  format f = format::plain;
  long long stand_in_when = 0;
  size_t lines = 0;      // written so far
  size_t nul_bytes = 0;  // dropped from the entries that held them
  size_t empty = 0;      // entries left out for being empty
  size_t unreadable = 0; // left out, since the shell would skip them
};

// R, an entry, as E's format writes it, with its newline, appended to OUT.
// The entry is a history's line whole, NUL bytes included.
void export_record (exporter &e, const record &r, std::string &out);

// What E left out, one sentence each, for the user to be told.
std::vector<std::string> left_out_words (const exporter &e);

// What an import read.
struct imported
{
  size_t entries = 0;     // the lines it gives the history
  size_t split = 0;       // the commands of several lines among them
  size_t split_lines = 0; // the lines that those gave
};

// The commands in BYTES, of format F, appended to OUT one line each, with
// a newline, and counted into COUNTS. False, with the line and the reason
// in ERROR, when BYTES are not of the format: then OUT may hold part of
// them, which the caller drops.
bool import_records (format f, std::string_view bytes, std::string &out,
                     imported &counts, std::string &error);

#endif
