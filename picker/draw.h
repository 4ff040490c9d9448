// What the picker shows, row by row: entries escaped so that no byte of
// theirs reaches the terminal raw, cut to the width, their matched bytes
// marked, with their ages; and the frame written over the one before,
// where it changed.
#pragma once

#include "terminal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// TEXT as the terminal may show it: printable characters of the locale's
// encoding as they are; tab as \t, escape as \e, other control bytes and
// bytes of no character as \xNN. MARKED, when not empty, marks bytes of
// TEXT to highlight. Appended to OUT within WIDTH columns, with the
// attributes of CAPS; returns the columns used.
int append_shown (std::string &out, std::string_view text,
                  const std::vector<bool> &marked, int width,
                  const terminal_caps &caps, const std::string &base);

// The columns that TEXT takes once shown as append_shown shows it.
int shown_width (std::string_view text);

// How long ago THEN was at NOW (both ms since the epoch): "5s", "5m",
// "3h", "2d".
std::string age (int64_t now_ms, int64_t then_ms);

// The rows the picker drew last, and where the cursor was left.
struct frame
{
  std::vector<std::string> rows; // the bytes of each row, attributes too
  int cursor_column = 0;         // on row 0, the query line
};

// Appends to OUT what turns the terminal from BEFORE (the cursor on its
// row 0) to AFTER: only the rows that differ, then the cursor back on row
// 0 at AFTER's column.
void repaint (std::string &out, const frame &before, const frame &after,
              const terminal_caps &caps);
