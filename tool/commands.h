// The commands of quorl-history and what they share with the reader of the
// command line: each command takes its arguments as they were parsed
// against the command's table of options, and returns the program's exit
// status.
#ifndef TOOL_COMMANDS_H
#define TOOL_COMMANDS_H

#include <string>
#include <utility>
#include <vector>

// Exit statuses, as every command gives them.
enum status
{
  STATUS_DONE = 0,  // success, and something found
  STATUS_NONE = 1,  // nothing found, or a problem found
  STATUS_USAGE = 2, // the command line was wrong
};

// A command line after the command's name: the options in the order given,
// each by its long name, or its short one when it has no other, with its
// value ("" for a flag), and the operands.
struct arguments
{
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
};

// Reports a wrong command line for COMMAND in one line on standard error and
// gives STATUS_USAGE.
int usage_error (const std::string &command, const std::string &what);

// --all and --root, as every command that reads one history, or each one
// under a root, takes them.
struct walk_options
{
  bool all = false;
  bool root_given = false;
  std::string root; // --root's, "" for HOME
};

// Takes NAME and VALUE into W when they are --all or --root; false for any
// other option.
bool walk_option (const std::string &name, const std::string &value,
                  walk_options &w);

// Reports what is wrong with W for COMMAND, PATH_GIVEN saying whether a PATH
// was given too: --root without --all, or --all with a PATH; gives
// STATUS_USAGE then, and STATUS_DONE when nothing is.
int walk_usage (const std::string &command, const walk_options &w,
                bool path_given);

// Prints the numbered listing of one history, byte for byte as the history
// builtin prints it, or its last N entries (-n N).
int run_list (const arguments &args);

// Prints the entries of one history, or of every history under a root
// (--all), that match a pattern, newest first, with their numbers.
int run_search (const arguments &args);

// Prints every history under a root that the plug-in would use, with its
// entry count, and with --all the folders it would refuse, and why.
int run_find (const arguments &args);

// Says whether the plug-in would use one history, why not, and what in it a
// user may not expect; STATUS_DONE only when it is used and nothing is odd.
int run_check (const arguments &args);

// Prints the entries of one history, or of every history under a root, that
// hold likely secrets, masked, with the rules that found them;
// STATUS_DONE only when there are none.
int run_secrets (const arguments &args);

// Prints how many entries one history, or every history under a root, holds,
// how many of them differ, the share of repeats, and the most used commands
// as a bar chart.
int run_stats (const arguments &args);

// Deletes entries of one history by number, the last ones, or those that
// match a pattern.
int run_delete (const arguments &args);

// Replaces each match of a pattern, or each likely secret, inside the
// entries of one history with a text, keeping the rest of each line.
int run_redact (const arguments &args);

// Keeps one entry of each text of one history, the first or the last, in
// order.
int run_dedupe (const arguments &args);

// Makes one history what the plug-in writes: NUL bytes dropped, a last
// newline added.
int run_repair (const arguments &args);

// Appends the commands of other shells' history files, or of an export, to
// one history, a line an entry.
int run_import (const arguments &args);

// Prints one history in one of the formats that import reads.
int run_export (const arguments &args);

// Runs the picker on the terminal and prints the entry chosen.
int run_pick (const arguments &args);

// Merges two copies of a history that diverged, over their base when it is
// given, to standard output or into a history.
int run_merge (const arguments &args);

// The merge as git calls a merge driver: base, ours and theirs, the result
// written over ours.
int run_merge_driver (const arguments &args);

// Keeps one history, or every history under HOME, in step with the same
// histories on other machines through a sync folder or a git clone, or
// does each sync that the user's sync.conf names.
int run_sync (const arguments &args);

#endif
