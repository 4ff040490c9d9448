// The stand-in shell as a user meets it: the built quorl, with the built
// history.so beside it, run in a fresh working directory with its commands
// on standard input through a pipe, checked on its exact output and status.
#include "plugin_harness.h"

#include <grp.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::quorl_result;
using harness::read_file;
using harness::run_quorl;
using harness::scenario;
using harness::write_file;
using in_child = std::function<void ()>;

namespace
{

// Input that ends at once runs no command, so the status is 0. The history file must not exist
// afterwards either: with no line recorded, merely starting and stopping leaves nothing in the
// working directory's history.
TEST (Quorl, WithoutInputPrintsTheBannerOnly)
{
  scenario s;
  quorl_result r = run_quorl (s, "");
  EXPECT_EQ (r.out, banner);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.status, 0);
  EXPECT_FALSE (harness::exists (s.history_path ()));
}

// The listing ends with "history" itself, which holds only if a line is recorded before it is run.
// The empty line between the two commands runs nothing and prints nothing, yet it counts as an
// entry in both the listing and the file.
TEST (Quorl, RunsProgramsAndListsTheHistoryEndingWithItsOwnLine)
{
  scenario s;
  quorl_result r = run_quorl (s, "echo hi\n\nhistory\n");
  EXPECT_EQ (r.out, banner + "hi\n" + listing ({ "echo hi", "", "history" }));
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (read_file (s.history_path ()), "echo hi\n\nhistory\n");
}

TEST (Quorl, QuotesGroupWords)
{
  scenario s;
  // printf repeats its format for each argument, so the brackets show where one word ends and the
  // next begins. The pair of empty quotes must still give a word, seen as [], and the double quote
  // inside single quotes is an ordinary character.
  quorl_result r = run_quorl (s, "printf '[%s]' \"a b\" 'c  d' e \"\" '\"'\n");
  EXPECT_EQ (r.out, banner + "[a b][c  d][e][][\"]");
  EXPECT_EQ (r.err, "");
}

TEST (Quorl, LongLinesArriveWhole)
{
  std::string words; // many words, since one word has a length limit at exec
  // Each round adds three bytes, a space, a "w" and a digit, so the line carries 120000 bytes
  // after "echo". Reading it with a fixed-size buffer or a single read would cut it short.
  for (int i = 0; i < 40000; i++)
    words += " w" + std::to_string (i % 10);
  scenario s;
  quorl_result r = run_quorl (s, "echo" + words + "\n");
  // echo joins its arguments with single spaces, so its output is the words without their leading
  // space. Comparing inside EXPECT_TRUE keeps a failure from printing both huge strings; the size
  // is shown instead.
  EXPECT_TRUE (r.out == banner + words.substr (1) + "\n")
      << r.out.size () << " bytes out";
  EXPECT_TRUE (read_file (s.history_path ()) == "echo" + words + "\n");
  EXPECT_EQ (r.err, "");
}

// One script for standard input and what must come of it. The output is compared whole, with the
// banner put before OUT.
struct status_case
{
  std::string input;
  int status;
  std::string out, err; // after the banner
};

TEST (Quorl, ExitStatusIsThatOfTheLastCommand)
{
  // An exit without a number passes on the status before it, so "false" then "exit" gives 1. A
  // command that is not found sets 127 but does not end the shell, so the "echo on" after it runs
  // and brings the status back to 0. After "exit 3" the rest of the input is left unrun.
  const status_case cases[] = {
    { "exit 3\necho not run\n", 3, "", "" },
    { "false\n", 1, "", "" },
    { "false\ntrue\n", 0, "", "" },
    { "sh -c 'exit 7'\n", 7, "", "" },
    { "false\nexit\n", 1, "", "" },
    { "no-such-command-here\n", 127, "",
      "quorl: no-such-command-here: command not found\n" },
    { "no-such-command-here\necho on\n", 0, "on\n",
      "quorl: no-such-command-here: command not found\n" },
  };
  for (const status_case &c : cases)
    {
      SCOPED_TRACE (c.input);
      // A new scenario for each row keeps history from one run out of the next; entries left over
      // would add a "loaded" line after the banner.
      scenario s;
      quorl_result r = run_quorl (s, c.input);
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, c.err);
    }
}

// The history file is found relative to the current directory for each line. "cd sub" is recorded
// before it runs and so lands in the first folder's file, while the two lines after it go to the
// file under sub. The listing is not split in this way: it still holds all three lines of the
// session.
TEST (Quorl, HistoryFileFollowsCd)
{
  scenario s;
  std::string sub = s.work () + "/sub";
  mkdir (sub.c_str (), 0700);
  // The new folder needs its own plugins folder before the shell moves there, since that is where
  // the later lines are expected to be written.
  mkdir ((sub + "/plugins").c_str (), 0700);
  quorl_result r = run_quorl (s, "cd sub\necho x\nhistory\n");
  EXPECT_EQ (r.out,
             banner + "x\n" + listing ({ "cd sub", "echo x", "history" }));
  EXPECT_EQ (read_file (s.history_path ()), "cd sub\n");
  EXPECT_EQ (read_file (sub + "/plugins/.history"), "echo x\nhistory\n");
}

// The first run matters only for the file it leaves, with the entries "echo a" and "exit". The
// second run reports those two as loaded, right after the banner, and lists them ahead of its own
// line.
TEST (Quorl, SecondStartContinuesTheListing)
{
  scenario s;
  run_quorl (s, "echo a\nexit\n");
  quorl_result r = run_quorl (s, "history\n");
  EXPECT_EQ (r.out,
             banner + loaded (2) + listing ({ "echo a", "exit", "history" }));
  EXPECT_EQ (r.status, 0);
}

// Where the dynamic loader found the C maths library: a shared object that
// is not a plug-in.
std::string
libm_path ()
{
  void *handle = dlopen ("libm.so.6", RTLD_NOW);
  link_map *map = nullptr;
  // An empty string stands for failure at either step; callers assert that it is not empty before
  // they build their cases on it. The handle stays open, so the loader's name for the library is
  // still valid when it is copied into the result.
  if (handle == nullptr || dlinfo (handle, RTLD_DI_LINKMAP, &map) != 0)
    return "";
  return map->l_name;
}

