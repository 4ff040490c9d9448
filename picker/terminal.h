// The terminal as the picker draws on it and reads its keys: what the
// terminal database says of it, and the keys decoded from what it sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct terminal_caps
{
  // Moves, as the database gives them; "" where the terminal has none.
  std::string line_start, up, down, right;
  std::string parm_up, parm_down, parm_right; // with a count
  std::string line_feed; // a line down, scrolling at the bottom
  std::string clear_to_eol, clear_to_eos;
  std::string plain, bold, reverse, foreground; // attributes; foreground
                                                // takes a colour
  int colours = 0;
  std::vector<std::pair<std::string, int>> keys; // what a key sends, and it
  int fallback_lines = 24, fallback_columns = 80;
};

// The capabilities of the terminal that TERM names, whose output is FD.
// False, with the reason in WHY, where it cannot move the cursor up and
// down and clear a line, which the picker needs.
bool load_caps (int fd, terminal_caps &caps, std::string &why);

// CAP with the count N, or "" when CAP is "".
std::string with_count (const std::string &cap, int n);
// Appends CAP moved N times by its own move or its counted one.
void move (std::string &out, const std::string &one, const std::string &parm,
           int n);

enum class key
{
  none,
  text, // a byte of what was typed
  up,
  down,
  page_up,
  page_down,
  backspace,
  enter,
  tab,
  cancel,
  scope,
  erase_query,
  erase_word,
  suspend,
  incomplete // the start of what may be a key: wait for more
};

// The key that the bytes at the start of PENDING make, and how many bytes
// it took. A sequence that the database does not name is taken whole and
// ignored. An escape is Esc when nothing more came in time (ALONE) or what
// came starts no sequence.
key decode_key (const terminal_caps &caps, std::string_view pending,
                bool alone, size_t &used);
