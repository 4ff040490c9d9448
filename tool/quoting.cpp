// Quoting as ls does it at a terminal, its shell-escape style: what a shell
// would read as itself stays bare, what it would read as something else
// goes in quotes, and what a terminal would obey goes in $'...' as escapes,
// so that the name seen can be pasted back into a shell.
#include "quoting.h"

#include <unistd.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace
{

// One character of a text, as the quoting treats it.
struct character
{
  size_t length;     // its bytes
  bool needs_quotes; // a shell would read it as more than itself
  bool in_double;    // it may stand between double quotes as it is
  bool escaped;      // not printable: each byte goes as an escape
};

bool
is_bare (unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
         || (c >= '0' && c <= '9') || std::strchr ("%+,-./:@]_", c) != nullptr;
}

// The character at AT in TEXT, read in the locale's encoding by STATE.
character
character_at (std::string_view text, size_t at, std::mbstate_t &state)
{
  unsigned char c = (unsigned char) text[at];
  if (c < 0x20 || c == 0x7f)
    return { 1, true, false, true };
  if (c == '\'')
    return { 1, true, true, false };
  if (c == ' ')
    return { 1, true, true, false };
  if (is_bare (c))
    return { 1, false, true, false };
  // A word's first # starts a comment and its first ~ a home folder; a
  // brace alone is a shell's reserved word.
  if (c == '#' || c == '~')
    return { 1, at == 0, false, false };
  if (c == '{' || c == '}')
    return { 1, text.size () == 1, false, false };
  if (c < 0x80)
    return { 1, true, false, false };
  wchar_t wide;
  size_t length
      = std::mbrtowc (&wide, text.data () + at, text.size () - at, &state);
  if (length == (size_t) -1 || length == (size_t) -2 || length == 0)
    {
      state = {};
      return { 1, true, false, true };
    }
  if (!std::iswprint ((wint_t) wide))
    return { length, true, false, true };
  return { length, false, true, false };
}

void
escape (unsigned char c, std::string &out)
{
  static const char letters[] = "abtnvfr";
  out += '\\';
  if (c >= '\a' && c <= '\r')
    out += letters[c - '\a'];
  else
    {
      out += (char) ('0' + (c >> 6));
      out += (char) ('0' + ((c >> 3) & 7));
      out += (char) ('0' + (c & 7));
    }
}

// TEXT in single quotes, a single quote as '\'' and each run of escapes in
// $'...' of its own.
std::string
single_quoted (std::string_view text)
{
  std::string out = "'";
  bool escaping = false;
  std::mbstate_t state{};
  for (size_t at = 0; at < text.size ();)
    {
      character c = character_at (text, at, state);
      if (c.escaped)
        {
          if (!escaping)
            out += "'$'";
          escaping = true;
          for (size_t k = 0; k < c.length; k++)
            escape ((unsigned char) text[at + k], out);
        }
      else if (text[at] == '\'')
        {
          out += "'\\''";
          escaping = false;
        }
      else
        {
          if (escaping)
            out += "''";
          escaping = false;
          out.append (text, at, c.length);
        }
      at += c.length;
    }
  return out + "'";
}

std::string
shell_escaped (std::string_view text)
{
  if (text.empty ())
    return "''";
  bool quotes = false, single = false, all_in_double = true;
  std::mbstate_t state{};
  for (size_t at = 0; at < text.size ();)
    {
      character c = character_at (text, at, state);
      quotes = quotes || c.needs_quotes;
      single = single || text[at] == '\'';
      all_in_double = all_in_double && c.in_double;
      at += c.length;
    }
  if (!quotes)
    return std::string (text);
  if (single && all_in_double)
    return "\"" + std::string (text) + "\"";
  return single_quoted (text);
}

bool
is_terminal (int fd)
{
  static int known[3] = { -1, -1, -1 };
  if (fd < 0 || fd > 2)
    return isatty (fd) == 1;
  if (known[fd] < 0)
    known[fd] = isatty (fd) == 1;
  return known[fd] == 1;
}

} // namespace

std::string
quoted_for (int fd, std::string_view text)
{
  if (!is_terminal (fd))
    return std::string (text);
  return shell_quoted (text);
}

std::string
shell_quoted (std::string_view text)
{
  // What is printable is the terminal's locale's to say, as it is for ls.
  static const bool localized = std::setlocale (LC_CTYPE, "") != nullptr;
  (void) localized;
  return shell_escaped (text);
}
