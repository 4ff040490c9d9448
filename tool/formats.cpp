// The formats' readers and writers. What each shell's own reader makes of a
// file is the reference: each writer writes so that the shell lists the
// entries it was given (leaving out, and counting, only what the shell
// cannot hold), and each reader gives what the shell lists, its escapes
// undone and its quirks kept. The rules below were found by running bash
// 5.2, zsh 5.9 and fish 3.6 on files of every shape.
#include "formats.h"
#include "histories.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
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

// The number of the line that the byte AT of BYTES is in, from 1.
size_t
line_number (std::string_view bytes, size_t at)
{
  return 1 + count_newlines (bytes.data (), bytes.data () + at);
}

// TEXT without its NUL bytes, which are counted into *NULS; TEXT itself
// when it has none.
std::string_view
without_nuls (std::string_view text, std::string &copy, size_t *nuls)
{
  if (text.find ('\0') == text.npos)
    return text;
  copy.clear ();
  for (char c : text)
    if (c != '\0')
      copy += c;
    else
      ++*nuls;
  return copy;
}

// SECONDS since the epoch in milliseconds, where the sidecar can hold them.
std::optional<int64_t>
from_seconds (long long seconds)
{
  if (seconds < 0 || seconds > INT64_MAX / 1000)
    return std::nullopt;
  return (int64_t) seconds * 1000;
}

// The whole seconds of MS, as the shells write a time.
std::string
seconds_of (int64_t ms)
{
  return std::to_string (ms / 1000);
}

// The time that R is written with where its format needs one: its own, or
// E's stand-in.
int64_t
time_of (const exporter &e, const record &r)
{
  return r.when.value_or (e.stand_in);
}

// A line that bash takes for a time stamp, in a file whose first line is
// one: # and a digit, whatever follows.
bool
bash_time_stamp (std::string_view line)
{
  return line.size () > 1 && line[0] == '#'
         && std::isdigit ((unsigned char) line[1]);
}

// bash cannot hold a NUL, which ends its line, nor an empty entry, since it
// skips empty lines. An entry that ends in a carriage return gets a second
// one, since bash takes one off before the newline. Where the history has
// times, each entry comes after its #EPOCH line, one of its own or the
// stand-in, since bash reads the lines up to the next stamp as one
// command; there an entry that looks like a time stamp would be read as
// one, and is left out. Without times, a first entry that looks like a
// time stamp goes after an empty line, since in a file whose first line is
// one every such line is read as one.
void
export_bash (exporter &e, const record &r, std::string &out)
{
  std::string copy;
  std::string_view text = without_nuls (r.text, copy, &e.nul_bytes);
  if (text.empty ())
    {
      e.empty++;
      return;
    }
  if (e.timed && bash_time_stamp (text))
    {
      e.stamp_like++;
      return;
    }
  if (e.timed)
    {
      out += "#" + seconds_of (time_of (e, r)) + "\n";
      e.lines++;
    }
  else if (e.lines == 0 && bash_time_stamp (text))
    {
      out += '\n';
      e.lines++;
    }
  out.append (text);
  if (text.back () == '\r')
    out += '\r';
  out += '\n';
  e.lines++;
}

// zsh's escape: this byte, then the escaped byte XOR 0x20.
constexpr unsigned char zsh_meta = 0x83;

// As zsh writes an entry: a backslash before a leading colon, since a line
// that starts with one is read as a header (": START:ELAPSED;"); a space
// after a last backslash and any spaces after it, since the reader joins a
// line that ends in a backslash to the next and takes one space off after
// a last backslash; NUL and the bytes that zsh keeps for itself escaped.
// An entry with a time gets the extended history's header with it and how
// long it ran; one that starts with a backslash and a colon would lose that
// backslash without a header, and so gets one even without a time, with
// the stand-in.
void
export_zsh (exporter &e, const record &r, std::string &out)
{
  std::string_view text = r.text;
  if (r.when || text.starts_with ("\\:"))
    out += ": " + seconds_of (time_of (e, r)) + ":"
           + std::to_string (r.duration_ms / 1000) + ";";
  else if (text.starts_with (':'))
    out += '\\';
  for (unsigned char c : text)
    if (c == 0 || (c >= zsh_meta && c <= 0xa2))
      {
        out += (char) zsh_meta;
        out += (char) (c ^ 0x20);
      }
    else
      out += (char) c;
  size_t last = text.find_last_not_of (' ');
  if (last != text.npos && text[last] == '\\')
    out += ' ';
  out += '\n';
  e.lines++;
}