// The folder quorl learns it runs from, and where it looks there for a
// plug-in named NAME: beside itself, then in the installed plug-in folder.
std::string
folder_of (const std::string &program)
{
  // Symbolic links and dots are resolved because the path the kernel reports for a running program
  // has none. The slash at the end lets callers append a file name directly. The program must
  // exist, or canonical throws.
  return std::filesystem::canonical (program).parent_path ().string () + "/";
}

// Builds the part of the error message that names both candidates, with FOLDER ending in a slash.
// The ".." is left unresolved, as quorl prints it: "/b/" and "x.so" give "tried /b/x.so and
// /b/../lib/quorl/plugins/x.so".
std::string
tried (const std::string &folder, const std::string &name)
{
  return "tried " + folder + name + " and " + folder + "../lib/quorl/plugins/"
         + name;
}

struct bad_plugin_case
{
  const char *name;
  std::vector<std::string> args;
  std::string
      err_start; // the whole line, or its start when the reason is the loader's
  // True compares standard error exactly with err_start. False is for text that comes from the
  // dynamic loader, whose wording varies between systems, so that only its start and its shape are
  // checked.
  bool whole_line;
};

TEST (Quorl, BadPluginIsOneLineOnStderrAndStatus1)
{
  const std::string libm = libm_path ();
  ASSERT_FALSE (libm.empty ());
  // A name with a slash is a path and fails with the system's reason; a name without one is looked
  // up in quorl's folders and the message lists the places tried. In the last row the good plug-in
  // comes first, yet its banner must not appear: every plug-in has to load before the first one is
  // initialised.
  const bad_plugin_case cases[] = {
    { "missing file",
      { "./missing.so" },
      "quorl: ./missing.so: No such file or directory\n",
      true },
    { "missing name",
      { "missing.so" },
      "quorl: missing.so: no such plug-in: "
          + tried (folder_of (QUORL), "missing.so") + "\n",
      true },
    { "text file",
      { "./notes.so" },
      "quorl: ./notes.so: not a loadable plug-in: ",
      false },
    { "shared object without quorl_module",
      { libm },
      "quorl: " + libm + ": no quorl_module in it\n",
      true },
    { "good one first, bad one after",
      { HISTORY_SO, "./missing.so" },
      "quorl: ./missing.so: No such file or directory\n",
      true },
  };
  for (const bad_plugin_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      write_file (s.work () + "/notes.so",
                  "not a plug-in at all, only text\n");
      quorl_result r = run_quorl (s, "echo never\n", c.args);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, "") << "no plug-in initialised, no command run";
      if (c.whole_line)
        {
          EXPECT_EQ (r.err, c.err_start);
        }
      else
        {
          // Searching backwards from position 0 can match only at the very start, so a result of 0
          // means that the message begins with the expected text.
          EXPECT_EQ (r.err.rfind (c.err_start, 0), 0u) << r.err;
          // The extra 1 accounts for the newline at the end, so at least one character of the
          // loader's reason must stand between the prefix and it. Together with the two checks
          // below, this holds the message to a single complete line.
          EXPECT_GT (r.err.size (), c.err_start.size () + 1)
              << "a reason follows";
          EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1)
              << r.err;
          EXPECT_EQ (r.err.back (), '\n');
        }
    }
}

struct words_case
{
  std::string words; // given to printf '[%s]'
  std::string out;   // what it prints: each word in brackets
};

TEST (QuorlWords, AreMadeAsAPosixShellMakesThem)
{
  // QV is "a", two spaces, "b": unquoted it splits into two words, quoted it stays one. In the row
  // of pattern removals, %% takes the longest ending that starts with a space or a "b", which
  // leaves "a", and ## takes "a " off the front, which leaves " b". A pattern that matches no
  // file, such as *.none, stays as it was written.
  const words_case cases[] = {
    { "$QV", "[a][b]" },
    { "\"$QV\"", "[a  b]" },
    { "'$QV'", "[$QV]" },
    { "\\$QV", "[$QV]" },
    { "${QV}c", "[a][bc]" },
    { "x $UNSET_HERE y", "[x][y]" },
    { "~ ~/f '~'", "[/home/someone][/home/someone/f][~]" },
    { "*.txt", "[a.txt][b.txt]" },
    { "*.none '*.txt'", "[*.none][*.txt]" },
    { "$((6*7))", "[42]" },
    { "a\\ b \"c\\\"d\" 'e\\f'", "[a b][c\"d][e\\f]" },
    { "a#b # a comment", "[a#b]" },
    { "'|' \\; \"&\" '>' \\( '{'", "[|][;][&][>][(][{]" },
    { "$? \"$?\" '$?' \\$? ${?} \"\\$?\"", "[1][1][$?][$?][1][$?]" },
    { "${#QV} ${#UNSET_HERE} ${#QE}", "[4][0][0]" },
    { "${UNSET_HERE:-x} ${UNSET_HERE-y} \"${QE-z}\" ${QE:-w}", "[x][y][][w]" },
    { "${QV:+p} ${UNSET_HERE:+p}q ${QE+r} ${QE:+s}t", "[p][q][r][t]" },
    { "\"${QV%b}\" \"${QV#a}\" ${QV%%[ b]*} \"${QV##a }\"",
      "[a  ][  b][a][ b]" },
    { "${QV:?no} ${QE?no}x ${QV?}", "[a][b][x][a][b]" },
    { "${QV:-${UNSET_HERE:?no}} ${UNSET_HERE:+${UNSET_HERE?no}}x",
      "[a][b][x]" },
    { "${UNSET_HERE:-$?}", "[1]" },
    { "'${QW:=y}' \"\\${QW=y}\" \"'\\${QW:=y}'\"",
      "[${QW:=y}][${QW=y}]['${QW:=y}']" },
  };
  // QE is set but empty while UNSET_HERE is not set at all, which is what separates the forms with
  // a colon from those without: ${QE-z} gives an empty word and ${QE:-w} gives w. QW is cleared so
  // that its rows do not depend on the environment the tests were started in.
  const in_child environment = [] {
    setenv ("HOME", "/home/someone", 1);
    setenv ("QV", "a  b", 1);
    setenv ("QE", "", 1);
    unsetenv ("UNSET_HERE");
    unsetenv ("QW");
  };
  for (const words_case &c : cases)
    {
      SCOPED_TRACE (c.words);
      scenario s;
      // These two files are what *.txt expands to, in sorted order.
      write_file (s.work () + "/a.txt", "");
      write_file (s.work () + "/b.txt", "");
      // "false" runs first so that $? is 1 when the words are made; a shell that did not carry the
      // status over would print 0. The final status is printf's own, hence 0.
      quorl_result r = run_quorl (s, "false\nprintf '[%s]' " + c.words + "\n",
                                  {}, environment);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
    }
}

