// quorl-history: finds, searches, checks and counts the histories that the
// history plug-in keeps. This file turns the command line into one command
// of the table below and that command's arguments, and gives the status.
#include "commands.h"
#include "histories.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

const char program_help[]
    = "Usage: quorl-history COMMAND [OPTION]... [ARGUMENT]...\n"
      "Find, search, check and count the command histories that the quorl\n"
      "shell's history plug-in keeps, in plugins/.history under each "
      "working folder.\n"
      "\n"
      "Commands:\n"
      "  list [-n N] [PATH]     the numbered listing, as the history builtin "
      "prints it\n"
      "  search [OPTION]... PATTERN [PATH]\n"
      "                         the entries that match, newest first\n"
      "  find [--all] [ROOT]    every history under ROOT, with its entry "
      "count\n"
      "  check [PATH]           whether the plug-in uses a history, why not, "
      "and\n"
      "                         what in it is odd\n"
      "  stats [PATH | --all [--root ROOT]]\n"
      "                         entries, distinct entries, repeats and the "
      "most\n"
      "                         used commands\n"
      "\n"
      "PATH is a folder holding plugins/ (by default the working folder) or "
      "a\n"
      "history file itself; ROOT is HOME unless given. A history is read "
      "only\n"
      "when the plug-in would use it, under its lock, waiting two seconds at "
      "most.\n"
      "\n"
      "Options:\n"
      "  -h, --help     print this help, or a command's with COMMAND --help\n"
      "      --version  print the version\n"
      "\n"
      "Exit status: 0 done, 1 nothing found or a problem found, 2 a usage "
      "error.\n";

const char list_help[]
    = "Usage: quorl-history list [-n N] [PATH]\n"
      "Print the history at PATH numbered from 1, byte for byte as the "
      "history\n"
      "builtin prints it: the number and ], a tab, the entry and a space.\n"
      "\n"
      "  -n N        only the last N entries, with their own numbers\n"
      "  -h, --help  print this help\n";

const char search_help[]
    = "Usage: quorl-history search [OPTION]... PATTERN [PATH]\n"
      "Print the entries of the history at PATH that match PATTERN, newest\n"
      "first, each after its number: the number and ], a tab, the entry.\n"
      "\n"
      "      --fixed      PATTERN is text to find anywhere in an entry (the "
      "default)\n"
      "      --prefix     PATTERN is text that an entry starts with\n"
      "      --regex      PATTERN is a Perl-compatible regular expression "
      "(PCRE2)\n"
      "  -i               ignore case, for all of Unicode\n"
      "      --unique     show each text once, where it was typed last\n"
      "  -0               end each hit with a NUL byte, not a newline\n"
      "      --all        search every history under HOME, each hit after "
      "its\n"
      "                   folder and a tab, the latest written history "
      "first\n"
      "      --root ROOT  with --all, search under ROOT instead of HOME\n"
      "  -h, --help       print this help\n"
      "\n"
      "At a terminal the matches are highlighted. With --prefix, --regex or "
      "-i\n"
      "PATTERN must be UTF-8, and bytes of an entry that are not UTF-8 "
      "match\n"
      "nothing; --fixed matches bytes as they are. Give -- before a PATTERN "
      "that\n"
      "starts with -. Exit status 0 when some entry matched, 1 when none "
      "did.\n";

const char find_help[]
    = "Usage: quorl-history find [--all] [ROOT]\n"
      "Print every history under ROOT (by default HOME) that the plug-in "
      "would\n"
      "use, as its entry count, a tab and its folder, in the order of the\n"
      "folders' names. The walk follows no symbolic link and does not enter "
      "a\n"
      "plugins folder.\n"
      "\n"
      "  --all       also every folder whose plugins the plug-in would not "
      "use:\n"
      "              -, a tab, the folder, a tab and the reason\n"
      "  -h, --help  print this help\n"
      "\n"
      "Exit status 0 when it found a history that the plug-in would use, 1 "
      "when\n"
      "none.\n";

