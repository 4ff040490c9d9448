// The formats' readers and writers. Each writer escapes what its reader
// would take for something else, so that an export read back by the import
// of the same format gives the same lines, byte for byte; only bash cannot
// hold a line that is # and digits alone, which it takes for a time stamp.
#include "formats.h"
#include "histories.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{

const struct
{
  const char *name;
  format f;
} format_names[] = {
  { "plain", format::plain }, { "bash", format::bash }, { "zsh", format::zsh },
  { "fish", format::fish },   { "json", format::json },
};

// zsh's escape: this byte, then the escaped byte XOR 0x20.
constexpr unsigned char zsh_meta = 0x83;

bool
all_digits (std::string_view text)
{
  if (text.empty ())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// bash's time stamp: # and the seconds since the epoch, alone on a line.
bool
is_time_stamp (std::string_view line)
{
  return line.size () > 1 && line[0] == '#' && all_digits (line.substr (1));
}

// The length of the ": START:ELAPSED;" that begins LINE in zsh's extended
// history, or 0.
size_t
zsh_header (std::string_view line)
{
  if (!line.starts_with (": "))
    return 0;
  size_t colon = line.find (':', 2), semicolon = line.find (';', 2);
  if (colon == std::string_view::npos || semicolon == std::string_view::npos
      || semicolon < colon || !all_digits (line.substr (2, colon - 2))
      || !all_digits (line.substr (colon + 1, semicolon - colon - 1)))
    return 0;
  return semicolon + 1;
}

void
export_zsh (std::string_view line, std::string &out)
{
  bool header = zsh_header (line) > 0;
  for (size_t i = 0; i < line.size (); i++)
    {
      unsigned char c = (unsigned char) line[i];
      // A last backslash would join the next line to this one, and a
      // leading ':' of what looks like a header would lose the header.
      bool escape = c == 0 || (c >= zsh_meta && c <= 0xa2)
                    || (i == 0 && header)
                    || (i + 1 == line.size () && c == '\\');
      if (escape)
        {
          out += (char) zsh_meta;
          c ^= 0x20;
        }
      out += (char) c;
    }
  out += '\n';
}

void
export_fish (std::string_view line, long long when, std::string &out)
{
  out += "- cmd: ";
  for (char c : line)
    {
      if (c == '\\')
        out += '\\';
      out += c;
    }
  out += "\n  when: " + std::to_string (when) + "\n";
}

const char hex_digits[] = "0123456789abcdef";

// Bytes that are not UTF-8 are written as the lone low surrogates
// \udc80 to \udcff, one for each byte, which no UTF-8 text can hold: a
// reader that knows this gets the byte back.
void
export_json (std::string_view line, std::string &out)
{
  out += "{\"command\":\"";
  const unsigned char *text = (const unsigned char *) line.data ();
  size_t length = line.size (), i = 0;
  while (i < length)
    {
      size_t plain = i;
      while (plain < length && text[plain] >= 0x20 && text[plain] < 0x80
             && text[plain] != '"' && text[plain] != '\\')
        plain++;
      out.append ((const char *) text + i, plain - i);
      if ((i = plain) == length)
        break;
      unsigned char c = text[i];
      size_t sequence = c >= 0x80 ? utf8_sequence (text + i, length - i) : 0;
      const char *named = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\b' ? "\\b"
                          : c == '\f' ? "\\f"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : nullptr;
      if (sequence > 0)
        out.append ((const char *) text + i, sequence);
      else if (named != nullptr)
        out += named;
      else
        {
          out += c >= 0x80 ? "\\udc" : "\\u00";
          out += hex_digits[c >> 4];
          out += hex_digits[c & 0xf];
        }
      i += sequence > 0 ? sequence : 1;
    }
  out += "\"}\n";
}

// Where the commands read go: each line with a newline, counted, and each
// command of several lines counted as split.
struct sink
{
  std::string &out;
  imported &counts;
  size_t lines = 0; // of the command being read

  void line (std::string_view text)
  {
    out.append (text);
    out += '\n';
    lines++;
  }
  // TEXT, which may hold newlines, a line at a time.
  void text (std::string_view text)
  {
    for (size_t newline; (newline = text.find ('\n')) != text.npos;)
      {
        line (text.substr (0, newline));
        text.remove_prefix (newline + 1);
      }
    line (text);
  }
  void end ()
  {
    counts.entries += lines;
    if (lines > 1)
      {
        counts.split++;
        counts.split_lines += lines;
      }
    lines = 0;
  }
};

// Calls EACH for every line of BYTES, with its number from 1; stops at the
// first for which it is false, and gives false then.
template <typename visit>
bool
each_line (std::string_view bytes, visit each)
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  for (size_t number = 1; next_history_line (&cursor, end, &line); number++)
    if (!each (std::string_view (line.text, line.length), number))
      return false;
  return true;
}