// fish cannot hold a NUL, and reads an empty command as the end of the
// history: the commands before it are not listed. Past "- cmd:" it takes
// one space off; it reads "- cmd: - cmd: " as "- cmd: ", so a command that
// starts so goes right after the colon, and it skips a line that starts
// with "- cmd:    when:", so a command that starts with three spaces and
// "when:" cannot be written. In the text a backslash is doubled and a
// newline is written as a backslash and an n. fish lists a record without
// "when:" in its place, but sorts its file by time when it writes it
// whole, a record without one first: where the history has times, an entry
// without gets the stand-in.
void
export_fish (exporter &e, const record &r, std::string &out)
{
  std::string copy;
  std::string_view text = without_nuls (r.text, copy, &e.nul_bytes);
  if (text.empty ())
    {
      e.empty++;
      return;
    }
  if (text.starts_with ("   when:"))
    {
      e.unreadable++;
      return;
    }
  out += text.starts_with ("- cmd: ") ? "- cmd:" : "- cmd: ";
  for (char c : text)
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  out += '\n';
  e.lines++;
  if (r.when || e.timed)
    {
      out += "  when: " + seconds_of (time_of (e, r)) + "\n";
      e.lines++;
    }
}

const char hex_digits[] = "0123456789abcdef";

// LINE as a JSON string. Bytes that are not UTF-8 are written as the lone
// low surrogates \udc80 to \udcff, one for each byte, which no UTF-8 text
// can hold: a reader that knows this gets the byte back.
void
put_json_string (std::string_view line, std::string &out)
{
  out += '"';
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
  out += '"';
}

// MS as seconds, with the milliseconds after a point where there are any.
std::string
json_seconds (uint64_t ms)
{
  std::string seconds = std::to_string (ms / 1000);
  if (ms % 1000 != 0)
    {
      char fraction[8];
      std::snprintf (fraction, sizeof fraction, ".%03u",
                     (unsigned) (ms % 1000));
      seconds += fraction;
      while (seconds.back () == '0')
        seconds.pop_back ();
    }
  return seconds;
}

// R as one object: its command, and what is known of when, how long and
// where it was typed.
void
export_json (const record &r, std::string &out)
{
  out += "{\"command\":";
  put_json_string (r.text, out);
  if (r.when)
    out += ",\"time\":" + json_seconds ((uint64_t) *r.when);
  if (r.duration_ms > 0)
    out += ",\"duration\":" + json_seconds (r.duration_ms);
  if (r.origin.host != nullptr)
    {
      out += ",\"host\":";
      put_json_string ({ r.origin.host, r.origin.host_length }, out);
    }
  if (r.origin.folder != nullptr)
    {
      out += ",\"folder\":";
      put_json_string ({ r.origin.folder, r.origin.folder_length }, out);
    }
  if (r.origin.session != 0)
    {
      char session[32];
      std::snprintf (session, sizeof session, ",\"session\":\"%016llx\"",
                     (unsigned long long) r.origin.session);
      out += session;
    }
  out += "}\n";
}

// The index among C's origins of O, stated once for each session, host and
// folder.
uint32_t
origin_index (imported &c, const history_origin &o)
{
  if (o.session == 0 && o.host == nullptr && o.folder == nullptr)
    return HISTORY_NO_ORIGIN;
  auto word = [] (const char *text, size_t length) {
    return text != nullptr ? "+" + std::string (text, length) : "-";
  };
  std::string key = std::to_string (o.session) + '\0'
                    + word (o.host, o.host_length) + '\0'
                    + word (o.folder, o.folder_length);
  auto [at, added] = c.known.emplace (key, (uint32_t) c.origins.size ());
  if (added)
    {
      history_origin kept = o;
      if (o.host != nullptr)
        kept.host = c.strings.emplace_back (o.host, o.host_length).data ();
      if (o.folder != nullptr)
        kept.folder
            = c.strings.emplace_back (o.folder, o.folder_length).data ();
      c.origins.push_back (kept);
    }
  return at->second;
}

