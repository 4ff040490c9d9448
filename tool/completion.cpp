// What bash's completion offers, answered from the same tables that parse
// the command line: the commands, then a command's options, and for a value
// or an operand what its name in the help says it is. bash itself lists the
// files and folders, so that their names are quoted as it quotes them.
#include "formats.h"
#include "histories.h"
#include "options.h"

#include <cstring>

namespace
{

enum class offer
{
  nothing,
  files,
  folders,
  formats
};

// What a value or an operand is, by the name the help gives it. Any other
// name is a number, a pattern or a text, which is not guessed.
const struct
{
  const char *name;
  offer what;
} offers[] = {
  { "PATH", offer::files },   { "FILE", offer::files },
  { "OUT", offer::files },    { "BASE", offer::files },
  { "OURS", offer::files },   { "THEIRS", offer::files },
  { "ROOT", offer::folders }, { "FORMAT", offer::formats },
  { "DIR", offer::folders },
};

void
offer_words (const std::vector<std::string> &words, const std::string &begun)
{
  out ("words\n");
  for (const std::string &word : words)
    if (word.starts_with (begun))
      out (word + "\n");
}

// What NAME, a value's or an operand's, takes, as words that start with
// BEGUN, or as the files or folders that bash lists.
void
offer_for (std::string name, const std::string &begun)
{
  if (name.ends_with ("..."))
    name.resize (name.size () - 3);
  if (name.find ('|') != std::string::npos)
    {
      std::vector<std::string> choices;
      for (size_t from = 0; from <= name.size ();)
        {
          size_t bar = std::min (name.find ('|', from), name.size ());
          choices.push_back (name.substr (from, bar - from));
          from = bar + 1;
        }
      return offer_words (choices, begun);
    }
  offer what = offer::nothing;
  for (const auto &o : offers)
    if (name == o.name)
      what = o.what;
  if (what == offer::files)
    out ("files\n");
  else if (what == offer::folders)
    out ("folders\n");
  else if (what == offer::formats)
    {
      std::vector<std::string> names;
      for (const char *format : all_format_names ())
        names.push_back (format);
      offer_words (names, begun);
    }
}

void
offer_options (const option_table &table, const std::string &begun)
{
  std::vector<std::string> names;
  for (const option_row &row : table)
    for (const char *name : { row.short_name, row.long_name })
      if (name != nullptr)
        names.push_back (name);
  offer_words (names, begun);
}

} // namespace

void
complete (const program &p, const std::vector<std::string> &words)
{
  if (words.empty ())
    return;
  const std::string &begun = words.back ();
  if (words.size () == 1)
    {
      if (begun.starts_with ('-'))
        return offer_options (p.options, begun);
      std::vector<std::string> names;
      for (const command &c : p.commands)
        names.push_back (c.name);
      return offer_words (names, begun);
    }
  const command *c = nullptr;
  for (const command &each : p.commands)
    if (words[0] == each.name)
      c = &each;
  if (c == nullptr)
    return;
  option_table table = c->options;
  table.push_back (help_row);
  // The words between the command and the one begun, read as the parser
  // reads them.
  bool options = true;
  size_t operands = 0;
  for (size_t i = 1; i + 1 < words.size (); i++)
    {
      const std::string &word = words[i];
      const option_row *row = options ? find_row (table, word) : nullptr;
      if (word == "--" && options)
        options = false;
      else if (row != nullptr && row->argument != nullptr
               && i + 2 == words.size ())
        return offer_for (row->argument, begun);
      else if (row != nullptr && row->argument != nullptr)
        i++;
      else if (!options || word.size () < 2 || word[0] != '-')
        operands++;
    }
  if (options && begun.starts_with ('-'))
    return offer_options (table, begun);
  size_t last = c->operands.size ();
  if (last > 0 && operands >= last
      && std::string (c->operands[last - 1]).ends_with ("..."))
    operands = last - 1;
  if (operands < last)
    offer_for (c->operands[operands], begun);
}
