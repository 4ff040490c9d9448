// The command line of quorl-history, read against one table per command. An
// option is declared once, in its command's table, and that row is what the
// parser accepts, what COMMAND --help prints and what the completion offers;
// the manual page is held to the same tables by a test.
#ifndef TOOL_OPTIONS_H
#define TOOL_OPTIONS_H

#include "commands.h"

#include <string>
#include <vector>

// One option. Its value, when it takes one, is the next word. ARGUMENT names
// the value in the help, and tells the completion what to offer for it:
// words joined by | are its choices, and the names that completion.cpp
// knows are paths, folders or formats.
struct option_row
{
  const char *short_name = nullptr; // "-n"
  const char *long_name = nullptr;  // "--file"
  const char *argument = nullptr;   // "PATH", "first|last"; none for a flag
  const char *help = nullptr;       // a phrase, in lower case, no full stop
};

using option_table = std::vector<option_row>;

// One command: what runs it, what the program's help says of it, its own
// help around its options, and its operands, named as its usage names them.
struct command
{
  const char *name = nullptr;
  int (*run) (const arguments &) = nullptr;
  const char *heading = nullptr;        // when it starts a group of commands
  const char *synopsis = "";            // after its name in the program's help
  const char *summary = nullptr;        // beside it in the program's help
  std::vector<const char *> usage = {}; // each after "quorl-history "
  const char *about = nullptr;          // before the options, ending in \n
  // In the order of the help, which adds -h and --help.
  option_table options = {};
  const char *after = nullptr;             // after the options
  std::vector<const char *> operands = {}; // "FILE..." repeats
};

// The program's own help, around the commands and the options of its table.
struct program
{
  const char *about = nullptr; // before the commands
  const std::vector<command> &commands;
  const char *notes = nullptr; // after the commands
  option_table options = {};
  const char *after = nullptr; // after the options
};

// The command of quorl-history named NAME, or nullptr.
const command *find_command (const std::string &name);

// Every command's -h and --help.
extern const option_row help_row;

// The row of TABLE that WORD names, by its short or its long name; nullptr
// when none does.
const option_row *find_row (const option_table &table,
                            const std::string &word);

// The name that a command finds ROW under in its arguments: the long name,
// or the short one when it has no other.
std::string canonical_name (const option_row &row);

// Reads ARGV[FIRST...] for C into ARGS: options anywhere before "--",
// operands everywhere else. -1 when C should run, or the status to exit
// with: done after printing its help, or a usage error.
int parse_arguments (const command &c, int argc, char **argv, int first,
                     arguments &args);

// The help of C, and of the program.
std::string command_help (const command &c);
std::string program_help (const program &p);

// The hidden --complete: WORDS are the command line after the program's
// name, up to the word being completed, which comes last and may be empty.
// Prints "words" and a line for each word that may follow, "files" or
// "folders" when bash should offer those names, or nothing.
void complete (const program &p, const std::vector<std::string> &words);

#endif
