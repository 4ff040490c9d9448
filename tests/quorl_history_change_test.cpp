// The commands of quorl-history that change a history, run as a user runs
// them: a table a command, each case with the exact bytes of the history
// before and after, the input, the output and the status; what a change
// refuses, and a change's lock, temporary files and progress.
#include "tool_harness.h"

#include <pty.h>
#include <sys/file.h>

#include <optional>

using harness::names_in;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;
using namespace std::string_literals;

namespace
{

// The tool prints paths as they were given or found from its working folder, so this prefix is
// relative. A case that reaches the history another way puts the folder in front, as in "../" +
// shown.
const std::string shown = "plugins/.history: ";

// A history BEFORE, or none, the tool run with ARGS and INPUT, and what it
// must print and give, and leave: the history AFTER (BEFORE when not
// given), FILES beside it, and the names in plugins.
struct change_case
{
  // Labels a failed check through SCOPED_TRACE, since the cases of a table share the same EXPECT
  // lines.
  const char *what;
  // Unset plants no file at all, which is not the same as "", an empty history that is there.
  std::optional<std::string> before;
  // The tool's arguments without the program's name, the command first.
  std::vector<std::string> args;
  std::string input, out, err;
  int status;
  // Unset stands for BEFORE, so a refusal or a dry run leaves it out. A history that must end up
  // empty needs an explicit "", as in the case of --last 9 on four entries. With BEFORE unset too,
  // the history's bytes are not checked.
  std::optional<std::string> after = {};
  // Runs after BEFORE is written, so it can change the planted file's mode or move it, as well as
  // add other files.
  std::function<void (const scenario &)> plant = {};
  // Pairs of a path, relative to the working folder, and the exact bytes it must hold after the
  // run.
  std::vector<std::pair<std::string, std::string>> files = {};
  // The whole listing of the plugins folder, in sorted order, not just names that must be there. A
  // command that leaves a .history.meta or a .history.bak has to list it, and a stray temporary
  // file fails the case.
  std::vector<std::string> names = { ".history" };
};

// The time every planted history was last written, which no export may
// give an entry that has no time of its own.
constexpr time_t written = 1700000000;

// Leaves a history that the plug-in accepts and that has a known time, so that what a case prints
// does not depend on when or under which umask it runs.
void
plant_before (const scenario &s, const std::string &bytes)
{
  // The write comes before the times are set, since writing would move the modification time to
  // now.
  write_file (s.history_path (), bytes);
  // A mode set outright does not depend on the umask. A history that anyone may write would be
  // refused before the command did anything.
  chmod (s.history_path ().c_str (), 0600);
  // utimensat takes the access time first and the modification time second; both get the same
  // second.
  timespec times[2] = { { written, 0 }, { written, 0 } };
  utimensat (AT_FDCWD, s.history_path ().c_str (), times, 0);
}

// Gives each case a scenario of its own, so no case sees the files of the one before. The checks
// are EXPECT, not ASSERT, so one failed case still lets the rest of the table run.
void
run_changes (const std::vector<change_case> &cases)
{
  for (const change_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      if (c.before)
        plant_before (s, *c.before);
      // Has to follow plant_before: link_history, for one, renames the file that was just planted.
      if (c.plant)
        c.plant (s);
      // The empty third argument means no set-up in the child. C.input becomes the tool's standard
      // input, which only some of the commands read.
      harness::quorl_result r = run_tool (s, c.args, {}, c.input);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
      // Falls back to BEFORE, which turns a case without AFTER into a check that nothing changed.
      std::optional<std::string> after = c.after ? c.after : c.before;
      // Still unset when the case has neither, as with repair on no history; the listing of names
      // below then shows that no file was made.
      if (after)
        {
          EXPECT_EQ (read_file (s.history_path ()), *after);
        }
      for (const auto &[path, bytes] : c.files)
        EXPECT_EQ (read_file (s.work () + "/" + path), bytes) << path;
      // Looks at the folder once the tool has ended, so a temporary file that was written but
      // neither renamed nor removed shows up here.
      EXPECT_EQ (names_in (s.plugins_dir ()), c.names)
          << "a temporary file is left, or a file is missing";
    }
}

// The file NAME in S's working folder, of BYTES, and its folder.
void
plant_file (const scenario &s, const std::string &name,
            const std::string &bytes)
{
  std::string path = s.work () + "/" + name;
  // Makes the missing folders of a name such as "saved/old". For a bare name such as "one" the
  // parent is the working folder, and nothing is made.
  std::filesystem::create_directories (
      std::filesystem::path (path).parent_path ());
  write_file (path, bytes);
  // Keeps the file the user's alone whatever the umask, so that a case which gives it to --file is
  // not refused for its mode.
  chmod (path.c_str (), 0600);
}

// Entry numbers count from 1 and refer to the history before the change: "4", "2", "4" on four
// entries takes out b and d, and the repeated 4 counts once. One number that is out of range stops
// the whole command, so "2", "5" leaves entry 2 in place. Status 0 means entries went or would go,
// 1 that none did or that a number named no entry, and 2 that the arguments were wrong.
TEST (QuorlHistoryDelete, ByNumberLastOrMatch)
{
  const std::string four = "a\nb\nc\nd\n";
  // A history with a NUL byte is built with its length, 11 bytes for the one here, since a plain
  // literal would end at the NUL. There --match looks at "a" alone, the part before the NUL, and
  // so does not find "secret".
  run_changes ({
      { "by number, each once, in any order",
        four,
        { "delete", "4", "2", "4" },
        "",
        shown + "deleted 2 of 4 entries\n",
        "",
        0,
        "a\nc\n" },
      { "the last",
        four,
        { "delete", "--last" },
        "",
        shown + "deleted 1 of 4 entries\n",
        "",
        0,
        "a\nb\nc\n" },
      { "the last K, more than there are",
        four,
        { "delete", "--last", "9" },
        "",
        shown + "deleted 4 of 4 entries\n",
        "",
        0,
        "" },
      { "those that hold a text",
        "git push\nls\nlegit\n",
        { "delete", "--match", "git" },
        "",
        shown + "deleted 2 of 3 entries\n",
        "",
        0,
        "ls\n" },
      { "those that match a regular expression, ignoring case",
        "git push\nls\nGit pull\nlegit x\n",
        { "delete", "--regex", "-i", "--match", "^GIT " },
        "",
        shown + "deleted 2 of 4 entries\n",
        "",
        0,
        "ls\nlegit x\n" },
      { "the pattern's options after --match, and after the pattern",
        "git push\nls\nGit pull\nlegit x\n",
        { "delete", "--dry-run", "--match", "--regex", "^GIT ", "-i" },
        "",
        "-1]\tgit push\n-3]\tGit pull\n" + shown
            + "would delete 2 of 4 entries\n",
        "",
        0 },
      { "a pattern that starts with a dash, after --",
        "ls -l\n-l\n",
        { "delete", "--match", "--", "-l" },
        "",
        shown + "deleted 2 of 2 entries\n",
        "",
        0,
        "" },
      { "--match without its pattern",
        four,
        { "delete", "--match" },
        "",
        "",
        "quorl-history: delete: --match takes one PATTERN; give -- before "
        "one that starts with - (see quorl-history delete --help)\n",
        2 },
      { "a match is in the entry, not after its NUL byte",
        std::string ("a\0secret\nb\n", 11),
        { "delete", "--match", "secret" },
        "",
        shown + "deleted 0 of 2 entries\n",
        "",
        1 },
      { "a dry run shows the entries and changes nothing",
        four,
        { "delete", "--dry-run", "1", "3" },
        "",
        "-1]\ta\n-3]\tc\n" + shown + "would delete 2 of 4 entries\n",
        "",
        0 },
      { "a last line without its newline stays so",
        "a\nb\nc",
        { "delete", "1" },
        "",
        shown + "deleted 1 of 3 entries\n",
        "",
        0,
        "b\nc" },
      { "and goes whole",
        "a\nb",
        { "delete", "--last" },
        "",
        shown + "deleted 1 of 2 entries\n",
        "",
        0,
        "a\n" },
      { "an entry that is not there",
        four,
        { "delete", "2", "5" },
        "",
        "",
        "quorl-history: plugins/.history: no entry 5: it holds 4 entries; "
        "nothing changed\n",
        1 },
      { "nothing to delete named",
        four,
        { "delete" },
        "",
        "",
        "quorl-history: delete: give entry numbers, --last [K] or --match "
        "PATTERN (see quorl-history delete --help)\n",
        2 },
      { "a number that is not one",
        four,
        { "delete", "two" },
        "",
        "",
        "quorl-history: delete: 'two' is not a number (see quorl-history "
        "delete --help)\n",
        2 },
  });
}

// delete --last typed at quorl's prompt, lines piped into the built quorl
// with the built tools first on PATH: the plug-in wrote the line before it
// ran, and the tool takes back the lines before that one, which stays, and
// leaves what another shell appended after it; a history the line was not
// written to keeps its last lines as they go outside quorl.
TEST (QuorlHistoryDelete, LastTypedAtThePromptTakesBackTheLineBefore)
{
  // A session typed into quorl rather than one run of the tool. OUT is what the whole session
  // prints, banner first, and AFTER is the history in the working folder, with the typed delete
  // line in it wherever the plug-in wrote that line.
  struct prompt_case
  {
    const char *what;
    std::string typed, out, after;
    // Runs before the shell starts; what it makes is there when the first line is typed.
    std::function<void (const scenario &)> plant = {};
    std::vector<std::pair<std::string, std::string>> files = {};
    // Null leaves QUORL_HISTCONTROL alone; a value is set in the shell's own environment, where
    // the filter reads it.
    const char *histcontrol = nullptr;
  };
  // The banner alone, with no count line after it: none of these cases plants a history in the
  // working folder, so the shell starts with none to load.
  const std::string loaded = harness::banner;
  // The inner quorl gets "other" as its typed line and appends that, not "echo other", to the same
  // history. The file then holds echo one, echo secret, this line and other. Of these 4 entries
  // the tool must take out the second, so it cannot simply go by the end of the file.
  const std::string other_shell
      = "sh -c 'echo other | quorl >/dev/null 2>&1; exec quorl-history delete "
        "--last'";
  // Here dedupe puts a new file in place of the one the prompt line was written to. It takes 4
  // entries to 3: echo a, echo secret and this line. The delete that follows must still find the
  // line in the new file and take out echo secret before it.
  const std::string after_rewrite
      = "sh -c 'quorl-history dedupe && exec quorl-history delete --last'";
  // In the last three cases the typed line is not in the history that --file or the folder names,
  // so there is nothing to spare and the very last entry goes. After "cd sub", for example, the
  // parent's history ends with "cd sub" itself, and that is what is deleted.
  const prompt_case cases[] = {
    { "the line before goes",
      "echo one\necho secret\nquorl-history delete --last\n",
      loaded + "one\nsecret\n" + shown + "deleted 1 of 3 entries\n",
      "echo one\nquorl-history delete --last\n" },
    { "another shell appends after the line was written",
      "echo one\necho secret\n" + other_shell + "\n",
      loaded + "one\nsecret\n" + shown + "deleted 1 of 4 entries\n",
      "echo one\n" + other_shell + "\nother\n" },
    { "the last K before it",
      "echo one\necho two\necho three\nquorl-history delete --last 2\n",
      loaded + "one\ntwo\nthree\n" + shown + "deleted 2 of 4 entries\n",
      "echo one\nquorl-history delete --last 2\n" },
    { "a rewrite renamed a new file over it first",
      "echo a\necho a\necho secret\n" + after_rewrite + "\n",
      loaded + "a\na\nsecret\n" + shown + "deleted 1 repeat of 4 entries\n"
          + shown + "deleted 1 of 3 entries\n",
      "echo a\n" + after_rewrite + "\n" },
    { "nothing before it", "quorl-history delete --last\n",
      loaded + shown + "deleted 0 of 1 entry\n",
      "quorl-history delete --last\n" },
    { "another folder's history",
      "echo one\nquorl-history delete --last --file other\n",
      loaded + "one\nother/" + shown + "deleted 1 of 2 entries\n",
      "echo one\nquorl-history delete --last --file other\n",
      [] (const scenario &s) {
        // The typed line goes to the working folder's own history, so this one loses y, its last
        // entry, and keeps x.
        plant_file (s, "other/plugins/.history", "x\ny\n");
      },
      { { "other/plugins/.history", "x\n" } } },
    { "a line written to no history",
      "echo one\ncd sub\nquorl-history delete --last --file ..\n",
      loaded + "one\n../" + shown + "deleted 1 of 2 entries\n", "echo one\n",
      [] (const scenario &s) {
        // The new folder has no plugins folder in it, so what is typed after "cd sub" is written
        // to no history.
        mkdir ((s.work () + "/sub").c_str (), 0700);
      } },
    { "typed where the filter keeps it out of the file",
      "echo one\necho two\n quorl-history delete --last\n",
      loaded + "one\ntwo\n" + shown + "deleted 1 of 2 entries\n",
      "echo one\n",
      {},
      {},
      "ignorespace" },
  };
  // The folder of the built tool comes first on PATH, so that both quorl and quorl-history typed
  // at the prompt are the built ones. The system folders after it are needed for sh.
  std::string tools = QUORL_HISTORY;
  std::string path = tools.substr (0, tools.rfind ('/')) + ":/usr/bin:/bin";
  for (const prompt_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      if (c.plant)
        c.plant (s);
      // The function runs in the child only, so the test's own environment stays as it was for the
      // next case.
      harness::quorl_result r = harness::run_quorl (s, c.typed, {}, [&] {
        setenv ("PATH", path.c_str (), 1);
        // A value inherited from the shell that started the tests must not reach the session,
        // where it could name an entry of some other history.
        unsetenv ("QUORL_HISTORY_ENTRY");
        if (c.histcontrol != nullptr)
          setenv ("QUORL_HISTCONTROL", c.histcontrol, 1);
      });
      EXPECT_EQ (r.out, c.out);
      // The session's status is that of its last command, the delete. It is 1 only where the
      // delete took out nothing, which the expected text tells by "deleted 0".
      EXPECT_EQ (r.status,
                 c.out.find ("deleted 0") == std::string::npos ? 0 : 1);
      EXPECT_EQ (read_file (s.history_path ()), c.after);
      for (const auto &[file, bytes] : c.files)
        EXPECT_EQ (read_file (s.work () + "/" + file), bytes) << file;
    }
}

// The count is of entries changed, not of matches: "echo hunter2 hunter2" has two matches and adds
// one. Unlike delete --match, redact also looks behind a NUL byte, so that a secret there is
// replaced too. With --regex, "x*" matches the empty string anywhere in "abc"; such matches
// replace nothing and count for nothing, so the status is 1.
TEST (QuorlHistoryRedact, ReplacesEachMatchKeepingTheRest)
{
  // The lengths given with the NUL cases cover the whole text: 24 bytes before and 16 after, since
  // each of the two 7-byte words becomes 3 bytes. The lone 0xe9 is not valid UTF-8 and has to come
  // through unchanged.
  run_changes ({
      { "each match, with ***",
        "mysql -p hunter2\nls\necho hunter2 hunter2\n",
        { "redact", "hunter2" },
        "",
        shown + "redacted 2 of 3 entries\n",
        "",
        0,
        "mysql -p ***\nls\necho *** ***\n" },
      { "a regular expression, with a text",
        "curl -H token=ab12 x\ntoken=zz\n",
        { "redact", "--regex", "token=[0-9a-f]+", "--with", "token=X" },
        "",
        shown + "redacted 1 of 2 entries\n",
        "",
        0,
        "curl -H token=X x\ntoken=zz\n" },
      { "ignoring case",
        "secret SECRET Secret\n",
        { "redact", "-i", "SeCrEt" },
        "",
        shown + "redacted 1 of 1 entry\n",
        "",
        0,
        "*** *** ***\n" },
      { "after a NUL byte too, and beside bytes that are not UTF-8",
        std::string ("ok\0hunter2\ncaf\xe9 hunter2\n", 24),
        { "redact", "hunter2" },
        "",
        shown + "redacted 2 of 2 entries\n",
        "",
        0,
        std::string ("ok\0***\ncaf\xe9 ***\n", 16) },
      { "a dry run shows each entry before and after",
        "a pw b\nc\n",
        { "redact", "--dry-run", "pw" },
        "",
        "-1]\ta pw b\n+1]\ta *** b\n" + shown
            + "would redact 1 of 2 entries\n",
        "",
        0 },
      { "nothing matches",
        "a\n",
        { "redact", "zzz" },
        "",
        shown + "redacted 0 of 1 entry\n",
        "",
        1 },
      { "an empty match replaces nothing",
        "abc\n",
        { "redact", "--regex", "x*" },
        "",
        shown + "redacted 0 of 1 entry\n",
        "",
        1 },
      { "a last line without its newline stays so",
        "a\nb",
        { "redact", "b" },
        "",
        shown + "redacted 1 of 2 entries\n",
        "",
        0,
        "a\n***" },
      { "a text that would split the entry",
        "a\n",
        { "redact", "--with", "x\ny", "a" },
        "",
        "",
        "quorl-history: redact: neither PATTERN nor TEXT holds a newline: an "
        "entry is a line (see quorl-history redact --help)\n",
        2 },
  });
}

// Entries are compared by all their bytes, those behind a NUL included, so "a\0x" and "a\0y" both
// stay. Finding no repeat is a success here, with status 0, whereas delete and redact give 1 when
// nothing matched.
TEST (QuorlHistoryDedupe, KeepsOneOfEachTextInOrder)
{
  // Six entries, the last without a newline. Keeping the first of each drops entries 3, 5 and 6,
  // and the result ends with a newline because git, now last, had one. Keeping the last drops 1, 2
  // and 3, and the final ls stays without its newline.
  const std::string repeats = "ls\nmake\nls\ngit\nmake\nls";
  run_changes ({
      { "the first of each",
        repeats,
        { "dedupe" },
        "",
        shown + "deleted 3 repeats of 6 entries\n",
        "",
        0,
        "ls\nmake\ngit\n" },
      { "the last of each",
        repeats,
        { "dedupe", "--keep", "last" },
        "",
        shown + "deleted 3 repeats of 6 entries\n",
        "",
        0,
        "git\nmake\nls" },
      { "a dry run",
        repeats,
        { "dedupe", "--dry-run", "--keep", "last" },
        "",
        "-1]\tls\n-2]\tmake\n-3]\tls\n" + shown
            + "would delete 3 repeats of 6 entries\n",
        "",
        0 },
      { "lines that differ after a NUL byte differ",
        std::string ("a\0x\na\0y\n", 8),
        { "dedupe" },
        "",
        shown + "deleted 0 repeats of 2 entries\n",
        "",
        0 },
      { "a wrong --keep",
        repeats,
        { "dedupe", "--keep", "middle" },
        "",
        "",
        "quorl-history: dedupe: --keep takes first or last, not 'middle' (see "
        "quorl-history dedupe --help)\n",
        2 },
  });
}

// Only NUL bytes and a missing last newline count as damage. In the first case three NULs before
// make and one inside cd give 4 bytes from 2 entries. A NUL is taken out and the text around it
// joined, so "c\0d" becomes cd; the entry is not cut short there. Nothing to repair is a success.
TEST (QuorlHistoryRepair, MakesTheFileWhatThePluginWrites)
{
  run_changes ({
      { "NUL bytes and the last newline",
        std::string ("ls\n\0\0\0make\nc\0d", 14),
        { "repair" },
        "",
        shown
            + "dropped 4 NUL bytes from 2 entries and added the last "
              "newline\n",
        "",
        0,
        "ls\nmake\ncd\n" },
      { "nothing to repair",
        "ls\n",
        { "repair" },
        "",
        shown + "nothing to repair\n",
        "",
        0 },
      { "a dry run",
        "a",
        { "repair", "--dry-run" },
        "",
        shown + "would add the last newline\n",
        "",
        0 },
      { "a dry run shows each entry before and after",
        "ls\0-x\nmake\ncd\0\0 ..\nvi\n"s,
        { "repair", "--dry-run" },
        "",
        "-1]\tls\0-x\n+1]\tls-x\n-3]\tcd\0\0 ..\n+3]\tcd ..\n"s + shown
            + "would drop 3 NUL bytes from 2 entries\n",
        "",
        0 },
  });
}

TEST (QuorlHistoryImport, EachFormatALineAnEntry)
{
  run_changes ({
      { "plain, from standard input",
        "ls\n",
        { "import", "plain" },
        "make\ngit status",
        shown + "imported 2 entries\n",
        "",
        0,
        "ls\nmake\ngit status\n" },
      { "onto a history without its last newline",
        "ls",
        { "import", "plain" },
        "make\n",
        shown + "imported 1 entry\n",
        "",
        0,
        "ls\nmake\n" },
      { "into a history not there yet",
        std::nullopt,
        { "import", "plain" },
        "a\n",
        shown + "imported 1 entry\n",
        "",
        0,
        "a\n" },
      { "bash, with time stamps",
        "",
        { "import", "bash" },
        "#1700000000\nls -la\n#1700000001\nfor x in a b\ndo echo $x\ndone\n"
        "#1700000002\n",
        shown
            + "imported 4 entries (1 command of several lines split into "
              "3)\n",
        "",
        0,
        "ls -la\nfor x in a b\ndo echo $x\ndone\n",
        {},
        {},
        { ".history", ".history.meta" } },
      { "bash, without",
        "",
        { "import", "bash" },
        "ls\n#12x\ncd\n",
        shown + "imported 3 entries\n",
        "",
        0,
        "ls\n#12x\ncd\n" },
      { "zsh, extended, going on after a backslash, escaped",
        "",
        { "import", "zsh" },
        ": 1700000000:0;echo one\n: 1700000001:3;for x in a b; do\\\necho "
        "$x\\\ndone\nplain \x83\xa3 meta\n\\:q\nends in a backslash\\ \n"
        ": not a header, which zsh reads as an empty command\n",
        shown
            + "imported 8 entries (1 command of several lines split into "
              "3)\n",
        "",
        0,
        "echo one\nfor x in a b; do\necho $x\ndone\nplain \x83 meta\n:q\nends "
        "in a backslash\\\n\n",
        {},
        {},
        { ".history", ".history.meta" } },
      { "zsh with a NUL byte, for which zsh reads nothing",
        "ls\n",
        { "import", "zsh" },
        "echo a\necho \0b\n"s,
        "",
        "quorl-history: standard input: line 2: a NUL byte, for which zsh "
        "reads no history from the file; nothing imported\n",
        1 },
      { "zsh with an escape zsh never writes",
        "ls\n",
        { "import", "zsh" },
        "echo a\\\nb \x83\x84\n",
        "",
        "quorl-history: standard input: line 2: an escape that zsh never "
        "writes, byte 0x83 before a byte of its own syntax; nothing "
        "imported\n",
        1 },
      { "fish",
        "",
        { "import", "fish" },
        "- cmd: echo a\\\\nb\\nc\n  when: 1\n  paths:\n    - /x\n- cmd: ok\n"
        "  when: 2\n",
        shown
            + "imported 3 entries (1 command of several lines split into "
              "2)\n",
        "",
        0,
        "echo a\\nb\nc\nok\n",
        {},
        {},
        { ".history", ".history.meta" } },
      { "json, its escapes and other members",
        "",
        { "import", "json" },
        "{\"when\": 1, \"command\": \"echo \\\"hi\\\"\\ttab\", \"x\": [1, "
        "{\"y\": null}]}\n\n{\"command\":\"caf\\u00e9 \\ud83d\\ude00 "
        "\\udcff\\u0000end\"}\n{\"command\":\"two\\nlines\"}\n",
        shown
            + "imported 4 entries (1 command of several lines split into "
              "2)\n",
        "",
        0,
        std::string ("echo \"hi\"\ttab\ncaf\xc3\xa9 \xf0\x9f\x98\x80 \xff", 26)
            + std::string (1, '\0') + "end\ntwo\nlines\n" },
      { "fish, a line that is no record",
        "ls\n",
        { "import", "fish" },
        "- cmd: ok\n  when: 1\nls -l\n",
        "",
        "quorl-history: standard input: line 3: not a fish record, \"- cmd: "
        "COMMAND\"; nothing imported\n",
        1 },
      { "fish, an empty command",
        "ls\n",
        { "import", "fish" },
        "- cmd: ok\n- cmd: \n- cmd: after\n",
        "",
        "quorl-history: standard input: line 2: an empty command, after "
        "which fish lists none of the commands before it; nothing "
        "imported\n",
        1 },
      { "fish, a NUL byte",
        "ls\n",
        { "import", "fish" },
        "- cmd: ok\n- cmd: a\0b\n"s,
        "",
        "quorl-history: standard input: line 2: a NUL byte, which fish never "
        "writes; nothing imported\n",
        1 },
      { "a file not of its format after one that is",
        "ls\n",
        { "import", "fish", "good", "bad" },
        "",
        "",
        "quorl-history: bad: line 1: not a fish record, \"- cmd: "
        "COMMAND\"; nothing imported\n",
        1,
        std::nullopt,
        [] (const scenario &s) {
          // The good file comes first on the command line, so this shows that its entry is not
          // written before the second file has been read.
          plant_file (s, "good", "- cmd: good\n");
          plant_file (s, "bad", "ls -l\n");
        } },
      { "json that is not one object a line",
        "ls\n",
        { "import", "json" },
        "{\"command\":\"ok\"}\n{\"cmd\":\"x\"}\n",
        "",
        "quorl-history: standard input: line 2: no \"command\" string; "
        "nothing imported\n",
        1 },
      { "json with a time of two points",
        "ls\n",
        { "import", "json" },
        "{\"command\":\"ok\",\"time\":1.5}\n{\"command\":\"x\",\"time\":1..5}"
        "\n",
        "",
        "quorl-history: standard input: line 2: not a number of seconds; "
        "nothing imported\n",
        1 },
      { "json with a surrogate that stands for nothing",
        "ls\n",
        { "import", "json" },
        "{\"command\":\"\\udc41\"}\n",
        "",
        "quorl-history: standard input: line 1: a low surrogate alone that "
        "stands for no byte; nothing imported\n",
        1 },
      { "from files",
        "",
        { "import", "plain", "one", "two" },
        "",
        shown + "imported 2 entries\n",
        "",
        0,
        "a\nb\n",
        [] (const scenario &s) {
          plant_file (s, "one", "a\n");
          // Has no newline at its end, yet the history must end with one: the import completes the
          // last line itself.
          plant_file (s, "two", "b");
        } },
      { "a file that is not there",
        "",
        { "import", "plain", "nothing" },
        "",
        "",
        "quorl-history: nothing: No such file or directory\n",
        1 },
      { "a dry run",
        "ls\n",
        { "import", "--dry-run", "plain" },
        "a\n",
        "+2]\ta\n" + shown + "would import 1 entry\n",
        "",
        0 },
      { "a format there is not",
        "ls\n",
        { "import", "csv" },
        "",
        "",
        "quorl-history: import: no format csv: plain, bash, zsh, fish or json "
        "(see quorl-history import --help)\n",
        2 },
  });
}

// The aim is that each shell reads back the same entries. What a format cannot hold is left out
// and reported on standard error, and the status is still 0. Plain output gives the lines as they
// are, and adds a last newline that the history lacks.
TEST (QuorlHistoryExport, EachFormatEscapingWhatItsReaderWouldMisread)
{
  const std::string history = "ls -l\nend\\\n: 1:2;x\ncaf\xc3\xa9 \xff "
                              "\"q\"\x01\x90\n";
  // For bash, an empty line goes out first so that "#12" does not open the file, and the entry
  // ending in a carriage return gets a second one. For zsh, the NUL becomes 0x83 and a space (0x00
  // ^ 0x20), and "\:q" goes behind a ": 0:0;" header so that its backslash is kept. The zero
  // there, not the file's time, stands for no time known. For fish, "- cmd: x" follows its key
  // without the usual space.
  const std::string odd = "#12 looks like a time stamp\n\nnul\0byte\n"
                          "\\:q\ncr\r\n- cmd: x\n   when: 3\n"s;
  run_changes ({
      { "plain", history, { "export" }, "", history, "", 0 },
      { "bash",
        history,
        { "export", "--format", "bash" },
        "",
        history,
        "",
        0 },
      { "bash, what it would misread or cannot hold",
        odd,
        { "export", "--format", "bash" },
        "",
        "\n#12 looks like a time stamp\nnulbyte\n\\:q\ncr\r\r\n- cmd: x\n   "
        "when: 3\n",
        "quorl-history: " + shown
            + "1 NUL byte left out, which bash cannot hold\n"
            + "quorl-history: " + shown
            + "1 empty entry left out, since bash skips empty lines\n",
        0 },
      { "zsh",
        history,
        { "export", "--format", "zsh" },
        "",
        "ls -l\nend\\ \n\\: 1:2;x\ncaf\xc3\xa9 \xff \"q\"\x01\x83\xb0\n",
        "",
        0 },
      { "zsh, what it would misread",
        odd,
        { "export", "--format", "zsh" },
        "",
        "#12 looks like a time stamp\n\nnul\x83 byte\n: 0:0;\\:q\n"
        "cr\r\n- cmd: x\n   when: 3\n",
        "",
        0 },
      { "fish",
        history,
        { "export", "--format", "fish" },
        "",
        "- cmd: ls -l\n- cmd: end\\\\\n- cmd: : 1:2;x\n- cmd: caf\xc3\xa9 "
        "\xff \"q\"\x01\x90\n",
        "",
        0 },
      { "fish, what it would misread or cannot hold",
        odd,
        { "export", "--format", "fish" },
        "",
        "- cmd: #12 looks like a time stamp\n- cmd: nulbyte\n- cmd: "
        "\\\\:q\n- cmd: cr\r\n- cmd:- cmd: x\n",
        "quorl-history: " + shown
            + "1 NUL byte left out, which fish cannot hold\n"
            + "quorl-history: " + shown
            + "1 empty entry left out, since fish lists none of the "
              "commands before one\n"
            + "quorl-history: " + shown
            + "1 entry left out that start with three spaces and "
              "\"when:\", which fish skips\n",
        0 },
      { "json",
        history,
        { "export", "--format", "json" },
        "",
        "{\"command\":\"ls -l\"}\n{\"command\":\"end\\\\\"}\n{\"command\":\": "
        "1:2;x\"}\n{\"command\":\"caf\xc3\xa9 \\udcff "
        "\\\"q\\\"\\u0001\\udc90\"}\n",
        "",
        0 },
      { "a last line without its newline",
        "a\nb",
        { "export" },
        "",
        "a\nb\n",
        "",
        0 },
  });
}

// --file takes a folder, whose plugins/.history is then used, or the history file itself, as
// "saved/old" here. A refused change gives status 1 and says that nothing changed, and the listing
// of names shows that it made no file either.
TEST (QuorlHistoryChange, TheHistoryAndHowItIsReplaced)
{
  // Turns the planted history into a symbolic link to the same bytes. Reading through the link
  // still gives BEFORE, and the listing has to show both names, so a rewrite that replaced either
  // would be seen.
  auto link_history = [] (const scenario &s) {
    rename (s.history_path ().c_str (), (s.plugins_dir () + "/real").c_str ());
    // The target is relative to the link's own folder, so it leads to plugins/real wherever the
    // scenario lies.
    symlink ("real", s.history_path ().c_str ());
  };
  run_changes ({
      { "a history given by its path",
        std::nullopt,
        { "dedupe", "--file", "saved/old" },
        "",
        "saved/old: deleted 1 repeat of 2 entries\n",
        "",
        0,
        std::nullopt,
        [] (const scenario &s) { plant_file (s, "saved/old", "a\na\n"); },
        { { "saved/old", "a\n" } },
        {} },
      { "the old history kept beside the new one",
        "a\nb\n",
        { "delete", "--backup", "1" },
        "",
        shown + "deleted 1 of 2 entries\n" + shown
            + "the old history kept as plugins/.history.bak\n",
        "",
        0,
        "b\n",
        [] (const scenario &s) { chmod (s.history_path ().c_str (), 0640); },
        { { "plugins/.history.bak", "a\nb\n" } },
        { ".history", ".history.bak" } },
      { "a history the plug-in refuses",
        "a\na\n",
        { "dedupe" },
        "",
        "",
        "quorl-history: plugins/.history: refused: anyone may write .history "
        "(mode 0666); nothing changed\n",
        1,
        std::nullopt,
        [] (const scenario &s) { chmod (s.history_path ().c_str (), 0666); } },
      { "no history",
        std::nullopt,
        { "repair" },
        "",
        "",
        "quorl-history: plugins/.history: no history yet: the plug-in makes "
        ".history at the first line typed; nothing changed\n",
        1,
        std::nullopt,
        {},
        {},
        {} },
      { "a link to the history, which a rename would replace",
        "a\na\n",
        { "dedupe" },
        "",
        "",
        "quorl-history: plugins/.history: a symbolic link, which a rewrite "
        "would replace: give --file the file it leads to; nothing changed\n",
        1,
        std::nullopt,
        link_history,
        {},
        { ".history", "real" } },
  });
}

// A shell holding its lock: the change waits the plug-in's two seconds,
// then says so and changes nothing.
TEST (QuorlHistoryChange, ALockNotHadChangesNothing)
{
  scenario s;
  plant_before (s, "a\na\n");
  // The test's own descriptor plays the shell. The flock belongs to this open file and lasts until
  // it is closed, so it must stay open for the whole run of the tool.
  int held = open (s.history_path ().c_str (), O_RDONLY);
  // A shared lock is enough to hold the change off, since the exclusive lock a rewrite needs
  // cannot be had beside it.
  ASSERT_EQ (flock (held, LOCK_SH), 0);
  harness::quorl_result r = run_tool (s, { "dedupe" });
  close (held);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "quorl-history: plugins/.history: another process holds "
                    "its lock; waited 2 seconds; nothing changed\n");
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (read_file (s.history_path ()), "a\na\n");
}

