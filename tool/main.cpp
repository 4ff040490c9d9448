// quorl-history: finds, searches, checks, counts and changes the histories
// that the history plug-in keeps. This file holds the table of commands,
// each with the table of its options, and turns the command line into one
// command and its arguments.
#include "commands.h"
#include "context.h"
#include "histories.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// The options that every command changing a history takes.
const option_table change_options = {
  { .long_name = "--file",
    .argument = "PATH",
    .help
    = "change the history at PATH, a folder holding plugins/ or a history "
      "file, instead of the working folder's" },
  { .long_name = "--dry-run",
    .help = "show each entry that would go (-), come (+) or change (both), "
            "and change nothing" },
  { .long_name = "--backup",
    .help = "keep the old history beside it, as FILE.bak" },
};

// TABLE, then the options that every change takes.
option_table
changing (option_table table)
{
  // TABLE comes by value, so the rows go onto this function's own copy. The command's own rows
  // stay in front and the three shared ones follow: dedupe's single --keep row becomes a table of
  // four. Nothing looks for duplicates, so a command that passes its table through here must not
  // list --file, --dry-run or --backup itself. change_options has to stay above commands in the
  // file, because objects at namespace scope that are built at start-up are built in the order
  // they are defined, and the rows of commands call this function while they are being built.
  table.insert (table.end (), change_options.begin (), change_options.end ());
  // Commands with no rows of their own, repair and import, name change_options directly instead of
  // passing an empty table through here.
  return table;
}

// The rows of a command that reads one history, or with --all every one
// under HOME or --root's ROOT, which walk_option takes: ALL and ROOT say
// what the command does with them.
option_table
walking (const char *all,
         const char *root = "with --all, under ROOT instead of HOME")
{
  // Only the help texts vary between callers; the spellings and the ROOT argument are the same for
  // search, secrets and stats, so the three accept the same words. --all has no .argument and so
  // stands alone, while --root takes the word ROOT. find and sync have an --all of their own with
  // another meaning and do not use these rows, so a change here does not reach them.
  return { { .long_name = "--all", .help = all },
           { .long_name = "--root", .argument = "ROOT", .help = root } };
}

// The tables of PARTS, one after the other.
option_table
joined (std::initializer_list<option_table> parts)
{
  // Starts empty, so an empty PARTS gives an empty table.
  option_table table;
  // The elements of an initializer_list are const, so the rows can only be copied out of PARTS,
  // not moved; the reference at least spares a copy of each whole table. The order of PARTS is the
  // order of the result: for search, seven rows on matching and printing, then the two from
  // walking, then six that narrow by time, place and session, fifteen in all. As in changing, a
  // row given twice would stay twice.
  for (const option_table &part : parts)
    table.insert (table.end (), part.begin (), part.end ());
  // The result owns its rows, so it outlives the temporary tables that the caller wrote between
  // the braces.
  return table;
}