// Where the commands read go: each line with a newline, counted, and each
// command of several lines counted as split; each line with the context of
// the command it is of, which a command of several lines gives them all.
struct sink
{
  std::string &out;
  imported &counts;
  size_t lines = 0; // of the command being read
  history_context context = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
  uint64_t duration = 0;

  void line (std::string_view text)
  {
    out.append (text);
    out += '\n';
    lines++;
    counts.contexts.push_back (context);
    counts.durations.push_back (duration);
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
  void take (const record &r)
  {
    context = { HISTORY_NO_TIME, HISTORY_NO_ORIGIN };
    duration = 0;
    if (r.when)
      {
        context = { *r.when, origin_index (counts, r.origin) };
        duration = r.duration_ms;
      }
    text (r.text);
    end ();
  }
};

// Calls EACH for every line of BYTES, with its number from 1 and whether it
// ended with a newline; stops at the first for which it is false, and gives
// false then.
template <typename visit>
bool
each_line (std::string_view bytes, visit each)
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  for (size_t number = 1; next_history_line (&cursor, end, &line); number++)
    if (!each (std::string_view (line.text, line.length), number,
               cursor[-1] == '\n'))
      return false;
  return true;
}

// As bash reads a file: only lines that end with a newline, each less one
// carriage return before it and cut at a NUL; empty lines are skipped. In a
// stamped file a time stamp starts a command whose lines run to the next,
// as bash reads it with HISTTIMEFORMAT set (the lines are the same
// without).
void
import_bash (std::string_view bytes, sink &s)
{
  bool stamped = bash_time_stamp (bytes.substr (0, bytes.find ('\n')));
  std::string command;
  record r;
  bool reading = false; // a command of a stamped file
  auto finish = [&] () {
    if (reading)
      {
        r.text = command;
        s.take (r);
      }
    reading = false;
    command.clear ();
  };
  each_line (bytes, [&] (std::string_view line, size_t, bool ended) {
    if (!ended)
      return true;
    if (line.ends_with ('\r'))
      line.remove_suffix (1);
    line = line.substr (0, line.find ('\0'));
    if (stamped && bash_time_stamp (line))
      {
        finish ();
        r.when = from_seconds (std::strtoll (
            std::string (line.substr (1)).c_str (), nullptr, 10));
        return true;
      }
    if (line.empty ())
      return true;
    if (!stamped)
      {
        r.text = line;
        s.take (r);
        return true;
      }
    if (reading)
      command += '\n';
    command.append (line);
    reading = true;
    return true;
  });
  finish ();
}

// TEXT with zsh's escapes undone into PLAIN; where an escape is one that
// zsh never writes (before the bytes 0x84 to 0xa1, its syntax, which its
// reader then turns into other text), the index of its 0x83, and
// otherwise npos. A last 0x83 is itself.
size_t
zsh_unescape (std::string_view text, std::string &plain)
{
  plain.clear ();
  for (size_t i = 0; i < text.size (); i++)
    {
      unsigned char c = (unsigned char) text[i];
      if (c != zsh_meta || i + 1 == text.size ())
        {
          plain += (char) c;
          continue;
        }
      unsigned char next = (unsigned char) text[++i];
      if (next > zsh_meta && next < 0xa2)
        return i - 1;
      plain += (char) (next ^ 0x20);
    }
  return text.npos;
}

