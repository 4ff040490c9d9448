// quorl-history: finds, searches, checks, counts and changes the histories
// that the history plug-in keeps. This file turns the command line into one command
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
      "Find, search, check, count and change the command histories that "
      "the quorl\n"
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
      "Commands that change, move or merge histories (the working folder's "
      "unless\n"
      "--file PATH names another):\n"
      "  delete N... | --last [K] | --match PATTERN\n"
      "                         delete entries by number, the last K, or "
      "those\n"
      "                         that match\n"
      "  redact PATTERN [--with TEXT]\n"
      "                         replace each match inside the entries with "
      "TEXT\n"
      "  dedupe [--keep first|last]\n"
      "                         keep one entry of each text, in order\n"
      "  repair                 drop NUL bytes, add a last newline\n"
      "  import FORMAT [FILE]...\n"
      "                         append the commands of other shells' "
      "histories\n"
      "  export [--format FORMAT]\n"
      "                         print the history as FORMAT: plain, bash, "
      "zsh,\n"
      "                         fish or json\n"
      "  merge OURS THEIRS [--base BASE] [-o OUT]\n"
      "                         merge two copies of a history that "
      "diverged\n"
      "  merge-driver BASE OURS THEIRS\n"
      "                         the same, as git calls a merge driver\n"
      "\n"
      "A change is made under the plug-in's lock, waiting two seconds at "
      "most,\n"
      "and written to a new file that replaces the history whole; "
      "--dry-run shows\n"
      "what it would change, --backup keeps the old history as FILE.bak.\n"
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

#define CHANGE_OPTIONS                                                        \
  "      --file PATH  change the history at PATH, a folder holding "          \
  "plugins/ or\n"                                                             \
  "                   a history file, instead of the working folder's\n"      \
  "      --dry-run    show what would change, and change nothing\n"           \
  "      --backup     keep the old history beside it, as FILE.bak\n"          \
  "  -h, --help       print this help\n"

const char delete_help[]
    = "Usage: quorl-history delete [OPTION]... N...\n"
      "  or:  quorl-history delete [OPTION]... --last [K]\n"
      "  or:  quorl-history delete [OPTION]... --match PATTERN\n"
      "Delete entries of the history: those numbered N, as list numbers "
      "them, the\n"
      "last K (1 when K is not given), or every one that matches PATTERN, "
      "as\n"
      "search would show it.\n"
      "\n"
      "      --last       the last entries\n"
      "      --match PATTERN\n"
      "                   the entries that match PATTERN\n"
      "      --fixed      PATTERN is text to find anywhere in an entry (the "
      "default)\n"
      "      --regex      PATTERN is a Perl-compatible regular expression\n"
      "  -i               ignore case, for all of Unicode\n" CHANGE_OPTIONS
      "\n"
      "Exit status 0 when it deleted an entry, 1 when none or on a "
      "problem.\n";

const char redact_help[]
    = "Usage: quorl-history redact [OPTION]... PATTERN\n"
      "Replace each match of PATTERN inside the history's entries with "
      "TEXT,\n"
      "keeping the rest of each line; bytes after a NUL, which the "
      "plug-in does\n"
      "not show, are redacted too.\n"
      "\n"
      "      --with TEXT  the text put in place of each match (by default "
      "***)\n"
      "      --fixed      PATTERN is text (the default)\n"
      "      --regex      PATTERN is a Perl-compatible regular expression\n"
      "  -i               ignore case, for all of Unicode\n" CHANGE_OPTIONS
      "\n"
      "Exit status 0 when it changed an entry, 1 when none or on a "
      "problem.\n";

const char dedupe_help[]
    = "Usage: quorl-history dedupe [--keep first|last] [OPTION]...\n"
      "Keep one entry of each text of the history, in order, deleting the "
      "repeats.\n"
      "\n"
      "      --keep first keep each text where it was typed first (the "
      "default)\n"
      "      --keep last  keep each text where it was typed "
      "last\n" CHANGE_OPTIONS;

const char repair_help[]
    = "Usage: quorl-history repair [OPTION]...\n"
      "Make the history what the plug-in writes: NUL bytes dropped, so "
      "that what\n"
      "followed them in a line is the entry's again, and a last newline "
      "added; say\n"
      "what it changed.\n"
      "\n" CHANGE_OPTIONS;

