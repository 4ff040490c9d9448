// Names and texts that others may have chosen, as they go out: a folder's
// name under a walked tree is anyone's to pick, and a terminal obeys the
// control bytes in it. At a terminal they are quoted as ls quotes a file
// name there; into a pipe or a file they go as they are, for the programs
// that read them.
#pragma once

#include <string>
#include <string_view>

// TEXT as it goes to the descriptor FD: at a terminal, as it is when no byte
// of it means anything to a shell, and otherwise quoted as ls's
// shell-escape style quotes it ('...', with $'\033' for each byte that is
// not a printable character of the locale, "..." around a single quote
// when nothing else needs quoting); anywhere else, as it is.
std::string quoted_for (int fd, std::string_view text);

// TEXT as one word that a shell reads back as TEXT, quoted as quoted_for
// quotes it at a terminal, wherever it goes: for a command line printed to
// be pasted, whose words may come from others.
std::string shell_quoted (std::string_view text);