// As zsh reads a file: a line that ends in a backslash goes on in the next,
// the backslash becoming a newline (a command whose last line goes on past
// the end of the file is lost); after a last backslash and spaces, one
// space is taken off; a command that starts with a colon starts with a
// header, up to the second colon and then up to a semicolon, and otherwise
// a backslash before a leading colon is taken off; then the escaped bytes
// are undone. zsh reads no history from a file with a NUL byte in it.
bool
import_zsh (std::string_view bytes, sink &s, std::string &error)
{
  if (size_t nul = bytes.find ('\0'); nul != bytes.npos)
    {
      error = "line " + std::to_string (line_number (bytes, nul))
              + ": a NUL byte, for which zsh reads no history from the file";
      return false;
    }
  std::string command, plain;
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  while (cursor < end)
    {
      const char *start = cursor;
      command.clear ();
      bool ended = false, lost = false;
      for (;;)
        {
          auto *newline = (const char *) std::memchr (cursor, '\n',
                                                      (size_t) (end - cursor));
          ended = newline != nullptr;
          const char *stop = ended ? newline : end;
          command.append (cursor, stop);
          cursor = ended ? newline + 1 : end;
          if (!ended || !command.ends_with ('\\'))
            break;
          command.back () = '\n';
          if ((lost = cursor == end))
            break;
        }
      if (lost)
        break;
      size_t last = command.find_last_not_of (' ');
      if (ended && last != command.npos && last + 1 < command.size ()
          && command[last] == '\\')
        command.pop_back ();
      record r;
      std::string_view text = command;
      if (text.starts_with (':'))
        {
          r.when = from_seconds (
              std::strtoll (command.c_str () + 1, nullptr, 10));
          size_t colon = text.find (':', 1);
          size_t semicolon
              = colon == text.npos ? text.npos : text.find (';', colon + 1);
          std::optional<int64_t> elapsed
              = colon == text.npos
                    ? std::nullopt
                    : from_seconds (std::strtoll (command.c_str () + colon + 1,
                                                  nullptr, 10));
          r.duration_ms = r.when ? (uint64_t) elapsed.value_or (0) : 0;
          text.remove_prefix (semicolon != text.npos ? semicolon + 1
                                                     : text.size ());
        }
      else if (text.starts_with ("\\:"))
        text.remove_prefix (1);
      size_t bad = zsh_unescape (text, plain);
      if (bad != text.npos)
        {
          size_t at = (size_t) (text.data () - command.data ()) + bad;
          error = "line "
                  + std::to_string (
                      line_number (bytes, (size_t) (start - bytes.data ()))
                      + (size_t) std::count (command.data (),
                                             command.data () + at, '\n'))
                  + ": an escape that zsh never writes, byte 0x83 before a "
                    "byte of its own syntax";
          return false;
        }
      r.text = plain;
      s.take (r);
    }
  return true;
}

// The key of a fish line, "KEY: VALUE" after its indent, and its value,
// one space after the colon taken off; false when it has no colon.
bool
fish_pair (std::string_view line, std::string_view &key,
           std::string_view &value)
{
  size_t colon = line.find (':');
  if (colon == line.npos)
    return false;
  key = line.substr (0, colon);
  value = line.substr (colon + 1);
  if (value.starts_with (' '))
    value.remove_prefix (1);
  return true;
}