const char import_help[]
    = "Usage: quorl-history import [OPTION]... FORMAT [FILE]...\n"
      "Append the commands in each FILE (standard input when none, or for "
      "-) to\n"
      "the history, one entry a line: a command of several lines becomes "
      "one\n"
      "entry a line, as quorl records what is typed.\n"
      "\n"
      "FORMAT is one of:\n"
      "  plain   a line an entry, as quorl keeps them\n"
      "  bash    a line an entry, or with #EPOCH lines before entries\n"
      "  zsh     a line an entry, or : START:ELAPSED;COMMAND; a line ending "
      "in \\\n"
      "          goes on in the next\n"
      "  fish    - cmd: TEXT records\n"
      "  json    one object a line, its command in \"command\"\n"
      "\n" CHANGE_OPTIONS;

const char export_help[]
    = "Usage: quorl-history export [--format FORMAT] [--file PATH]\n"
      "Print the history in FORMAT, which import reads back to the same "
      "bytes:\n"
      "plain (the default), bash, zsh, fish or json. In json, a byte that "
      "is not\n"
      "UTF-8 is written as \\udc80 to \\udcff, one for each byte.\n"
      "\n"
      "      --format FORMAT\n"
      "                   plain, bash, zsh, fish or json\n"
      "      --file PATH  the history at PATH instead of the working "
      "folder's\n"
      "  -h, --help       print this help\n";

const char merge_help[]
    = "Usage: quorl-history merge [OPTION]... OURS THEIRS\n"
      "Merge two copies of a history that diverged: the lines they share "
      "at the\n"
      "start, then the lines OURS added, then those THEIRS added. A side "
      "that\n"
      "already holds the other's added lines is the result as it is, so "
      "that\n"
      "merging the result again with either side changes nothing.\n"
      "\n"
      "      --base BASE  the copy both sides started from; a side that is "
      "not BASE\n"
      "                   with lines added is a conflict: nothing is "
      "written\n"
      "      --union      with --base, merge a conflict all the same: the "
      "lines of\n"
      "                   BASE that neither side took out, then those each "
      "added\n"
      "  -o OUT           write the result to the history OUT, not "
      "standard output\n"
      "      --dry-run    with -o, show what would change, and change "
      "nothing\n"
      "      --backup     with -o, keep the old OUT beside it, as "
      "OUT.bak\n"
      "  -h, --help       print this help\n"
      "\n"
      "Exit status 0 when merged, 1 on a conflict or a problem.\n";

const char merge_driver_help[]
    = "Usage: quorl-history merge-driver [--union] BASE OURS THEIRS\n"
      "Merge as git calls a merge driver, with %O %A %B: as merge "
      "--base BASE\n"
      "OURS THEIRS -o OURS, quietly. To merge a history kept in git:\n"
      "\n"
      "  echo 'plugins/.history merge=quorl-history' >> .gitattributes\n"
      "  git config merge.quorl-history.driver 'quorl-history merge-driver "
      "%O %A %B'\n"
      "\n"
      "      --union  merge a side that was rewritten all the same\n"
      "  -h, --help   print this help\n"
      "\n"
      "Exit status 0 when merged, 1 on a conflict, which git then "
      "reports.\n";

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
      "someone else made, an ACL entry that lets another account write. Say "
      "when\n"
      "other accounts may read it. Then name what in it a user may not "
      "expect:\n"
      "NUL bytes, carriage returns before newlines, invalid UTF-8, lines "
      "longer\n"
      "than 4096 bytes, a last line without its newline.\n"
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

// The options that every command changing a history takes.
#define CHANGE_OPTION_SPECS                                                   \
  { "--file", true }, { "--dry-run", false }, { "--backup", false }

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
  { "delete",
    run_delete,
    { { "--last", false },
      { "--match", true },
      { "--fixed", false },
      { "--regex", false },
      { "-i", false },
      CHANGE_OPTION_SPECS },
    delete_help },
  { "redact",
    run_redact,
    { { "--with", true },
      { "--fixed", false },
      { "--regex", false },
      { "-i", false },
      CHANGE_OPTION_SPECS },
    redact_help },
  { "dedupe",
    run_dedupe,
    { { "--keep", true }, CHANGE_OPTION_SPECS },
    dedupe_help },
  { "repair", run_repair, { CHANGE_OPTION_SPECS }, repair_help },
  { "import", run_import, { CHANGE_OPTION_SPECS }, import_help },
  { "export",
    run_export,
    { { "--format", true }, { "--file", true } },
    export_help },
  { "merge",
    run_merge,
    { { "--base", true },
      { "-o", true },
      { "--union", false },
      { "--dry-run", false },
      { "--backup", false } },
    merge_help },
  { "merge-driver",
    run_merge_driver,
    { { "--union", false } },
    merge_driver_help },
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