// The commands, in the order of the program's help. An option is one row in
// its command's table here and one entry under the command in the manual
// page, which a test holds to the table.
const std::vector<command> commands = {
  { .name = "list",
    .run = run_list,
    .heading = "Commands:",
    .synopsis = "[-n N] [-t] [PATH]",
    .summary = "the numbered listing, as the history builtin prints it",
    .usage = { "list [-n N] [-t [--time-format FMT]] [PATH]" },
    .about
    = "Print the history at PATH numbered from 1, byte for byte as the "
      "history\n"
      "builtin prints it: the number and ], a tab, the entry and a space.\n",
    .options
    = { { .short_name = "-n",
          .argument = "N",
          .help = "only the last N entries, with their own numbers" },
        { .short_name = "-t",
          .long_name = "--time",
          .help = "each entry's time, in local time, and a tab after the "
                  "number; blank where the sidecar has none" },
        { .long_name = "--time-format",
          .argument = "FMT",
          .help = "the time as strftime's FMT makes it (by default %F %T)" } },
    .operands = { "PATH" } },
  { .name = "search",
    .run = run_search,
    .synopsis = "[OPTION]... PATTERN [PATH]",
    .summary = "the entries that match, newest first",
    .usage = { "search [OPTION]... PATTERN [PATH]" },
    .about
    = "Print the entries of the history at PATH that match PATTERN, newest\n"
      "first, each after its number: the number and ], a tab, the entry.\n",
    .options = joined (
        { { { .long_name = "--fixed",
              .help
              = "PATTERN is text to find anywhere in an entry (the default)" },
            { .long_name = "--prefix",
              .help = "PATTERN is text that an entry starts with" },
            { .long_name = "--regex",
              .help
              = "PATTERN is a Perl-compatible regular expression (PCRE2)" },
            { .short_name = "-i", .help = "ignore case, for all of Unicode" },
            { .long_name = "--unique",
              .help = "show each text once, where it was typed last" },
            { .short_name = "-0",
              .help = "end each hit with a NUL byte, not a newline" },
            { .long_name = "--text",
              .help
              = "print only the entries' texts, without their numbers or "
                "folders, as a fuzzy finder reads them" } },
          walking ("search every history under HOME, each hit after its "
                   "folder and a tab, the latest written history first",
                   "with --all, search under ROOT instead of HOME"),
          { { .long_name = "--since",
              .argument = "WHEN",
              .help = "only entries typed at WHEN or later" },
            { .long_name = "--until",
              .argument = "WHEN",
              .help = "only entries typed before WHEN" },
            { .long_name = "--here",
              .help = "only entries typed in the working folder or below it" },
            { .long_name = "--host",
              .argument = "NAME",
              .help = "only entries typed on the host NAME" },
            { .long_name = "--session",
              .argument = "ID",
              .help = "only entries typed in the plug-in's session ID" },
            { .long_name = "--this-session",
              .help = "only entries typed in this shell's session "
                      "(" HISTORY_SESSION_VARIABLE ")" } } }),
    .after
    = "WHEN is a date (2025-01-31), a date and time (2025-01-31T09:30, "
      "with Z or\n"
      "+02:00 where it is not local time), today, yesterday, or a time ago: "
      "30m,\n"
      "2h, 3d. The sidecar beside the history says when, where and in which "
      "session\n"
      "each entry was typed; an entry it says nothing of passes none of "
      "these.\n"
      "At a terminal the matches are highlighted. With --prefix, --regex or "
      "-i\n"
      "PATTERN must be UTF-8, and bytes of an entry that are not UTF-8 "
      "match\n"
      "nothing; --fixed matches bytes as they are. Give -- before a PATTERN "
      "that\n"
      "starts with -. Exit status 0 when some entry matched, 1 when none "
      "did.\n"
      "\n"
      "For a fuzzy finder, every entry once, newest first:\n"
      "\n"
      "  quorl-history search --text -0 --unique '' | fzf --read0\n",
    .operands = { "PATTERN", "PATH" } },
  { .name = "find",
    .run = run_find,
    .synopsis = "[--all] [ROOT]",
    .summary = "every history under ROOT, with its entry count",
    .usage = { "find [--all] [ROOT]" },
    .about
    = "Print every history under ROOT (by default HOME) that the plug-in "
      "would\n"
      "use, as its entry count, a tab and its folder, in the order of the\n"
      "folders' names. The walk follows no symbolic link and does not enter "
      "a\n"
      "plugins folder; a folder it cannot enter it names on standard "
      "error.\n"
      "At a terminal, names that a shell would misread are quoted as ls "
      "quotes them.\n",
    .options
    = { { .long_name = "--all",
          .help
          = "also every folder whose plugins the plug-in would not use: -, a "
            "tab, the folder, a tab and the reason" } },
    .after
    = "Exit status 0 when it found a history that the plug-in would use, 1 "
      "when\n"
      "none or when a folder could not be entered.\n",
    .operands = { "ROOT" } },
  { .name = "check",
    .run = run_check,
    .synopsis = "[PATH]",
    .summary
    = "whether the plug-in uses a history, why not, and what in it is odd",
    .usage = { "check [PATH]" },
    .about
    = "Say whether the plug-in would use the history at PATH and, if not, "
      "why:\n"
      "the folder's owner or mode, the file's owner, mode, kind or names, a "
      "link\n"
      "someone else made, an ACL entry that lets another account write. Say "
      "when\n"
      "other accounts may read it, or when the plug-in reads it but cannot "
      "write it.\n"
      "Then name what in it a user may not expect: NUL bytes, carriage "
      "returns\n"
      "before newlines, invalid UTF-8, lines longer than 4096 bytes, a last "
      "line\n"
      "without its newline.\n",
    .after
    = "Exit status 0 when the plug-in would use the history, or make it at "
      "the\n"
      "first line typed, and nothing in it is odd; 1 otherwise.\n",
    .operands = { "PATH" } },
  { .name = "secrets",
    .run = run_secrets,
    .synopsis = "[PATH | --all [--root ROOT]]",
    .summary = "the entries that hold likely secrets, masked",
    .usage = { "secrets [PATH | --all [--root ROOT]]" },
    .about
    = "Print each entry of the history at PATH where the secrets' rules "
      "find a\n"
      "likely secret: its number and ], a tab, the names of the rules, a "
      "tab and\n"
      "the entry with each secret written as ***. The rules are those that\n"
      "QUORL_HISTCONTROL=secrets applies as lines are typed, and the user's "
      "own\n"
      "in ~/.config/quorl-history/secrets (see quorl-history(1)).\n",
    .options = walking ("every history under HOME, each line after its "
                        "folder and a tab"),
    .after = "Exit status 0 when no entry holds one, 1 when some do or on a "
             "problem:\n"
             "redact --secrets takes them out.\n",
    .operands = { "PATH" } },
  { .name = "stats",
    .run = run_stats,
    .synopsis = "[PATH | --all [--root ROOT]]",
    .summary = "entries, distinct entries, repeats and the most used commands",
    .usage = { "stats [PATH | --all [--root ROOT]]" },
    .about
    = "Print how many entries the history at PATH holds, how many distinct\n"
      "texts, the share of repeats, and the ten most used commands (first\n"
      "words) as a bar chart.\n",
    .options = walking ("count every history under HOME together"),
    .operands = { "PATH" } },
  { .name = "pick",
    .run = run_pick,
    .synopsis = "[--scope SCOPE] [--query QUERY]",
    .summary = "choose an entry with quorl's Ctrl-R picker, for other shells",
    .usage = { "pick [--scope SCOPE] [--query QUERY]" },
    .about
    = "Run the picker that Ctrl-R opens in quorl on the terminal, below the\n"
      "cursor, and print the entry chosen with Enter or Tab; print nothing\n"
      "when Esc, Ctrl-G or Ctrl-C closes it. Bind it to Ctrl-R in bash or "
      "zsh\n"
      "as the README shows.\n",
    .options = { { .long_name = "--scope",
                   .argument = "session|folder|machine|everywhere",
                   .help = "start in SCOPE (by default QUORL_PICKER_SCOPE, "
                           "or folder)" },
                 { .long_name = "--query",
                   .argument = "QUERY",
                   .help = "start with QUERY typed" } },
    .after = "Exit status 0 when an entry was chosen, 1 otherwise.\n" },
  { .name = "delete",
    .run = run_delete,
    .heading
    = "Commands that change, move or merge histories (the working folder's "
      "unless\n"
      "--file PATH names another):",
    .synopsis = "N... | --last [K] | --match PATTERN",
    .summary = "delete entries by number, the last K, or those that match",
    .usage = { "delete [OPTION]... N...", "delete [OPTION]... --last [K]",
               "delete [OPTION]... --match PATTERN" },
    .about
    = "Delete entries of the history: those numbered N, as list numbers "
      "them, the\n"
      "last K (1 when K is not given), or every one that matches PATTERN, "
      "as\n"
      "search would show it.\n",
    .options = changing (
        { { .long_name = "--last", .help = "the last entries" },
          { .long_name = "--match",
            .help = "the entries that match PATTERN; --fixed, --regex and "
                    "-i may come before or after it" },
          { .long_name = "--fixed",
            .help
            = "PATTERN is text to find anywhere in an entry (the default)" },
          { .long_name = "--regex",
            .help = "PATTERN is a Perl-compatible regular expression" },
          { .short_name = "-i", .help = "ignore case, for all of Unicode" } }),
    .after = "Exit status 0 when it deleted an entry, 1 when none or on a "
             "problem.\n",
    .operands = { "N..." } },
  { .name = "redact",
    .run = run_redact,
    .synopsis = "PATTERN | --secrets [--with TEXT]",
    .summary = "replace each match, or each likely secret, with TEXT",
    .usage = { "redact [OPTION]... PATTERN", "redact [OPTION]... --secrets" },
    .about = "Replace each match of PATTERN inside the history's entries with "
             "TEXT,\n"
             "keeping the rest of each line; bytes after a NUL, which the "
             "plug-in does\n"
             "not show, are redacted too. With --secrets, each secret that "
             "the secrets\n"
             "command lists is replaced instead.\n",
    .options = changing (
        { { .long_name = "--secrets",
            .help = "each likely secret, as the secrets command finds them, "
                    "instead of a PATTERN" },
          { .long_name = "--with",
            .argument = "TEXT",
            .help = "the text put in place of each match (by default ***)" },
          { .long_name = "--fixed", .help = "PATTERN is text (the default)" },
          { .long_name = "--regex",
            .help = "PATTERN is a Perl-compatible regular expression" },
          { .short_name = "-i", .help = "ignore case, for all of Unicode" } }),
    .after = "Exit status 0 when it changed an entry, 1 when none or on a "
             "problem.\n",
    .operands = { "PATTERN" } },
  { .name = "dedupe",
    .run = run_dedupe,
    .synopsis = "[--keep first|last]",
    .summary = "keep one entry of each text, in order",
    .usage = { "dedupe [--keep first|last] [OPTION]..." },
    .about
    = "Keep one entry of each text of the history, in order, deleting the "
      "repeats.\n",
    .options = changing (
        { { .long_name = "--keep",
            .argument = "first|last",
            .help
            = "keep the first of each text (the default) or the last" } }) },
  { .name = "repair",
    .run = run_repair,
    .summary = "drop NUL bytes, add a last newline",
    .usage = { "repair [OPTION]..." },
    .about
    = "Make the history what the plug-in writes: NUL bytes dropped, so "
      "that what\n"
      "followed them in a line is the entry's again, and a last newline "
      "added; say\n"
      "what it changed.\n",
    .options = change_options },
  { .name = "import",
    .run = run_import,
    .synopsis = "FORMAT [FILE]...",
    .summary = "append the commands of other shells' histories",
    .usage = { "import [OPTION]... FORMAT [FILE]..." },
    .about
    = "Append the commands in each FILE (standard input when none, or for "
      "-) to\n"
      "the history, one entry a line: a command of several lines becomes "
      "one\n"
      "entry a line, as quorl records what is typed.\n"
      "\n"
      "FORMAT is one of:\n"
      "  plain   a line an entry, as quorl keeps them\n"
      "  bash    as bash reads it: empty lines skipped; when the first line "
      "is\n"
      "          #EPOCH, every such line is a time stamp\n"
      "  zsh     as zsh reads it: COMMAND or : START:ELAPSED;COMMAND, a line "
      "ending\n"
      "          in \\ going on in the next, zsh's escapes undone\n"
      "  fish    - cmd: TEXT records, as fish reads them\n"
      "  json    one object a line, its command in \"command\"\n"
      "A file not of its format is refused with its line, and nothing is "
      "imported.\n",
    .options = change_options,
    .operands = { "FORMAT", "FILE..." } },
  { .name = "export",
    .run = run_export,
    .synopsis = "[--format FORMAT]",
    .summary = "print the history as FORMAT: plain, bash, zsh, fish or json",
    .usage = { "export [--format FORMAT] [--file PATH]" },
    .about
    = "Print the history in FORMAT: plain (the default), bash, zsh, fish or "
      "json.\n"
      "bash, zsh and fish get a file that the shell reads as every entry; "
      "what it\n"
      "cannot hold (NUL bytes and empty entries in bash and fish) is left "
      "out and\n"
      "said. plain and json import back to the same bytes; in json, a byte "
      "that is\n"
      "not UTF-8 is written as \\udc80 to \\udcff, one for each byte.\n",
    .options
    = { { .long_name = "--format",
          .argument = "FORMAT",
          .help = "plain, bash, zsh, fish or json" },
        { .long_name = "--file",
          .argument = "PATH",
          .help = "the history at PATH instead of the working folder's" } } },
  { .name = "merge",
    .run = run_merge,
    .synopsis = "OURS THEIRS [--base BASE] [-o OUT]",
    .summary = "merge two copies of a history that diverged",
    .usage = { "merge [OPTION]... OURS THEIRS" },
    .about
    = "Merge two copies of a history that diverged. Over BASE, the copy "
      "both\n"
      "started from, the lines of BASE that both sides kept stay, a line "
      "that\n"
      "either side took out stays out, and what either side added comes in "
      "at\n"
      "its place, ours before theirs. Without BASE, the base is the lines "
      "both\n"
      "start with alike, and a line one side took out further on may come "
      "back\n"
      "from the other. A side that already holds the other's added lines is "
      "the\n"
      "result as it is, so that merging the result again with either side "
      "changes\n"
      "nothing.\n",
    .options
    = { { .long_name = "--base",
          .argument = "BASE",
          .help
          = "the copy both sides started from; an entry of BASE that both "
            "sides replaced, with lines that differ, is a conflict: nothing "
            "is written" },
        { .long_name = "--union",
          .help = "with --base, merge a conflict all the same: the lines "
                  "each side put in place of the entry, ours first" },
        { .short_name = "-o",
          .argument = "OUT",
          .help = "write the result to the history OUT, not standard output" },
        { .long_name = "--dry-run",
          .help = "with -o, show what would change, and change nothing" },
        { .long_name = "--backup",
          .help = "with -o, keep the old OUT beside it, as OUT.bak" } },
    .after = "Exit status 0 when merged, 1 on a conflict or a problem.\n",
    .operands = { "OURS", "THEIRS" } },
  { .name = "merge-driver",
    .run = run_merge_driver,
    .synopsis = "BASE OURS THEIRS [PATH]",
    .summary = "the same, as git calls a merge driver",
    .usage = { "merge-driver [--union] BASE OURS THEIRS [PATH]" },
    .about
    = "Merge as git calls a merge driver, with %O %A %B %P: as merge "
      "--base BASE\n"
      "OURS THEIRS -o OURS, quietly. To merge a history kept in git:\n"
      "\n"
      "  echo 'plugins/.history merge=quorl-history' >> .gitattributes\n"
      "  git config merge.quorl-history.driver 'quorl-history merge-driver "
      "%O %A %B %P'\n"
      "\n"
      "On a conflict, one line on standard error names the history (PATH) "
      "and the\n"
      "entry that both sides changed, each in its own way, and gives the "
      "commands\n"
      "that merge it with merge --union.\n",
    .options = { { .long_name = "--union",
                   .help = "merge a conflict all the same, keeping both "
                           "sides' lines" } },
    .after = "Exit status 0 when merged, 1 on a conflict, which git then "
             "reports.\n",
    .operands = { "BASE", "OURS", "THEIRS", "PATH" } },
  { .name = "sync",
    .run = run_sync,
    .synopsis = "[--git] DIR [--file PATH | --all]",
    .summary = "keep histories in step with other machines through DIR",
    .usage = { "sync [--git] DIR [--file PATH | --all]", "sync" },
    .about
    = "Keep the working folder's history, PATH's, or with --all every "
      "history\n"
      "under HOME, in step with the same history on other machines, through "
      "DIR:\n"
      "a folder that a file-sync tool keeps the same everywhere, or a git "
      "clone.\n"
      "Each machine writes only its own journal there, so that nothing ever\n"
      "conflicts; what is deleted or redacted on one machine is so on all "
      "of\n"
      "them. Without DIR, each line of ~/.config/quorl-history/sync.conf is "
      "the\n"
      "arguments of one sync.\n",
    .options
    = { { .long_name = "--git",
          .help = "DIR is a git clone: pull first, then commit and push what "
                  "changed" },
        { .long_name = "--all",
          .help = "every history under HOME, each known on other machines by "
                  "its path under HOME" },
        { .long_name = "--file",
          .argument = "PATH",
          .help
          = "the history at PATH, a folder holding plugins/ or a history "
            "file, instead of the working folder's" } },
    .after = "Exit status 0 when every history was synced, 1 when a journal "
             "was\n"
             "refused or something could not be done.\n",
    .operands = { "DIR" } },
};

