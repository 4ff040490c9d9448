// The formats that history moves in and out in: plain lines as quorl keeps
// them, bash's, zsh's, fish's, and JSON, one object a line. A history's
// line is exported whole, NUL bytes and all; an imported command of several
// lines becomes one entry a line, as quorl records what is typed.
#ifndef TOOL_FORMATS_H
#define TOOL_FORMATS_H

#include <cstddef>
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

// LINE, a history's line without its newline, as F writes an entry, with
// its newline, appended to OUT. WHEN is the time that fish records with
// each entry; quorl keeps none.
void export_line (format f, std::string_view line, long long when,
                  std::string &out);

// What an import read.
struct imported
{
  size_t entries = 0;     // the lines it gives the history
  size_t split = 0;       // the commands of several lines among them
  size_t split_lines = 0; // the lines that those gave
};

// The commands in BYTES, of format F, appended to OUT one line each, with
// a newline, and counted into COUNTS. False, with the reason in ERROR, when
// BYTES are not of the format, which only JSON can tell.
bool import_records (format f, std::string_view bytes, std::string &out,
                     imported &counts, std::string &error);

#endif