// A process that ran and is gone: its id is nobody's for now.
pid_t
gone_process ()
{
  // The child leaves by _exit, which runs none of the exit handlers and flushes none of the
  // buffers it inherited from the test.
  pid_t child = fork ();
  if (child == 0)
    _exit (0);
  // Until it is waited for, an ended child still holds its process id and would pass for a live
  // process.
  waitpid (child, nullptr, 0);
  return child;
}

// What a run killed halfway leaves goes with the next change; what a live
// run writes, or what is not a file of the user's, stays.
TEST (QuorlHistoryChange, TemporaryFilesOfRunsThatAreGoneAreRemoved)
{
  scenario s;
  plant_before (s, "a\na\n");
  // The start of a temporary file's name; the id of the process that writes it follows.
  std::string beside = s.plugins_dir () + "/.history.rewrite-";
  std::string stale = beside + std::to_string (gone_process ());
  // The test's own id, which is sure to be alive while the tool runs, so this file must be left
  // alone.
  std::string live = beside + std::to_string (getpid ());
  // The id is gone, as with the stale file, but the name is a folder's, so it must stay as well.
  std::string folder = beside + std::to_string (gone_process ());
  write_file (stale, "a\n");
  write_file (live, "a\n");
  ASSERT_EQ (mkdir (folder.c_str (), 0700), 0);
  // What follows the dash is not a process id, so the name is not one that a run would have made.
  write_file (s.plugins_dir () + "/.history.rewrite-x1", "");
  // A dry run may not even tidy up. It has to come before the real run, which removes the stale
  // file.
  harness::quorl_result dry = run_tool (s, { "dedupe", "--dry-run" });
  EXPECT_TRUE (harness::exists (stale)) << "a dry run removed a file";
  harness::quorl_result r = run_tool (s, { "dedupe" });
  EXPECT_EQ (r.out, shown + "deleted 1 repeat of 2 entries\n");
  EXPECT_EQ (r.status, 0);
  // The stale file is missing from this list on purpose, and so is any temporary file of the run
  // itself.
  std::vector<std::string> kept
      = { ".history", folder.substr (folder.rfind ('/') + 1),
          live.substr (live.rfind ('/') + 1), ".history.rewrite-x1" };
  // Process ids are compared as text here, so their order is not known beforehand and the expected
  // names have to be sorted like the listing.
  std::sort (kept.begin (), kept.end ());
  EXPECT_EQ (names_in (s.plugins_dir ()), kept);
}