// As fish reads a file: a record starts at each line that ends with a
// newline and is not indented, shorter than three bytes, a YAML marker or
// one of the two shapes that old fish versions left; its first line must be
// "- cmd: TEXT", where a doubled backslash is one and a backslash and an n
// a newline, and its indented lines give "when:" and "paths:". A record
// that is not "- cmd:", or is empty, is refused: fish lists none of the
// commands before it.
bool
import_fish (std::string_view bytes, sink &s, std::string &error)
{
  if (size_t nul = bytes.find ('\0'); nul != bytes.npos)
    {
      error = "line " + std::to_string (line_number (bytes, nul))
              + ": a NUL byte, which fish never writes";
      return false;
    }
  std::string text;
  record r;
  bool pending = false; // a record read and not yet taken
  bool members = false; // its indented lines still being read
  size_t indent = 0;    // of its first indented line
  bool fine = each_line (
      bytes, [&] (std::string_view line, size_t number, bool ended) {
        size_t spaces = std::min (line.find_first_not_of (' '), line.size ());
        if (spaces > 0)
          {
            std::string_view key, value;
            if (members && indent == 0)
              indent = spaces;
            if (members && spaces == indent
                && fish_pair (line.substr (spaces), key, value))
              {
                if (key == "when")
                  r.when = from_seconds (
                      std::strtoll (std::string (value).c_str (), nullptr, 0));
              }
            else if (spaces <= indent)
              members = false;
            return true;
          }
        if (pending)
          s.take (r);
        pending = members = false;
        if (!ended || line.size () < 3 || line.starts_with ('%')
            || line.starts_with ("---") || line.starts_with ("..."))
          return true;
        while (line.size () > 14 && line.starts_with ("- cmd: - cmd: "))
          line.remove_prefix (7);
        if (line.starts_with ("- cmd:    when:"))
          return true;
        std::string_view key, value;
        if (!fish_pair (line, key, value) || key != "- cmd")
          {
            error = "line " + std::to_string (number)
                    + ": not a fish record, \"- cmd: COMMAND\"";
            return false;
          }
        text.clear ();
        for (size_t i = 0; i < value.size (); i++)
          if (value[i] == '\\' && i + 1 < value.size ()
              && (value[i + 1] == '\\' || value[i + 1] == 'n'))
            text += value[++i] == 'n' ? '\n' : '\\';
          else
            text += value[i];
        if (text.empty ())
          {
            error = "line " + std::to_string (number)
                    + ": an empty command, after which fish lists none of "
                      "the commands before it";
            return false;
          }
        r = { text, std::nullopt };
        pending = members = true;
        indent = 0;
        return true;
      });
  if (fine && pending)
    s.take (r);
  return fine;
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

// The members of an entry's object that import takes: its command, and
// when, how long and where it was typed, as export writes them.
struct json_entry
{
  std::string command, host, folder;
  bool found = false, host_found = false, folder_found = false;
  std::optional<int64_t> time;
  uint64_t duration = 0;
  uint64_t session = 0;
};

// A number of seconds at R, into milliseconds, the fraction cut after its
// third digit; none for a number below 0 or too large, and false for one of
// two points.
bool
read_seconds (json_reader &r, std::optional<int64_t> &ms)
{
  const char *start = r.at;
  if (!skip_value (r, 0))
    return false;
  std::string number (start, (size_t) (r.at - start));
  ms.reset ();
  if (number.find_first_not_of ("0123456789.") != number.npos)
    {
      double seconds = std::strtod (number.c_str (), nullptr);
      if (seconds >= 0 && seconds < (double) (INT64_MAX / 1000))
        ms = (int64_t) (seconds * 1000);
      return true;
    }
  size_t point = number.find ('.');
  std::string whole = number.substr (0, point), fraction;
  if (point != number.npos)
    fraction = number.substr (point + 1);
  if (fraction.find ('.') != fraction.npos)
    return r.fail ("not a number of seconds");
  fraction = (fraction + "000").substr (0, 3);
  if (whole.empty () || whole.size () > 15)
    return true;
  int64_t seconds = 0, thousandths = 0;
  std::from_chars (whole.data (), whole.data () + whole.size (), seconds);
  std::from_chars (fraction.data (), fraction.data () + 3, thousandths);
  ms = seconds * 1000 + thousandths;
  return true;
}

// The string at R into TEXT, and FOUND set.
bool
read_found_string (json_reader &r, std::string &text, bool &found)
{
  text.clear ();
  found = true;
  return read_string (r, &text);
}

// The session at R, 16 hex digits at most, into *SESSION; 0 for a string
// that is no session.
bool
read_session (json_reader &r, uint64_t *session)
{
  std::string id;
  if (!read_string (r, &id))
    return false;
  bool hex = !id.empty () && id.size () <= 16
             && id.find_first_not_of ("0123456789abcdefABCDEF") == id.npos;
  *session = hex ? std::strtoull (id.c_str (), nullptr, 16) : 0;
  return true;
}

// The value of the member KEY of an entry at R, into E when it is one that
// import takes and of the type export writes it with, and else passed
// over; false when it is not a value.
bool
read_entry_member (json_reader &r, const std::string &key, int depth,
                   json_entry &e)
{
  bool text = r.at < r.end && *r.at == '"';
  bool number
      = r.at < r.end && (std::isdigit ((unsigned char) *r.at) || *r.at == '-');
  std::optional<int64_t> duration;
  if (text && key == "command")
    return read_found_string (r, e.command, e.found);
  if (text && key == "host")
    return read_found_string (r, e.host, e.host_found);
  if (text && key == "folder")
    return read_found_string (r, e.folder, e.folder_found);
  if (text && key == "session")
    return read_session (r, &e.session);
  if (number && key == "time")
    return read_seconds (r, e.time);
  if (number && key == "duration")
    {
      bool read = read_seconds (r, duration);
      e.duration = (uint64_t) duration.value_or (0);
      return read;
    }
  return skip_value (r, depth + 1);
}

// The members of an object at R, or the items of an array when ARRAY; those
// of an entry into *ENTRY unless it is null.
bool
read_members (json_reader &r, bool array, int depth, json_entry *entry)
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
      if (entry != nullptr ? !read_entry_member (r, key, depth, *entry)
                           : !skip_value (r, depth + 1))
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
      return read_members (r, array, depth, nullptr);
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
  return each_line (bytes, [&] (std::string_view line, size_t number, bool) {
    json_reader r{ line.data (), line.data () + line.size (), {} };
    r.skip_space ();
    if (r.at == r.end)
      return true;
    json_entry e;
    if (r.take ('{') && read_members (r, false, 0, &e)
        && (r.skip_space (), r.at == r.end) && e.found)
      {
        record taken{
          e.command,
          e.time,
          e.duration,
          { e.session, e.host_found ? e.host.data () : nullptr, e.host.size (),
            e.folder_found ? e.folder.data () : nullptr, e.folder.size () }
        };
        s.take (taken);
        return true;
      }
    error = "line " + std::to_string (number) + ": "
            + (!r.error.empty ()          ? r.error
               : e.found || r.at != r.end ? "one object a line was expected"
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
export_record (exporter &e, const record &r, std::string &out)
{
  if (r.when)
    e.stand_in = *r.when;
  switch (e.f)
    {
    case format::plain:
      out.append (r.text);
      out += '\n';
      e.lines++;
      return;
    case format::bash:
      return export_bash (e, r, out);
    case format::zsh:
      return export_zsh (e, r, out);
    case format::fish:
      return export_fish (e, r, out);
    case format::json:
      e.lines++;
      return export_json (r, out);
    }
}

std::vector<std::string>
left_out_words (const exporter &e)
{
  const char *shell = e.f == format::bash ? "bash" : "fish";
  std::vector<std::string> words;
  if (e.nul_bytes > 0)
    words.push_back (std::to_string (e.nul_bytes)
                     + (e.nul_bytes == 1 ? " NUL byte" : " NUL bytes")
                     + " left out, which " + shell + " cannot hold");
  if (e.empty > 0)
    words.push_back (
        std::to_string (e.empty)
        + (e.empty == 1 ? " empty entry" : " empty entries") + " left out"
        + (e.f == format::bash
               ? ", since bash skips empty lines"
               : ", since fish lists none of the commands before one"));
  if (e.unreadable > 0)
    words.push_back (std::to_string (e.unreadable)
                     + (e.unreadable == 1 ? " entry" : " entries")
                     + " left out that start with three spaces and \"when:\","
                       " which fish skips");
  if (e.stamp_like > 0)
    words.push_back (std::to_string (e.stamp_like)
                     + (e.stamp_like == 1 ? " entry" : " entries")
                     + " left out that start with # and a digit, which bash "
                       "reads as a time stamp in a file that has them");
  return words;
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
      counts.contexts.resize (counts.entries,
                              { HISTORY_NO_TIME, HISTORY_NO_ORIGIN });
      counts.durations.resize (counts.entries, 0);
      return true;
    case format::bash:
      import_bash (bytes, s);
      return true;
    case format::zsh:
      return import_zsh (bytes, s, error);
    case format::fish:
      return import_fish (bytes, s, error);
    case format::json:
      return import_json (bytes, s, error);
    }
  return false;
}
