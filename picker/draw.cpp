// Drawing through the capabilities the database gave: every move, clear and
// attribute is one of them, and nothing else but the shown text is written.
#include "draw.h"

#include <cwchar>
#include <cwctype>

namespace
{

// One shown character: the bytes to write, and its width.
struct cell
{
  std::string bytes;
  int width;
};

std::string
escaped_byte (unsigned char c)
{
  if (c == '\t')
    return "\\t";
  if (c == 0x1b)
    return "\\e";
  const char digits[] = "0123456789abcdef";
  return std::string ("\\x") + digits[c >> 4] + digits[c & 15];
}

// The cell at the start of TEXT, and how many bytes it takes.
cell
next_cell (std::string_view text, size_t &used)
{
  // TEXT must not be empty. The cast keeps bytes from 0x80 up from comparing as negative where
  // char is signed.
  unsigned char c = static_cast<unsigned char> (text[0]);
  if (c >= 0x20 && c < 0x7f)
    {
      used = 1;
      return { std::string (1, static_cast<char> (c)), 1 };
    }
  if (c >= 0x80)
    {
      std::mbstate_t state{};
      wchar_t wc;
      size_t n = std::mbrtowc (&wc, text.data (), text.size (), &state);
      // mbrtowc reports a bad or cut-off sequence as (size_t) -1 or -2, both above text.size (),
      // so wc is read only once it was set.
      int width = n != 0 && n <= text.size () ? wcwidth (wc) : -1;
      // A C1 control (U+0080 to U+009F) is a control in a UTF-8 terminal.
      if (width >= 0 && std::iswprint (wc) && !(wc >= 0x80 && wc < 0xa0))
        {
          used = n;
          return { std::string (text.substr (0, n)), width };
        }
    }
  // Only one byte is taken, so decoding starts again at the next: 0xc3 before "a" shows as \xc3,
  // then a.
  used = 1;
  std::string shown = escaped_byte (c);
  return { shown, static_cast<int> (shown.size ()) };
}

} // namespace

int
append_shown (std::string &out, std::string_view text,
              const std::vector<bool> &marked, int width,
              const terminal_caps &caps, const std::string &base)
{
  int used_columns = 0;
  bool highlighted = false;
  for (size_t at = 0; at < text.size ();)
    {
      size_t used;
      cell c = next_cell (text.substr (at), used);
      // A cell goes in whole or not at all: \x07 needs four columns, so with three left the text
      // ends before it.
      if (used_columns + c.width > width)
        break;
      bool mark = false;
      // One marked byte highlights the whole character; bytes past the end of MARKED count as
      // unmarked.
      for (size_t i = at; i < at + used && i < marked.size (); i++)
        mark = mark || marked[i];
      if (mark != highlighted)
        {
          // caps.plain drops the row's own attributes too, so BASE (reverse on the chosen row) has
          // to follow it.
          out += caps.plain + base;
          if (mark)
            out += caps.bold
                   + (caps.colours >= 8 ? with_count (caps.foreground, 1)
                                        : "");
          highlighted = mark;
        }
      out += c.bytes;
      used_columns += c.width;
      at += used;
    }
  if (highlighted)
    out += caps.plain + base;
  return used_columns;
}

int
shown_width (std::string_view text)
{
  int width = 0;
  for (size_t at = 0; at < text.size ();)
    {
      size_t used;
      width += next_cell (text.substr (at), used).width;
      at += used;
    }
  return width;
}

std::string
age (int64_t now_ms, int64_t then_ms)
{
  // A time ahead of the clock counts as 0s.
  int64_t s = now_ms > then_ms ? (now_ms - then_ms) / 1000 : 0;
  // Division rounds down: 119 seconds give "1m", 86399 give "23h".
  if (s < 60)
    return std::to_string (s) + "s";
  if (s < 3600)
    return std::to_string (s / 60) + "m";
  if (s < 86400)
    return std::to_string (s / 3600) + "h";
  return std::to_string (s / 86400) + "d";
}

void
repaint (std::string &out, const frame &before, const frame &after,
         const terminal_caps &caps)
{
  int row = 0;
  for (size_t r = 0; r < after.rows.size (); r++)
    {
      // An empty BEFORE matches no row, so resetting the shown frame forces a full redraw.
      if (r < before.rows.size () && before.rows[r] == after.rows[r])
        continue;
      int target = static_cast<int> (r);
      move (out, caps.down, caps.parm_down, target - row);
      row = target;
      // Attributes end before the clear, or the erased cells could take on the row's colours.
      out += caps.line_start + after.rows[r] + caps.plain + caps.clear_to_eol;
    }
  // Moves are relative, so the next repaint relies on the cursor being back on row 0.
  move (out, caps.up, caps.parm_up, row);
  out += caps.line_start;
  move (out, caps.right, caps.parm_right, after.cursor_column);
}