// A folder that cannot be listed for the files of runs that are gone
// leaves them, and the change goes on, with no descriptor left open.
TEST (QuorlHistoryChange, AFolderNotListedLeavesNoDescriptorOpen)
{
  scenario s;
  plant_before (s, "a\na\n");
  // When fdopendir fails it does not take over the descriptor it was given, so the caller still
  // has to close it. The preloaded library and its variables are set in the child only and do not
  // touch the test process.
  harness::quorl_result r = run_tool (s, { "dedupe" }, [] {
    setenv ("LD_PRELOAD", TOOL_FAULTS, 1);
    setenv ("QUORL_TEST_FAIL_FDOPENDIR", "1", 1);
    setenv ("QUORL_TEST_OPEN_FDS", "1", 1);
  });
  EXPECT_EQ (r.out, shown + "deleted 1 repeat of 2 entries\n");
  // Empty standard error also shows that the failed listing is not reported as a problem of the
  // change.
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.status, 0);
}

// At a terminal, a change that takes more than a second says how far it
// has come on standard error, and clears that line when done; in a pipe,
// as in every case above, it says nothing there.
TEST (QuorlHistoryChange, ProgressAtATerminalOnly)
{
  scenario s;
  plant_before (s, "");
  // A pipe rather than a file, so that the test decides when the input arrives and when it ends.
  int input[2];
  ASSERT_EQ (pipe (input), 0);
  int terminal;
  std::fflush (stdout);
  // Gives the child a pseudo-terminal as standard input, output and error; the first two are then
  // replaced, which leaves only standard error at the terminal.
  pid_t child = forkpty (&terminal, nullptr, nullptr, nullptr);
  if (child == 0)
    {
      int out = open ((s.root + "/stdout").c_str (),
                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2 (out, STDOUT_FILENO);
      dup2 (input[0], STDIN_FILENO);
      // Left open, this copy would make the child a writer of its own input, and the import would
      // never see the end of it.
      close (input[1]);
      if (chdir (s.work ().c_str ()) != 0)
        _exit (120);
      execl (QUORL_HISTORY, QUORL_HISTORY, "import", "plain",
             static_cast<char *> (nullptr));
      _exit (121);
    }
  close (input[0]);
  std::string lines;
  // The lines come to 70 + 720 + 8100 = 8890 bytes, little enough for a Linux pipe to take in one
  // write, so the full length can be expected back.
  for (int i = 0; i < 1000; i++)
    lines += "echo " + std::to_string (i) + "\n";
  ASSERT_EQ (write (input[1], lines.data (), lines.size ()),
             (ssize_t) lines.size ());
  // Longer than the one second after which progress is shown, so the second batch arrives when a
  // report is due. With no pause the import would end first and print nothing.
  usleep (1300 * 1000);
  ASSERT_EQ (write (input[1], lines.data (), lines.size ()),
             (ssize_t) lines.size ());
  // Ends the input. Without it the import would wait for more lines and the loop below would never
  // finish.
  close (input[1]);
  std::string seen;
  char chunk[4096];
  // On Linux, reading the master side fails with EIO once the child has closed the terminal, so an
  // error ends this loop in the ordinary case and is not a failure.
  for (ssize_t got; (got = read (terminal, chunk, sizeof chunk)) > 0;)
    seen.append (chunk, static_cast<size_t> (got));
  close (terminal);
  int status;
  waitpid (child, &status, 0);
  // The report starts with a carriage return and has no newline, so it stays on one line. The
  // second return and the erase sequence then clear it. The count is 2000 because the only report
  // comes after the second batch.
  EXPECT_EQ (seen, "\rquorl-history: import: 2000 lines\r\033[K");
  // The result goes to standard output, here a file, and must hold no trace of the progress line.
  EXPECT_EQ (read_file (s.root + "/stdout"),
             shown + "imported 2000 entries\n");
  // Both batches must be there in order, so the pause between them neither ended the import nor
  // split a line.
  EXPECT_EQ (read_file (s.history_path ()), lines + lines);
}

} // namespace