// A time stamp starts a command, whose lines run to the next one; without
// time stamps each line is a command.
void
import_bash (std::string_view bytes, sink &s)
{
  bool stamped = false;
  each_line (bytes, [&] (std::string_view line, size_t) {
    if (is_time_stamp (line))
      {
        s.end ();
        stamped = true;
      }
    else
      {
        s.line (line);
        if (!stamped)
          s.end ();
      }
    return true;
  });
  s.end ();
}

void
import_zsh (std::string_view bytes, sink &s)
{
  bool continued = false;
  std::string plain;
  each_line (bytes, [&] (std::string_view line, size_t) {
    if (!continued)
      line.remove_prefix (zsh_header (line));
    continued = line.ends_with ('\\');
    if (continued)
      line.remove_suffix (1);
    if (line.find ((char) zsh_meta) == line.npos)
      s.text (line);
    else
      {
        plain.clear ();
        for (size_t i = 0; i < line.size (); i++)
          if ((unsigned char) line[i] == zsh_meta && i + 1 < line.size ())
            plain += (char) (line[++i] ^ 0x20);
          else
            plain += line[i];
        s.text (plain);
      }
    if (!continued)
      s.end ();
    return true;
  });
  s.end ();
}

// Only the commands are taken; the times and paths after them are not.
void
import_fish (std::string_view bytes, sink &s)
{
  std::string text;
  each_line (bytes, [&] (std::string_view line, size_t) {
    if (line != "- cmd:" && !line.starts_with ("- cmd: "))
      return true;
    line.remove_prefix (std::min (line.size (), sizeof "- cmd: " - 1));
    text.clear ();
    for (size_t i = 0; i < line.size (); i++)
      if (line[i] == '\\' && i + 1 < line.size ()
          && (line[i + 1] == '\\' || line[i + 1] == 'n'))
        text += line[++i] == 'n' ? '\n' : '\\';
      else
        text += line[i];
    s.text (text);
    s.end ();
    return true;
  });
}

// One JSON value at a time from a line, with the reason when it is not.
struct json_reader
{
  const char *at, *end;
  std::string error;

  bool fail (const std::string &why)
  {
    if (error.empty ())
      error = why;
    return false;
  }
  void skip_space ()
  {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\r'))
      at++;
  }
  bool take (char c)
  {
    skip_space ();
    if (at == end || *at != c)
      return false;
    at++;
    return true;
  }
};

void
put_utf8 (unsigned long point, std::string &into)
{
  if (point < 0x80)
    into += (char) point;
  else if (point < 0x800)
    {
      into += (char) (0xc0 | (point >> 6));
      into += (char) (0x80 | (point & 0x3f));
    }
  else if (point < 0x10000)
    {
      into += (char) (0xe0 | (point >> 12));
      into += (char) (0x80 | ((point >> 6) & 0x3f));
      into += (char) (0x80 | (point & 0x3f));
    }
  else
    {
      into += (char) (0xf0 | (point >> 18));
      into += (char) (0x80 | ((point >> 12) & 0x3f));
      into += (char) (0x80 | ((point >> 6) & 0x3f));
      into += (char) (0x80 | (point & 0x3f));
    }
}

// The four hex digits of a \u escape at R, into *POINT.
bool
read_hex (json_reader &r, unsigned long *point)
{
  if (r.end - r.at < 4)
    return r.fail ("a \\u escape needs four hex digits");
  *point = 0;
  for (int k = 0; k < 4; k++, r.at++)
    {
      const char *digit = std::strchr (hex_digits, std::tolower (*r.at));
      if (*r.at == '\0' || digit == nullptr)
        return r.fail ("a \\u escape needs four hex digits");
      *point = *point * 16 + (unsigned long) (digit - hex_digits);
    }
  return true;
}

// The code point of a \u escape at R, a pair of surrogates taken as one,
// into INTO; a lone \udc80 to \udcff is the byte it stands for.
bool
read_escaped_point (json_reader &r, std::string &into)
{
  unsigned long point, low;
  if (!read_hex (r, &point))
    return false;
  if (point >= 0xd800 && point < 0xdc00)
    {
      if (r.end - r.at < 2 || r.at[0] != '\\' || r.at[1] != 'u')
        return r.fail ("a high surrogate without its low one");
      r.at += 2;
      if (!read_hex (r, &low) || low < 0xdc00 || low >= 0xe000)
        return r.fail ("a high surrogate without its low one");
      point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
    }
  else if (point >= 0xdc80 && point < 0xdd00)
    {
      into += (char) (point - 0xdc00);
      return true;
    }
  else if (point >= 0xdc00 && point < 0xe000)
    return r.fail ("a low surrogate alone that stands for no byte");
  put_utf8 (point, into);
  return true;
}

