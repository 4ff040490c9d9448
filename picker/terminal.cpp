// The terminal database through libtinfo: setupterm for the terminal that
// TERM names, its capabilities copied out, so that the description that
// the shell's own editor set up is current again once they are read.
#include "terminal.h"

#include <term.h>

namespace
{

std::string
string_cap (const char *name)
{
  const char *value = tigetstr (name);
  if (value == nullptr || value == reinterpret_cast<const char *> (-1))
    return "";
  return value;
}

// The keys' sequences as the database has them, for keypad transmit mode,
// and the same with "\E[" and "\EO" swapped, which the terminal sends for
// them in its other mode: the picker leaves the mode as it found it.
void
add_key (terminal_caps &caps, const char *name, key k)
{
  std::string sent = string_cap (name);
  if (sent.empty ())
    return;
  caps.keys.emplace_back (sent, static_cast<int> (k));
  if (sent.size () == 3 && sent[0] == '\x1b'
      && (sent[1] == 'O' || sent[1] == '['))
    {
      std::string other = sent;
      other[1] = sent[1] == 'O' ? '[' : 'O';
      caps.keys.emplace_back (other, static_cast<int> (k));
    }
}

// Drops the padding ("$<5>") that tputs would turn into delays: the
// picker writes whole frames at once to terminals that need none.
std::string
without_padding (const std::string &cap)
{
  std::string out;
  for (size_t i = 0; i < cap.size (); i++)
    {
      if (cap.compare (i, 2, "$<") == 0)
        {
          size_t end = cap.find ('>', i);
          if (end != std::string::npos)
            {
              i = end;
              continue;
            }
        }
      out += cap[i];
    }
  return out;
}

} // namespace

bool
load_caps (int fd, terminal_caps &caps, std::string &why)
{
  TERMINAL *before = cur_term;
  int error = 0;
  if (setupterm (nullptr, fd, &error) != 0)
    {
      why = "the terminal database does not know this terminal (TERM)";
      set_curterm (before);
      return false;
    }
  TERMINAL *ours = cur_term;
  auto cap
      = [] (const char *name) { return without_padding (string_cap (name)); };
  caps.line_start = cap ("cr");
  caps.up = cap ("cuu1");
  caps.down = cap ("cud1");
  caps.right = cap ("cuf1");
  caps.parm_up = cap ("cuu");
  caps.parm_down = cap ("cud");
  caps.parm_right = cap ("cuf");
  caps.line_feed = cap ("ind");
  caps.clear_to_eol = cap ("el");
  caps.clear_to_eos = cap ("ed");
  caps.plain = cap ("sgr0");
  caps.bold = cap ("bold");
  caps.reverse = cap ("rev");
  caps.foreground = cap ("setaf");
  caps.colours = tigetnum ("colors");
  int rows = tigetnum ("lines"), width = tigetnum ("cols");
  if (rows > 0)
    caps.fallback_lines = rows;
  if (width > 0)
    caps.fallback_columns = width;
  add_key (caps, "kcuu1", key::up);
  add_key (caps, "kcud1", key::down);
  add_key (caps, "kpp", key::page_up);
  add_key (caps, "knp", key::page_down);
  add_key (caps, "kbs", key::backspace);
  set_curterm (before);
  del_curterm (ours);
  if (caps.line_start.empty () || (caps.up.empty () && caps.parm_up.empty ())
      || (caps.down.empty () && caps.parm_down.empty ())
      || caps.clear_to_eol.empty ())
    {
      why = "the terminal (TERM) cannot move its cursor up and down and "
            "clear a line";
      return false;
    }
  return true;
}

std::string
with_count (const std::string &cap, int n)
{
  if (cap.empty ())
    return "";
  return tparm (cap.c_str (), static_cast<long> (n), 0L, 0L, 0L, 0L, 0L, 0L,
                0L, 0L);
}

void
move (std::string &out, const std::string &one, const std::string &parm, int n)
{
  if (n <= 0)
    return;
  if (!parm.empty () && (n > 1 || one.empty ()))
    out += with_count (parm, n);
  else
    for (int i = 0; i < n; i++)
      out += one;
}