// A line the shell must turn down and the exact text it then writes to standard error. The
// expected status is not held here, because the tests using this type differ in it.
struct refused_case
{
  std::string line;
  std::string err;
};

// Lines that would set a variable of the shell, and so of every program it
// runs after them.
const refused_case assignments[] = {
  { "touch ${QW:=out.txt}",
    "quorl: '${QW:=': assignments are not supported\n" },
  { "touch ${QW=out.txt}", "quorl: '${QW=': assignments are not supported\n" },
  { "touch \"${QW:=out.txt}\"",
    "quorl: '${QW:=': assignments are not supported\n" },
  { "touch ${LD_PRELOAD:=/nowhere/evil.so} out.txt",
    "quorl: '${LD_PRELOAD:=': assignments are not supported\n" },
  { "touch ${NAME:-${QW:=out.txt}}",
    "quorl: '${QW:=': assignments are not supported\n" },
  { "touch out.txt${NAME:+${QW=x}}",
    "quorl: '${QW=': assignments are not supported\n" },
  { "touch ${NAME:-'${QW:=out.txt}'}",
    "quorl: '${QW:=': assignments are not supported\n" },
  { "touch out.txt$((${QW:=1}))",
    "quorl: '${QW:=': assignments are not supported\n" },
  { "touch ${QW:?${QW=out.txt}}",
    "quorl: '${QW=': assignments are not supported\n" },
  { "touch ${1=out.txt}", "quorl: '${1=': assignments are not supported\n" },
  { "touch $${QW:=out.txt}",
    "quorl: '{': brace groups and brace expansion are not supported\n" },
  { "touch \\${QW:=out.txt}",
    "quorl: '{': brace groups and brace expansion are not supported\n" },
};

// Nothing of a refused line runs, but the plug-ins have seen it.
TEST (QuorlWords, WhatThisShellDoesNotRunIsOneLineStatus2AndStillRecorded)
{
  const std::string redirections = "redirections are not supported\n";
  const std::string lists = "command lists are not supported\n";
  const std::string substitution
      = "quorl: '$(': command substitution is not supported\n";
  // The row that pipes ${QW:?unset} into tee expects the message about pipes, not the one about
  // QW: the whole line is checked for unsupported syntax before any name in it is expanded. For
  // the same reason a $( ) nested in a default value is refused although the default might never
  // be used.
  std::vector<refused_case> cases = {
    { "echo hi > out.txt", "quorl: '>': " + redirections },
    { "echo hi >> out.txt", "quorl: '>>': " + redirections },
    { "cat < out.txt", "quorl: '<': " + redirections },
    { "echo hi | tee out.txt", "quorl: '|': pipes are not supported\n" },
    { "echo hi |& tee out.txt", "quorl: '|&': pipes are not supported\n" },
    { "touch out.txt &", "quorl: '&': background jobs are not supported\n" },
    { "true && touch out.txt", "quorl: '&&': " + lists },
    { "false || touch out.txt", "quorl: '||': " + lists },
    { "echo a; touch out.txt", "quorl: ';': " + lists },
    { "(touch out.txt)", "quorl: '(': subshells are not supported\n" },
    { "{ touch out.txt; }",
      "quorl: '{': brace groups and brace expansion are not supported\n" },
    { "touch out.{txt,log}",
      "quorl: '{': brace groups and brace expansion are not supported\n" },
    { "touch $(echo out.txt)", substitution },
    { "touch \"$(echo out.txt)\"", substitution },
    { "touch ${NAME:-$(echo out.txt)}", substitution },
    { "touch `echo out.txt`",
      "quorl: '`': command substitution is not supported\n" },
    { "touch 'out.txt", "quorl: unmatched quote\n" },
    { "touch \"out.txt", "quorl: unmatched quote\n" },
    { "touch ${out", "quorl: bad substitution\n" },
    { "touch out.txt \\",
      "quorl: '\\': lines continued on the next are not supported\n" },
    { "touch ${QW:?$(echo out.txt)}", substitution },
    { "touch ${QW:?unset} | tee out.txt",
      "quorl: '|': pipes are not supported\n" },
    { "touch ${QW:?unset", "quorl: bad substitution\n" },
  };
  for (const refused_case &c : assignments)
    cases.push_back (c);
  for (const refused_case &c : cases)
    {
      SCOPED_TRACE (c.line);
      scenario s;
      quorl_result r = run_quorl (s, c.line + "\n");
      // Status 2 marks a line that was refused as a whole, unlike the 1 of a name that must be set
      // and is not.
      EXPECT_EQ (r.status, 2);
      EXPECT_EQ (r.out, banner);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (read_file (s.history_path ()), c.line + "\n");
      // With "echo a; touch out.txt", the missing file shows that the second command did not run,
      // and the output of the banner alone shows that the first did not run either.
      EXPECT_FALSE (harness::exists (s.work () + "/out.txt"))
          << "something ran";
    }
}

struct first_word_case
{
  std::string line;
  int status;
  std::string out, err; // after the banner
};