// A string at R, into *INTO unless it is null. Bytes as they are, invalid
// UTF-8 included, are taken as they are.
bool
read_string (json_reader &r, std::string *into)
{
  if (!r.take ('"'))
    return r.fail ("a string was expected");
  std::string ignored;
  std::string &text = into != nullptr ? *into : ignored;
  while (r.at < r.end && *r.at != '"')
    {
      if (*r.at != '\\')
        {
          text += *r.at++;
          continue;
        }
      if (++r.at == r.end)
        break;
      char c = *r.at++;
      const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
      const char *named = c != '\0' ? std::strchr (from, c) : nullptr;
      if (named != nullptr)
        text += to[named - from];
      else if (c != 'u')
        return r.fail (std::string ("no escape \\") + c);
      else if (!read_escaped_point (r, text))
        return false;
    }
  if (r.at == r.end)
    return r.fail ("a string without its end");
  r.at++;
  return true;
}

bool skip_value (json_reader &r, int depth);

// The members of an object at R, or the items of an array when ARRAY; the
// string member "command" into *COMMAND unless it is null.
bool
read_members (json_reader &r, bool array, int depth, std::string *command,
              bool *found)
{
  char close = array ? ']' : '}';
  if (r.take (close))
    return true;
  do
    {
      std::string key;
      if (!array && (!read_string (r, &key) || !r.take (':')))
        return r.fail ("a member was expected");
      r.skip_space ();
      if (command != nullptr && key == "command" && r.at < r.end
          && *r.at == '"')
        {
          command->clear ();
          if (!read_string (r, command))
            return false;
          *found = true;
        }
      else if (!skip_value (r, depth + 1))
        return false;
    }
  while (r.take (','));
  return r.take (close) || r.fail ("a , or a closing bracket was expected");
}

bool
skip_value (json_reader &r, int depth)
{
  if (depth > 64)
    return r.fail ("nested too deep");
  r.skip_space ();
  if (r.at == r.end)
    return r.fail ("a value was expected");
  if (*r.at == '"')
    return read_string (r, nullptr);
  if (*r.at == '{' || *r.at == '[')
    {
      bool array = *r.at++ == '[';
      return read_members (r, array, depth, nullptr, nullptr);
    }
  const char *start = r.at;
  while (r.at < r.end && std::strchr ("+-.0123456789eE", *r.at) != nullptr
         && *r.at != '\0')
    r.at++;
  for (const char *word : { "true", "false", "null" })
    if (r.at == start
        && std::string_view (r.at, (size_t) (r.end - r.at)).starts_with (word))
      r.at += std::strlen (word);
  return r.at > start || r.fail ("a value was expected");
}

bool
import_json (std::string_view bytes, sink &s, std::string &error)
{
  std::string command;
  return each_line (bytes, [&] (std::string_view line, size_t number) {
    json_reader r{ line.data (), line.data () + line.size (), {} };
    r.skip_space ();
    if (r.at == r.end)
      return true;
    bool found = false;
    if (r.take ('{') && read_members (r, false, 0, &command, &found)
        && (r.skip_space (), r.at == r.end) && found)
      {
        s.text (command);
        s.end ();
        return true;
      }
    error = "line " + std::to_string (number) + ": "
            + (!r.error.empty ()        ? r.error
               : found || r.at != r.end ? "one object a line was expected"
                                        : "no \"command\" string");
    return false;
  });
}

} // namespace

bool
parse_format (const std::string &name, format &f)
{
  for (const auto &known : format_names)
    if (name == known.name)
      {
        f = known.f;
        return true;
      }
  return false;
}

std::vector<const char *>
all_format_names ()
{
  std::vector<const char *> names;
  for (const auto &known : format_names)
    names.push_back (known.name);
  return names;
}

void
export_line (format f, std::string_view line, long long when, std::string &out)
{
  switch (f)
    {
    case format::plain:
    case format::bash:
      out.append (line);
      out += '\n';
      return;
    case format::zsh:
      return export_zsh (line, out);
    case format::fish:
      return export_fish (line, when, out);
    case format::json:
      return export_json (line, out);
    }
}

bool
import_records (format f, std::string_view bytes, std::string &out,
                imported &counts, std::string &error)
{
  sink s{ out, counts };
  switch (f)
    {
    case format::plain:
      out.append (bytes);
      if (!bytes.empty () && bytes.back () != '\n')
        out += '\n';
      counts.entries += count_entries (bytes);
      return true;
    case format::bash:
      import_bash (bytes, s);
      return true;
    case format::zsh:
      import_zsh (bytes, s);
      return true;
    case format::fish:
      import_fish (bytes, s);
      return true;
    case format::json:
      return import_json (bytes, s, error);
    }
  return false;
}