// The program's own table, which run hands to both program_help and complete, so that help and
// completion work from the same commands and options. It must stay below commands, which is built
// at start-up and has to be complete before it is used here. The first option takes its spellings
// from help_row and replaces only the help text. A row added to .options is not enough to make an
// option work: run compares names one by one and needs a branch for it too.
const program quorl_history = {
  .about = "Usage: quorl-history COMMAND [OPTION]... [ARGUMENT]...\n"
           "Find, search, check, count and change the command histories that "
           "the quorl\n"
           "shell's history plug-in keeps, in plugins/.history under each "
           "working folder.\n",
  .commands = commands,
  .notes
  = "A change is made under the plug-in's lock, waiting two seconds at "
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
    "most.\n",
  .options
  = { { .short_name = help_row.short_name,
        .long_name = help_row.long_name,
        .help = "print this help, or a command's with COMMAND --help" },
      { .long_name = "--version", .help = "print the version" } },
  .after
  = "Exit status: 0 done, 1 nothing found or a problem found, 2 a usage "
    "error.\n",
};

} // namespace

// Gives other files a way to the table, which is itself hidden in the unnamed namespace. The
// pointer leads into commands, which is const and lives as long as the program, so the caller may
// keep it and must not free it. The whole name has to match, case included: "merge" finds merge
// and not merge-driver, and "mer" finds nothing. run makes the same comparison in a loop of its
// own, so a change to how names are matched belongs in both places.
const command *
find_command (const std::string &name)
{
  // The loop variable has to be a reference: with a copy, the address returned would be that of a
  // local that is gone once the function returns.
  for (const command &c : commands)
    if (name == c.name)
      return &c;
  // Null is the ordinary answer for an unknown name, the empty one included, since no row has an
  // empty name; nothing is reported, which is left to the caller.
  return nullptr;
}