const char check_help[]
    = "Usage: quorl-history check [PATH]\n"
      "Say whether the plug-in would use the history at PATH and, if not, "
      "why:\n"
      "the folder's owner or mode, the file's owner, mode, kind or names, a "
      "link\n"
      "someone else made. Then name what in it a user may not expect: NUL "
      "bytes,\n"
      "carriage returns before newlines, invalid UTF-8, lines longer than "
      "4096\n"
      "bytes, a last line without its newline.\n"
      "\n"
      "  -h, --help  print this help\n"
      "\n"
      "Exit status 0 when the plug-in would use the history, or make it at "
      "the\n"
      "first line typed, and nothing in it is odd; 1 otherwise.\n";

const char stats_help[]
    = "Usage: quorl-history stats [PATH | --all [--root ROOT]]\n"
      "Print how many entries the history at PATH holds, how many distinct\n"
      "texts, the share of repeats, and the ten most used commands (first\n"
      "words) as a bar chart.\n"
      "\n"
      "      --all        count every history under HOME together\n"
      "      --root ROOT  with --all, under ROOT instead of HOME\n"
      "  -h, --help       print this help\n";

struct option_spec
{
  const char *name;
  bool takes_value;
};

struct command
{
  const char *name;
  int (*run) (const arguments &);
  std::vector<option_spec> options;
  const char *help;
};

const command commands[] = {
  { "list", run_list, { { "-n", true } }, list_help },
  { "search",
    run_search,
    { { "--fixed", false },
      { "--prefix", false },
      { "--regex", false },
      { "-i", false },
      { "--unique", false },
      { "-0", false },
      { "--all", false },
      { "--root", true } },
    search_help },
  { "find", run_find, { { "--all", false } }, find_help },
  { "check", run_check, {}, check_help },
  { "stats",
    run_stats,
    { { "--all", false }, { "--root", true } },
    stats_help },
};

const option_spec *
find_option (const command &c, const std::string &name)
{
  for (const option_spec &o : c.options)
    if (name == o.name)
      return &o;
  return nullptr;
}

// Reads the words after C's name into ARGS: options anywhere before "--",
// operands everywhere else. -1 when C should run, or the status to exit
// with: done after printing its help, or a usage error.
int
parse (const command &c, int argc, char **argv, arguments &args)
{
  bool options = true;
  for (int i = 2; i < argc; i++)
    {
      std::string word = argv[i];
      if (!options || word.size () < 2 || word[0] != '-')
        args.operands.push_back (word);
      else if (word == "--")
        options = false;
      else if (word == "-h" || word == "--help")
        {
          std::fputs (c.help, stdout);
          return STATUS_DONE;
        }
      else if (const option_spec *o = find_option (c, word))
        {
          if (o->takes_value && i + 1 == argc)
            return usage_error (c.name, word + " needs a value");
          args.options.emplace_back (word, o->takes_value ? argv[++i] : "");
        }
      else
        return usage_error (c.name, "unknown option " + word);
    }
  return -1;
}

// Runs the command that ARGV names; its status.
int
run (int argc, char **argv)
{
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help")
    {
      std::fputs (program_help, stdout);
      return STATUS_DONE;
    }
  if (first == "--version")
    {
      std::puts ("quorl-history " QUORL_HISTORY_VERSION);
      return STATUS_DONE;
    }
  for (const command &c : commands)
    if (first == c.name)
      {
        arguments args;
        int status = parse (c, argc, argv, args);
        return status >= 0 ? status : c.run (args);
      }
  report ("", (first.empty () ? std::string ("a COMMAND is needed")
                              : "no command " + first)
                  + " (see quorl-history --help)");
  return STATUS_USAGE;
}

} // namespace

int
usage_error (const std::string &command, const std::string &what)
{
  report (command, what + " (see quorl-history " + command + " --help)");
  return STATUS_USAGE;
}

int
main (int argc, char **argv)
{
  int status = run (argc, argv);
  if (!flush_out ())
    {
      report ("standard output", strerror (errno));
      return STATUS_NONE;
    }
  return status;
}