// A first word that a shell takes for an assignment, a reserved word, an
// alias's builtin or a function's definition is refused by name, and nothing
// of its line runs; quoted, or later in the line, it is a plain word.
TEST (QuorlWords, FirstWordsThatAShellWouldNotRunAsANameAreRefused)
{
  const std::string flow = "control flow is not supported\n";
  // The first word decides before the rest is looked at, so "done; touch out.txt" is refused for
  // "done" and not for the semicolon. Quoting or escaping a reserved word turns it into a program
  // name, which is then not found: 127. "1x=2" and "=x" are no assignments, because what precedes
  // the equals sign is not a valid variable name. In "echo if x=1 done f()" only the parenthesis
  // is refused, since "f" is not the first word.
  std::vector<first_word_case> cases = {
    { "x=1", 2, "", "quorl: 'x=': assignments are not supported\n" },
    { "FOO=bar touch out.txt", 2, "",
      "quorl: 'FOO=': assignments are not supported\n" },
    { "  _a1=\"x y\" touch out.txt", 2, "",
      "quorl: '_a1=': assignments are not supported\n" },
    { "QW=$(touch out.txt)", 2, "",
      "quorl: 'QW=': assignments are not supported\n" },
    { "if touch out.txt; then true; fi", 2, "", "quorl: 'if': " + flow },
    { "for i in 1 2", 2, "", "quorl: 'for': " + flow },
    { "done; touch out.txt", 2, "", "quorl: 'done': " + flow },
    { "! touch out.txt", 2, "", "quorl: '!': negation is not supported\n" },
    { "[[ -e out.txt ]]", 2, "",
      "quorl: '[[': conditional commands are not supported\n" },
    { "function f { touch out.txt; }", 2, "",
      "quorl: 'function': functions are not supported\n" },
    { "f() { touch out.txt; }", 2, "",
      "quorl: 'f()': functions are not supported\n" },
    { "f ( ) { touch out.txt; }", 2, "",
      "quorl: 'f()': functions are not supported\n" },
    { "alias touch=true", 2, "",
      "quorl: 'alias': aliases are not supported\n" },
    { "unalias touch", 2, "",
      "quorl: 'unalias': aliases are not supported\n" },
    { "'if'", 127, "", "quorl: if: command not found\n" },
    { "\\for", 127, "", "quorl: for: command not found\n" },
    { "\"x=1\"", 127, "", "quorl: x=1: command not found\n" },
    { "=x", 127, "", "quorl: =x: command not found\n" },
    { "1x=2", 127, "", "quorl: 1x=2: command not found\n" },
    { "iffy", 127, "", "quorl: iffy: command not found\n" },
    { "echo if x=1 done f()", 2, "",
      "quorl: '(': subshells are not supported\n" },
    { "echo if x=1 done", 0, "if x=1 done\n", "" },
    { "env QX=1 printenv QX", 0, "1\n", "" },
    { "# if x=1", 0, "", "" },
  };
  // The remaining reserved words get the same message and status, so their rows are generated;
  // "if", "for" and "done" are in the table above with lines of their own.
  for (const char *word : { "then", "else", "elif", "fi", "case", "esac", "in",
                            "select", "while", "until", "do" })
    cases.push_back ({ std::string (word) + " touch out.txt", 2, "",
                       "quorl: '" + std::string (word) + "': " + flow });
  for (const first_word_case &c : cases)
    {
      SCOPED_TRACE (c.line);
      scenario s;
      quorl_result r = run_quorl (s, c.line + "\n");
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, c.err);
      // The line is in the history whatever became of it, whether refused, not found, run, or only
      // a comment.
      EXPECT_EQ (read_file (s.history_path ()), c.line + "\n");
      EXPECT_FALSE (harness::exists (s.work () + "/out.txt"))
          << "something ran";
    }
}

// The variables stay as they were for the programs that come after.
TEST (QuorlWords, ARefusedAssignmentLeavesTheEnvironmentAsItWas)
{
  for (const refused_case &c : assignments)
    {
      SCOPED_TRACE (c.line);
      scenario s;
      // The second line runs as a program of its own and so sees what quorl passes on. printenv
      // also gives 1 when just one of its names is missing, so it is the output, nothing beyond
      // the banner, that shows neither variable was set.
      quorl_result r
          = run_quorl (s, c.line + "\nprintenv QW LD_PRELOAD\n", {}, [] {
              // Both names are cleared before quorl starts, so that a value printed later could
              // have come only from the refused line.
              unsetenv ("QW");
              unsetenv ("LD_PRELOAD");
            });
      EXPECT_EQ (r.out, banner);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, 1) << "printenv found neither";
    }
}

// ${NAME:?word} and ${NAME?word} on a name that is not set (or, with the
// colon, empty) print the word as bash does, and nothing of the line runs.
TEST (QuorlWords, ANameThatMustBeSetAndIsNotStopsTheLineWithStatus1)
{
  const std::string null = "parameter null or not set\n";
  // The word after the question mark is expanded but neither split nor matched against files: in
  // the row with "~/x *" the tilde and $QV are replaced, while the star and the double spaces
  // stay. Names are taken from left to right and from the inside out. ${QE?} passes because QE is
  // set, though empty, so the row goes on to stop at QU; in ${QU:?${QE:?first}} the inner name
  // fails first.
  const refused_case cases[] = {
    { "touch ${QU:?oops} out.txt", "quorl: QU: oops\n" },
    { "touch ${QU?oops} out.txt", "quorl: QU: oops\n" },
    { "touch \"${QU:?}\"/out.txt", "quorl: QU: " + null },
    { "touch \"${QU?}\"/out.txt", "quorl: QU: parameter not set\n" },
    { "touch ${QE:?} out.txt", "quorl: QE: " + null },
    { "touch ${QE:?\"is  empty\"} out.txt", "quorl: QE: is  empty\n" },
    { "touch ${QU:?''} out.txt", "quorl: QU: \n" },
    { "touch ${QU:?~} out.txt", "quorl: QU: /home/someone\n" },
    { "touch ${QU:?~/x *  $QV '$QV' \\$} out.txt",
      "quorl: QU: /home/someone/x *  a  b $QV $\n" },
    { "touch ${QU:-${QE:?inner}} out.txt", "quorl: QE: inner\n" },
    { "touch ${QU:?${QE:?first}} out.txt", "quorl: QE: first\n" },
    { "touch ${QE?} ${QU:?one} ${QE:?two} out.txt", "quorl: QU: one\n" },
    { "touch $((${QU:?n}+1)) out.txt", "quorl: QU: n\n" },
  };
  const in_child environment = [] {
    setenv ("HOME", "/home/someone", 1);
    setenv ("QV", "a  b", 1);
    setenv ("QE", "", 1);
    unsetenv ("QU");
  };
  for (const refused_case &c : cases)
    {
      SCOPED_TRACE (c.line);
      scenario s;
      // Gives the star in one of the rows a file to match, so that a shell that wrongly expanded
      // it would print a.txt in the message.
      write_file (s.work () + "/a.txt", "");
      quorl_result r = run_quorl (s, c.line + "\n", {}, environment);
      // The line is well formed and fails only while it is expanded, so the status is 1 and not
      // the 2 of unsupported syntax.
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, banner);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (read_file (s.history_path ()), c.line + "\n");
      EXPECT_FALSE (harness::exists (s.work () + "/out.txt"))
          << "something ran";
    }
}