namespace
{

// Runs the command that ARGV names; its status.
int
run (int argc, char **argv)
{
  // With no words after the program's name argv[1] is a null pointer, and making a std::string of
  // that is undefined, hence the test of argc. The empty string then stands for a missing command,
  // and the message at the end of the function tells it from a wrong one by the same emptiness.
  std::string first = argc > 1 ? argv[1] : "";
  // Tested before the options and commands, so that the words after it are not parsed even where
  // they name a command or an option. It has no row in quorl_history.options, so that table does
  // not mention it.
  if (first == "--complete")
    {
      // argc is at least 2 here, since first is not empty, so the range cannot run backwards. For
      // "quorl-history --complete se" argc is 3 and the range is the one word se; with nothing
      // after --complete both ends are equal and the list is empty.
      complete (quorl_history, { argv + 2, argv + argc });
      // The status is the same whatever complete came up with, so a caller has to go by the
      // output.
      return STATUS_DONE;
    }
  // Only the first word is looked up among the program's options. In "quorl-history list --help"
  // the first word is list, so the --help there is left to parse_arguments and the command's own
  // table.
  const option_row *option = find_row (quorl_history.options, first);
  // Two spellings of one option must lead to one branch, so the comparisons below use the row's
  // canonical name and not the word as typed. A word that is no option leaves name empty, which
  // equals neither literal, and control goes on to the commands.
  std::string name = option != nullptr ? canonical_name (*option) : "";
  // An option that is in the table but has no branch here or below would be found, match nothing,
  // and end as "no command" with its name, because no command is called that either.
  if (name == "--help")
    {
      // fputs adds no newline of its own, so the text goes out just as program_help made it. Its
      // result is not looked at, because main tests the output once for everything that was
      // written.
      std::fputs (program_help (quorl_history).c_str (), stdout);
      // Words after --help are ignored: "quorl-history --help list" prints the program's help, and
      // the help of list is asked for as "quorl-history list --help".
      return STATUS_DONE;
    }
  if (name == "--version")
    {
      // The two strings are joined by the compiler, which works only while QUORL_HISTORY_VERSION
      // is a macro that expands to a string literal. puts supplies the newline.
      std::puts ("quorl-history " QUORL_HISTORY_VERSION);
      return STATUS_DONE;
    }
  // Names in the table must differ, since the first row that matches ends the search and a second
  // one of the same name could not be reached. The order of the rows matters to the help but not
  // here.
  for (const command &c : commands)
    if (first == c.name)
      {
        // Made afresh for the one command that matched; parse_arguments fills it and c.run reads
        // it, and nothing else passes between the two.
        arguments args;
        // The 2 is the index of the first word after the command, past the program's name in
        // argv[0] and the command in argv[1]. The row c goes along because its options and
        // operands say what this command accepts.
        int status = parse_arguments (c, argc, argv, 2, args);
        // A status of 0 or more means that parsing has already settled the outcome: it is returned
        // as it is, 0 included, and the command does not run. Only a negative one lets c.run go
        // ahead, so a run function can count on its arguments having been parsed to the end, and a
        // negative value does not leave this function by way of the parser.
        return status >= 0 ? status : c.run (args);
      }
  // The parentheses around the choice are needed: + binds tighter than ?:, so without them the
  // hint about --help would be added to the second text alone. "quorl-history lst" gives "no
  // command lst (see quorl-history --help)", and an unknown option such as --foo gets the same
  // wording. The first argument is empty because there is no command to name as the source of the
  // message.
  report ("", (first.empty () ? std::string ("a COMMAND is needed")
                              : "no command " + first)
                  + " (see quorl-history --help)");
  // Kept apart from the status for nothing found, so that a script can tell a mistyped command
  // line from a search without a match; the program's help gives 2 for this case.
  return STATUS_USAGE;
}

} // namespace

// Holds back the status of run until the output is known to have been written. Standard output is
// buffered, so a full disk may show only when the buffer is flushed, after the command has
// finished and counted itself successful. A command should therefore return its status instead of
// calling exit, which would end the program without this test.
int
main (int argc, char **argv)
{
  // Kept in a variable and not returned at once, since the flush below may still overrule it.
  int status = run (argc, argv);
  // Done whatever the status is, because a command that failed or found nothing may have printed
  // something first.
  if (!flush_out ())
    {
      // errno is read while the arguments are being made, before report runs and can change it. A
      // call put between the flush and this line could overwrite the reason for the failure.
      report ("standard output", strerror (errno));
      // Replaces the status of run, even a successful one: a search that found matches but could
      // not write them all must not look complete to a script that reads its output.
      return STATUS_NONE;
    }
  // Reached only when the flush succeeded, so the status of the command, of the parser or of a
  // usage error passes through unchanged.
  return status;
}
