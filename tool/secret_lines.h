// The lines of a history that hold likely secrets, found by the rules that
// the plug-in's filter runs, for the commands that list, count or redact
// them; and the user's own rules, read with what is wrong with them said.
#ifndef TOOL_SECRET_LINES_H
#define TOOL_SECRET_LINES_H

#include "secrets.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

// Adds the user's own rules to the built-in ones; the library reads them at
// the first call alone. Each line of theirs left out is said on standard
// error as PATH:LINE, and so is a file the rules of a history refuse, which
// is then not read. The built-in rules run all the same.
void read_user_secret_rules ();

// A line of a history where the rules found secrets: its number from 1, its
// bytes without the newline (past a NUL too, where the entry ends but a
// secret would still be in the file) and the secrets in it, good until the
// next line is given.
struct secret_line
{
  size_t number;
  std::string_view text;
  std::span<const secret_span> spans;
};

// Calls EACH for every line of BYTES where the rules find a secret, in
// order, passing over the lines that cannot hold one a block at a time.
// False, said on standard error for COMMAND with the line's number, when
// the rules cannot be run on a line; EACH has been called for the lines
// before it.
bool
for_each_secret_line (std::string_view bytes, const char *command,
                      const std::function<void (const secret_line &)> &each);

// The names of the rules of LINE's secrets, each once, joined by commas.
std::string rule_names (const secret_line &line);

// LINE's text with each secret written as WITH.
std::string masked (const secret_line &line, std::string_view with = "***");

#endif