struct builtin_case
{
  const char *name;
  std::string input;
  // Adjusts the variables quorl starts with; left empty where a row needs no change.
  in_child environment;
  int status;
  std::string out, err; // after the banner
};

TEST (QuorlBuiltins, CdExitAndFgGiveTheirStatuses)
{
  // The rows share one scenario because their expected output contains its paths. Each row starts
  // a new quorl, so a cd in one does not move the next.
  scenario s;
  const std::string work = s.work (), sub = s.work () + "/sub";
  mkdir (sub.c_str (), 0700);
  // Prints the current folder and then the previous one, each on its own line. quorl expands both
  // variables itself, so this checks the values the shell keeps and not those of a child.
  const std::string show = "printf '%s\\n' \"$PWD\" \"$OLDPWD\"\n";
  // Exit statuses keep only the low eight bits: 300 becomes 44 (300 - 256) and -1 becomes 255. A
  // number too large to hold is treated like a word that is no number, with status 2. An exit with
  // two numbers does not end the shell but sets 1. "cd -" prints the folder it returns to, which
  // is why that row expects the working folder twice before sub.
  const builtin_case cases[] = {
    { "cd keeps PWD and OLDPWD",
      "cd sub\n" + show,
      {},
      0,
      sub + "\n" + work + "\n",
      "" },
    { "cd - goes back and says where",
      "cd sub\ncd -\n" + show,
      {},
      0,
      work + "\n" + work + "\n" + sub + "\n",
      "" },
    { "cd alone goes HOME", "cd\n" + show,
      [sub] { setenv ("HOME", sub.c_str (), 1); }, 0, sub + "\n" + work + "\n",
      "" },
    { "cd with HOME unset", "cd\n", [] { unsetenv ("HOME"); }, 1, "",
      "quorl: cd: HOME not set\n" },
    { "cd - before any cd", "cd -\n", [] { unsetenv ("OLDPWD"); }, 1, "",
      "quorl: cd: OLDPWD not set\n" },
    { "cd to two folders stays",
      "cd sub sub\nprintf '%s\\n' \"$PWD\" $?\n",
      {},
      0,
      work + "\n1\n",
      "quorl: cd: too many arguments\n" },
    { "cd to a missing folder",
      "cd missing\n",
      {},
      1,
      "",
      "quorl: cd: missing: No such file or directory\n" },
    { "exit with a word",
      "exit abc\necho not run\n",
      {},
      2,
      "",
      "quorl: exit: abc: numeric argument required\n" },
    { "exit with two numbers stays",
      "exit 1 2\n",
      {},
      1,
      "",
      "quorl: exit: too many arguments\n" },
    { "exit 300", "exit 300\n", {}, 44, "", "" },
    { "exit -1", "exit -1\n", {}, 255, "", "" },
    { "exit 99999999999999999999",
      "exit 99999999999999999999\n",
      {},
      2,
      "",
      "quorl: exit: 99999999999999999999: numeric argument required\n" },
    { "fg with nothing stopped",
      "fg\n",
      {},
      1,
      "",
      "quorl: fg: no current job\n" },
    { "fg with a job number",
      "fg 1\n",
      {},
      1,
      "",
      "quorl: fg: too many arguments\n" },
  };
  for (const builtin_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      quorl_result r = run_quorl (s, c.input, {}, c.environment);
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, c.err);
      // Without this the next row's quorl would load the entries of this one and print its
      // "loaded" line, and the exact comparison of the output would fail.
      std::filesystem::remove (s.history_path ());
    }
}

// The built quorl and history.so copied into S's root, where a user without
// rights on the build tree can run them.
std::string
copy_of_quorl (const scenario &s, bool with_plugin)
{
  std::string bin = s.root + "/bin";
  // Others may enter this folder, but the caller still has to open the scenario's root if another
  // user is to reach it.
  mkdir (bin.c_str (), 0755);
  std::filesystem::copy_file (QUORL, bin + "/quorl");
  // Leaving the plug-in out gives a quorl with nothing beside it, which the lookup tests need in
  // order to try the other places.
  if (with_plugin)
    std::filesystem::copy_file (HISTORY_SO, bin + "/history.so");
  return bin + "/quorl";
}

struct program_case
{
  const char *name;
  std::string input;
  int status;
  std::string out, err; // after the banner
};

