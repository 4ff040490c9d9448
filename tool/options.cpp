// The options of a command read from its table, and the help written from
// it: the rows laid out in two columns and their phrases filled to the
// width of a terminal, so that a row added to a table reads as the others.
#include "options.h"
#include "histories.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

const option_row help_row
    = { .short_name = "-h", .long_name = "--help", .help = "print this help" };

namespace
{

// The help's lines end before this column, as in an 80-column terminal.
constexpr size_t width = 79;

// The column the options' phrases start in, at most: a longer name and
// argument go on a line of their own.
constexpr size_t option_column = 19;

// The column of the commands' summaries in the program's help.
constexpr size_t command_column = 25;

bool
names (const option_row &row, const std::string &word)
{
  return (row.short_name != nullptr && word == row.short_name)
         || (row.long_name != nullptr && word == row.long_name);
}

// TEXT in lines that fit from COLUMN to the width, filled word by word, but
// for a last word alone, which takes the word before it along.
std::vector<std::string>
fill (std::string_view text, size_t column)
{
  std::vector<std::string> lines (1);
  for (size_t from = text.find_first_not_of (' '); from < text.size ();
       from = text.find_first_not_of (' ', from))
    {
      std::string_view word = text.substr (from, text.find (' ', from) - from);
      from += word.size ();
      std::string &line = lines.back ();
      if (!line.empty () && column + line.size () + 1 + word.size () > width)
        lines.emplace_back ();
      if (!lines.back ().empty ())
        lines.back () += ' ';
      lines.back () += word;
    }
  size_t n = lines.size ();
  size_t space = n > 1 ? lines[n - 2].rfind (' ') : std::string::npos;
  if (space != std::string::npos
      && lines[n - 1].find (' ') == std::string::npos)
    {
      lines[n - 1] = lines[n - 2].substr (space + 1) + " " + lines[n - 1];
      lines[n - 2].resize (space);
    }
  return lines;
}

// LABEL, then TEXT filled from COLUMN; LABEL on a line of its own when it
// reaches into the column.
void
put_item (std::string &out, const std::string &label, const char *text,
          size_t column)
{
  out += label;
  if (label.size () + 2 > column)
    out += "\n" + std::string (column, ' ');
  else
    out.append (column - label.size (), ' ');
  std::vector<std::string> lines = fill (text, column);
  for (size_t i = 0; i < lines.size (); i++)
    out += (i > 0 ? std::string (column, ' ') : "") + lines[i] + "\n";
}

// "  -n N", "  -h, --help" or "      --file PATH".
std::string
option_label (const option_row &row)
{
  std::string label = "  ";
  if (row.short_name != nullptr)
    label += row.short_name;
  if (row.short_name != nullptr && row.long_name != nullptr)
    label += ", ";
  else if (row.short_name == nullptr)
    label += "    ";
  if (row.long_name != nullptr)
    label += row.long_name;
  if (row.argument != nullptr)
    label = label + " " + row.argument;
  return label;
}

void
put_options (std::string &out, const option_table &table)
{
  size_t column = 0;
  for (const option_row &row : table)
    column = std::max (column, option_label (row).size () + 2);
  column = std::min (column, option_column);
  for (const option_row &row : table)
    put_item (out, option_label (row), row.help, column);
}

} // namespace

const option_row *
find_row (const option_table &table, const std::string &word)
{
  for (const option_row &row : table)
    if (names (row, word))
      return &row;
  return nullptr;
}

std::string
canonical_name (const option_row &row)
{
  return row.long_name != nullptr ? row.long_name : row.short_name;
}

int
parse_arguments (const command &c, int argc, char **argv, int first,
                 arguments &args)
{
  bool options = true;
  for (int i = first; i < argc; i++)
    {
      std::string word = argv[i];
      if (!options || word.size () < 2 || word[0] != '-')
        args.operands.push_back (word);
      else if (word == "--")
        options = false;
      else if (names (help_row, word))
        {
          std::fputs (command_help (c).c_str (), stdout);
          return STATUS_DONE;
        }
      else if (const option_row *row = find_row (c.options, word))
        {
          bool takes_value = row->argument != nullptr;
          if (takes_value && i + 1 == argc)
            return usage_error (c.name, word + " needs a value");
          args.options.emplace_back (canonical_name (*row),
                                     takes_value ? argv[++i] : "");
        }
      else
        return usage_error (c.name, "unknown option " + word);
    }
  return -1;
}

int
usage_error (const std::string &command, const std::string &what)
{
  report (command, what + " (see quorl-history " + command + " --help)");
  return STATUS_USAGE;
}

bool
walk_option (const std::string &name, const std::string &value,
             walk_options &w)
{
  if (name == "--all")
    w.all = true;
  else if (name == "--root")
    {
      w.root = value;
      w.root_given = true;
    }
  else
    return false;
  return true;
}

int
walk_usage (const std::string &command, const walk_options &w, bool path_given)
{
  if (w.root_given && !w.all)
    return usage_error (command, "--root goes with --all");
  if (w.all && path_given)
    return usage_error (command, "--all takes no PATH: give --root ROOT");
  return STATUS_DONE;
}

std::string
command_help (const command &c)
{
  std::string out;
  for (const char *usage : c.usage)
    out += std::string (out.empty () ? "Usage: " : "  or:  ")
           + "quorl-history " + usage + "\n";
  out += c.about;
  out += "\n";
  option_table table = c.options;
  table.push_back (help_row);
  put_options (out, table);
  if (c.after != nullptr)
    out = out + "\n" + c.after;
  return out;
}

std::string
program_help (const program &p)
{
  std::string out = p.about;
  for (const command &c : p.commands)
    {
      if (c.heading != nullptr)
        out = out + "\n" + c.heading + "\n";
      std::string label = std::string ("  ") + c.name;
      if (*c.synopsis != '\0')
        label = label + " " + c.synopsis;
      put_item (out, label, c.summary, command_column);
    }
  out = out + "\n" + p.notes + "\nOptions:\n";
  put_options (out, p.options);
  return out + "\n" + p.after;
}