TEST (QuorlPrograms, MissingIs127AndUnrunnableIs126WithTheReason)
{
  // 127 means that nothing by that name exists, 126 that something was found but cannot be run.
  // For "tool" the search on PATH must remember the file it was not allowed to run and give that
  // reason instead of "command not found". A text file with execute permission but no "#!" line is
  // refused by the kernel and has to be handed to sh, as shells do.
  const program_case cases[] = {
    { "not on PATH", "no-such-command-here\n", 127, "",
      "quorl: no-such-command-here: command not found\n" },
    { "on PATH, not executable", "tool\n", 126, "",
      "quorl: tool: Permission denied\n" },
    { "a path that is missing", "./missing\n", 127, "",
      "quorl: ./missing: No such file or directory\n" },
    { "a path that is a folder", "./sub\n", 126, "",
      "quorl: ./sub: Is a directory\n" },
    { "a path that is not executable", "./bin/tool\n", 126, "",
      "quorl: ./bin/tool: Permission denied\n" },
    { "an empty name", "''\n", 127, "", "quorl: : command not found\n" },
    { "a script without #!", "./script\n", 0, "from sh\n", "" },
  };
  for (const program_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      mkdir ((s.work () + "/sub").c_str (), 0700);
      mkdir ((s.work () + "/bin").c_str (), 0700);
      // This file is given no execute permission, unlike the script below; the two rows that name
      // it rely on that.
      write_file (s.work () + "/bin/tool", "#!/bin/sh\necho tool ran\n");
      write_file (s.work () + "/script", "echo from sh\n");
      chmod ((s.work () + "/script").c_str (), 0755);
      // The scenario's bin comes first, so "tool" is found there; the usual folders follow, so
      // that ordinary programs still resolve.
      std::string path = s.work () + "/bin:/usr/bin:/bin";
      quorl_result r = run_quorl (
          s, c.input, {}, [&path] { setenv ("PATH", path.c_str (), 1); });
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, c.err);
    }
}

// Made searchable again before its scenario removes it, which only root
// could do while it is not.
struct unlock_at_end
{
  std::string folder;
  ~unlock_at_end () { chmod (folder.c_str (), 0700); }
};

// A folder on PATH that cannot be searched hides no program: the name is
// still not found. Root searches any folder, so root runs this as nobody.
TEST (QuorlPrograms, AnUnsearchableFolderOnPathStillMeansCommandNotFound)
{
  scenario s;
  // quorl may run as another user here, who has to be able to pass through the root folder to
  // reach the copy.
  chmod (s.root.c_str (), 0755);
  std::string quorl = copy_of_quorl (s, true);
  std::string locked = s.root + "/locked";
  mkdir (locked.c_str (), 0);
  // Declared after the scenario and therefore destroyed before it, so the folder is open again by
  // the time the scenario cleans up, even when a check fails.
  unlock_at_end unlock{ locked };
  std::string path = locked + ":/usr/bin:/bin";
  quorl_result r = run_quorl (
      s, "no-such-command-here\n", {},
      [&path] {
        setenv ("PATH", path.c_str (), 1);
        // Groups go first and the user last: once setuid has given up root, the process no longer
        // has the right to change its groups. Should any step fail, the child leaves with 125,
        // which fails the test instead of letting root search the folder and pass.
        if (geteuid () == 0
            && (setgroups (0, nullptr) != 0 || setgid (65534) != 0
                || setuid (65534) != 0))
          _exit (125);
      },
      quorl);
  // The locked folder is searched first and answers with a permission error. A search that held on
  // to that error would end in 126 and "Permission denied", as for a file that may not be run.
  EXPECT_EQ (r.status, 127);
  EXPECT_EQ (r.out, banner);
  EXPECT_EQ (r.err, "quorl: no-such-command-here: command not found\n");
}

// What quorl's parent blocked does not reach the programs, nor does its
// ignored SIGCHLD keep quorl from their statuses; a signal it ignored stays
// ignored in them, as nohup relies on in every shell.
TEST (QuorlPrograms, StartFromCleanSignalsWhateverTheParentLeft)
{
  // Ignored signals and the blocked mask both survive exec, so what is set here is what quorl
  // finds when it starts. With SIGCHLD ignored, the kernel discards the statuses of ended children
  // and waiting for one fails, unless quorl restores the default first.
  const in_child careless_parent = [] {
    signal (SIGCHLD, SIG_IGN);
    signal (SIGINT, SIG_IGN);
    sigset_t term;
    sigemptyset (&term);
    sigaddset (&term, SIGTERM);
    sigprocmask (SIG_BLOCK, &term, nullptr);
  };
  // sh leaves a signal alone that was ignored when it started, so its own SIGINT does nothing and
  // it ends with 0. SIGTERM must end it, giving 128 + 15 = 143; were the signal still blocked, it
  // would stay pending and sh would finish normally.
  const program_case cases[] = {
    { "false, its status waited for", "false\n", 1, "", "" },
    { "SIGINT left ignored, as the parent had it", "sh -c 'kill -INT $$'\n", 0,
      "", "" },
    { "SIGTERM not blocked", "sh -c 'kill -TERM $$'\n", 143, "",
      "Terminated\n" },
  };
  for (const program_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      quorl_result r = run_quorl (s, c.input, {}, careless_parent);
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, banner + c.out);
      EXPECT_EQ (r.err, c.err);
    }
}

// Whether the kernel leaves a core here for a program that raises its core
// size limit as far as it goes, as the programs below do: quorl is to say
// so when it does, and the machine decides.
bool
dumps_core ()
{
  scenario s;
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      rlimit core;
      getrlimit (RLIMIT_CORE, &core);
      // The soft limit may be raised as far as the hard one without any privilege. A hard limit of
      // 0 thus means no core, and the answer is then false.
      core.rlim_cur = core.rlim_max;
      setrlimit (RLIMIT_CORE, &core);
      // A core written to the current folder lands in the scenario's and not wherever the tests
      // were started.
      if (chdir (s.work ().c_str ()) != 0)
        _exit (1);
      // An inherited "ignore" would let the child survive the raise and reach the _exit below,
      // which counts as no core.
      signal (SIGQUIT, SIG_DFL);
      raise (SIGQUIT);
      _exit (1);
    }
  int status = 0;
  waitpid (child, &status, 0);
  // The core flag has a meaning only for a process that a signal ended, so that is tested first.
  return WIFSIGNALED (status) && WCOREDUMP (status);
}

struct signal_case
{
  int signal_number;
  bool core_allowed; // the program raises its core size limit first
  // For a row that allows a core this is only the description: the test adds the end of the line
  // once it knows whether cores are written here.
  std::string err;
};

// As bash says it: the description of the signal that ended the program, and
// "(core dumped)" when it left a core; nothing for SIGINT and SIGPIPE.
TEST (QuorlPrograms, AProgramEndedByASignalIsDescribedOnStandardError)
{
  const signal_case cases[] = {
    { SIGTERM, false, "Terminated\n" },
    { SIGKILL, false, "Killed\n" },
    { SIGHUP, false, "Hangup\n" },
    { SIGQUIT, false, "Quit\n" },
    { SIGSEGV, false, "Segmentation fault\n" },
    { SIGINT, false, "" },
    { SIGPIPE, false, "" },
    { SIGQUIT, true, "Quit" },
    { SIGABRT, true, "Aborted" },
  };
  // Asked once, before the rows, because the answer depends on the machine and not on the signal.
  const bool cores = dumps_core ();
  for (const signal_case &c : cases)
    {
      SCOPED_TRACE (strsignal (c.signal_number));
      scenario s;
      // The $$ stands inside the single quotes given to sh -c, so it is sh that replaces it with
      // its own process number. The signal ends sh itself, which is the program quorl waits for.
      std::string kill = "kill -" + std::to_string (c.signal_number) + " $$";
      std::string err = c.err;
      if (c.core_allowed)
        {
          // The soft limit starts at 0 for each row, so sh first raises it to the hard limit.
          // quorl would refuse the $( ) on its own line, but here it is within the quoted text
          // that sh reads.
          kill = "ulimit -c $(ulimit -H -c); " + kill;
          err += cores ? " (core dumped)\n" : "\n";
        }
      quorl_result r = run_quorl (s, "sh -c '" + kill + "'\n", {}, [] {
        // A signal that quorl's parent ignored stays ignored in the programs, so with SIGPIPE
        // ignored by the test runner sh would survive its own signal and end with 0 instead of
        // 141.
        signal (SIGPIPE, SIG_DFL);
        rlimit core;
        getrlimit (RLIMIT_CORE, &core);
        // Only the soft limit is set to 0. The hard one is left alone, so that the rows with a
        // core can raise the limit again.
        core.rlim_cur = 0;
        setrlimit (RLIMIT_CORE, &core);
      });
      EXPECT_EQ (r.status, 128 + c.signal_number);
      EXPECT_EQ (r.out, banner);
      EXPECT_EQ (r.err, err);
    }
}

// The first line of the help on standard output, and also what follows an option error on standard
// error.
const std::string usage = "Usage: quorl [OPTION]... [--] [PLUGIN.so]...\n";

TEST (QuorlOptions, HelpListsTheBuiltinsAndWhatIsNotSupported)
{
  scenario s;
  // The input holds a command that must not run: help is printed and quorl ends. The text has to
  // begin with the usage line, so no banner comes before it.
  quorl_result h = run_quorl (s, "echo never\n", { "-h" });
  EXPECT_EQ (h.status, 0);
  EXPECT_EQ (h.err, "");
  EXPECT_EQ (h.out.rfind (usage, 0), 0u) << h.out;
  for (const char *part : { "cd [DIR | -], exit [N], fg", "pipes",
                            "redirections", "background jobs", "scripts" })
    EXPECT_NE (h.out.find (part), std::string::npos) << part;
  EXPECT_EQ (run_quorl (s, "", { "--help" }).out, h.out);
}

// Here OUT is the whole of standard output. The banner is written out in the rows that expect it,
// since a run that fails early, or that has no plug-in, prints none.
struct option_case
{
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

TEST (QuorlOptions, DashesAreOptionsUntilDoubleDash)
{
  const std::string unknown = "quorl: unknown option: ";
  // A dash counts as an option even after a plug-in, and a lone "-" is an unknown one. After "--"
  // a name such as "-missing.so" is a plug-in, so it fails with 1 from the lookup and not with 2
  // and the usage. 18446744073709551615 is the largest 64-bit unsigned number and is accepted; one
  // more is refused rather than wrapped round to 0, which would silently turn recall off.
  const option_case cases[] = {
    { { "--bogus" }, 2, "", unknown + "--bogus\n" + usage },
    { { "-x", HISTORY_SO }, 2, "", unknown + "-x\n" + usage },
    { { HISTORY_SO, "-" }, 2, "", unknown + "-\n" + usage },
    { { "--", "-missing.so" },
      1,
      "",
      "quorl: -missing.so: no such plug-in: "
          + tried (folder_of (QUORL), "-missing.so") + "\n" },
    { { "--", HISTORY_SO }, 0, banner + "hi\n", "" },
    { { "--recall", "0", HISTORY_SO }, 0, banner + "hi\n", "" },
    { { "--recall", "18446744073709551615" }, 0, banner + "hi\n", "" },
    { { "--recall" },
      2,
      "",
      "quorl: --recall: a number of entries is needed\n" + usage },
    { { "--recall", "many" },
      2,
      "",
      "quorl: --recall: not a number of entries: many\n" + usage },
    { { "--recall", "-1" },
      2,
      "",
      "quorl: --recall: not a number of entries: -1\n" + usage },
    { { "--recall", "18446744073709551616" },
      2,
      "",
      "quorl: --recall: not a number of entries: 18446744073709551616\n"
          + usage },
  };
  for (const option_case &c : cases)
    {
      SCOPED_TRACE (testing::PrintToString (c.args));
      scenario s;
      quorl_result r = run_quorl (s, "echo hi\n", c.args);
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
    }
}

// Where quorl may find a plug-in named without a slash: beside itself, in
// the installed plug-in folder, or neither.
enum class plugin_at
{
  beside,
  installed,
  nowhere
};

struct lookup_case
{
  const char *name;
  plugin_at where;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err; // followed by the paths tried when names_tried
  // The paths lie in a folder that each row creates for itself, so they cannot be written in the
  // table and are added when the row runs.
  bool names_tried;
};

// The working folder may hold anyone's history.so (here a shared object
// that is no plug-in, so that loading it would show): a plug-in named
// without a slash, like the default, is one from quorl's own folders.
TEST (QuorlPluginLookup, ANameWithoutASlashIsOneOfQuorlsOwn)
{
  const std::string libm = libm_path ();
  ASSERT_FALSE (libm.empty ());
  const std::string hi = banner + "hi\n";
  // The default plug-in follows the same search as a named one, with a message of its own when it
  // is in neither place. The last row gives a path, and so does load the file in the working
  // folder; its error shows what the other rows would print if they had picked up that file.
  const lookup_case cases[] = {
    { "named, beside quorl",
      plugin_at::beside,
      { "history.so" },
      0,
      hi,
      "",
      false },
    { "named, installed",
      plugin_at::installed,
      { "history.so" },
      0,
      hi,
      "",
      false },
    { "named, in neither",
      plugin_at::nowhere,
      { "history.so" },
      1,
      "",
      "quorl: history.so: no such plug-in: ",
      true },
    { "the default, installed", plugin_at::installed, {}, 0, hi, "", false },
    { "the default, in neither",
      plugin_at::nowhere,
      {},
      1,
      "",
      "quorl: no plug-in given, and the default one is missing: ",
      true },
    { "named as a path",
      plugin_at::beside,
      { "./history.so" },
      1,
      "",
      "quorl: ./history.so: no quorl_module in it\n",
      false },
  };
  for (const lookup_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      scenario s (false);
      std::string quorl = copy_of_quorl (s, c.where == plugin_at::beside);
      // quorl is in the root's bin folder and looks in ../lib/quorl/plugins from there, which is
      // this folder.
      std::string installed = s.root + "/lib/quorl/plugins";
      if (c.where == plugin_at::installed)
        {
          std::filesystem::create_directories (installed);
          std::filesystem::copy_file (HISTORY_SO, installed + "/history.so");
        }
      std::filesystem::copy_file (libm, s.work () + "/history.so");
      quorl_result r = run_quorl (s, "echo hi\n", c.args, {}, quorl);
      std::string err = c.err;
      if (c.names_tried)
        err += tried (folder_of (quorl), "history.so") + "\n";
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, err);
    }
}

// An empty file system over /proc, in a mount namespace of the child's own
// (and a user namespace of its own where it is not root), as in a chroot or
// container without /proc; false where the system allows neither.
bool
hide_proc ()
{
  // Read before unshare: in a new user namespace without a mapping, the process would see the
  // overflow user's number in place of its own.
  uid_t uid = geteuid ();
  // A mount namespace needs administrator rights. Root has them; another user gets them inside a
  // user namespace of its own, created in the same call.
  if (unshare (uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return false;
  if (uid != 0)
    {
      // The fields are the first number inside the namespace, the first outside it and how many to
      // map, so user 1000 writes "1000 1000 1" and keeps its own number. The kernel expects the
      // map in a single write, so a short one counts as failure.
      std::string map
          = std::to_string (uid) + " " + std::to_string (uid) + " 1\n";
      int fd = open ("/proc/self/uid_map", O_WRONLY);
      ssize_t n = fd < 0 ? -1 : write (fd, map.data (), map.size ());
      close (fd);
      if (n != static_cast<ssize_t> (map.size ()))
        return false;
    }
  // Mounts are made private first, or the new one could spread to the namespace this came from and
  // hide /proc from the whole system. Only then is the empty file system mounted, and the last
  // test confirms that the link quorl reads is really gone.
  return mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
         && mount ("none", "/proc", "tmpfs", 0, nullptr) == 0
         && access ("/proc/self/exe", F_OK) != 0;
}

bool
can_hide_proc ()
{
  // Tried in a child because a process cannot simply undo these steps: the test process itself
  // must keep its /proc. Only the child's exit status comes back.
  pid_t child = fork ();
  if (child == 0)
    _exit (hide_proc () ? 0 : 1);
  int status = 0;
  waitpid (child, &status, 0);
  return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

// Without /proc quorl cannot learn its own folder, and then takes nothing
// from the working folder in its place.
TEST (QuorlPluginLookup, WithoutProcNothingComesFromTheWorkingFolder)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP () << "the sanitizers' runtime in quorl cannot start without "
                   "/proc";
#endif
  if (!can_hide_proc ())
    GTEST_SKIP () << "/proc cannot be hidden here: that needs a mount "
                     "namespace, as root or in a user namespace";
  const std::string libm = libm_path ();
  ASSERT_FALSE (libm.empty ());
  const std::string unknown = "quorl's own folder is unknown "
                              "(/proc/self/exe: No such file or directory)";
  // A missing default is tolerated: quorl says so and starts without a plug-in, so "hi" comes
  // without a banner, which is the plug-in's to print. A plug-in asked for by name is an error
  // with status 1, and no command runs.
  const option_case cases[] = {
    { {},
      0,
      "hi\n",
      "quorl: no plug-in given, and " + unknown + ": starting without one\n" },
    { { "history.so" },
      1,
      "",
      "quorl: history.so: no such plug-in: " + unknown + "\n" },
  };
  for (const option_case &c : cases)
    {
      SCOPED_TRACE (testing::PrintToString (c.args));
      scenario s;
      // A decoy under the default plug-in's name. Had quorl fallen back to the working folder, its
      // message would be about a missing quorl_module instead of its unknown folder.
      std::filesystem::copy_file (libm, s.work () + "/history.so");
      quorl_result r = run_quorl (s, "echo hi\n", c.args, [] {
        // The earlier trial changed only its own child, so each run hides /proc again for itself.
        // Status 125 matches no row, so a failure here cannot pass for a result of quorl's.
        if (!hide_proc ())
          _exit (125);
      });
      EXPECT_EQ (r.status, c.status);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
    }
}

} // namespace
