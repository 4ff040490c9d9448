// History moved and merged by quorl-history: every format's export read
// back by its import, on the project's fixtures and on generated histories
// of every byte value; merges of copies that diverged, as a table, over
// random histories, and as git's merge driver in a real repository with
// two clones.
#include "tool_harness.h"

#include <random>

using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

// Lines that each format's reader could take for something else, and
// histories of every byte value but the newline, in short lines and in one
// of 100 KiB, with and without a last newline.
std::vector<std::string>
generated_histories ()
{
  std::string tricky = "ends in a backslash\\\n: 1700000000:0;looks extended\n"
                       "- cmd: looks like fish\n  when: 1\n"
                       "{\"command\":\"looks like json\"}\na\\nb\\\\n\n"
                       "\x83\xa3 zsh's escape\n#12 is not a time stamp\n";
  std::string every;
  for (int start = 0; start < 256; start += 7)
    {
      for (int k = 0; k < 40; k++)
        if (char c = (char) ((start + k) % 256); c != '\n')
          every += c;
      every += '\n';
    }
  std::string long_line;
  std::mt19937 random (20);
  while (long_line.size () < (100 << 10))
    if (char c = (char) (random () % 256); c != '\n')
      long_line += c;
  return { tricky, every, every + long_line, every + long_line + "\n" };
}

std::vector<std::string>
round_trip_histories ()
{
  std::vector<std::string> histories = generated_histories ();
  for (const auto &fixture :
       std::filesystem::directory_iterator (HISTORY_FIXTURES))
    histories.push_back (read_file (fixture.path ()));
  return histories;
}

// Exported in each format and imported again into an empty history, a
// history comes back byte for byte, with its last newline when it lacked
// one, as every change writes lines.
TEST (QuorlHistoryFormats, EachExportImportsBackToTheSameBytes)
{
  for (const char *format : { "plain", "bash", "zsh", "fish", "json" })
    for (const std::string &bytes : round_trip_histories ())
      {
        SCOPED_TRACE (std::string (format) + ": " + bytes.substr (0, 40));
        scenario from, to;
        plant_history (from.work (), bytes);
        harness::quorl_result exported
            = run_tool (from, { "export", "--format", format });
        ASSERT_EQ (exported.status, 0);
        ASSERT_EQ (exported.err, "");
        plant_history (to.work (), "");
        harness::quorl_result imported
            = run_tool (to, { "import", format }, {}, exported.out);
        EXPECT_EQ (imported.status, 0);
        EXPECT_EQ (imported.err, "");
        std::string expected
            = bytes.empty () || bytes.back () == '\n' ? bytes : bytes + "\n";
        EXPECT_TRUE (read_file (to.history_path ()) == expected);
        size_t entries
            = (size_t) std::count (expected.begin (), expected.end (), '\n');
        EXPECT_EQ (imported.out,
                   "plugins/.history: imported " + std::to_string (entries)
                       + (entries == 1 ? " entry\n" : " entries\n"));
      }
}

// The one line bash's format cannot hold: # and digits alone are a time
// stamp to its reader.
TEST (QuorlHistoryFormats, BashTakesHashAndDigitsForATimeStamp)
{
  scenario from, to;
  plant_history (from.work (), "#1700000000\nls\n");
  harness::quorl_result exported
      = run_tool (from, { "export", "--format", "bash" });
  plant_history (to.work (), "");
  run_tool (to, { "import", "bash" }, {}, exported.out);
  EXPECT_EQ (read_file (to.history_path ()), "ls\n");
}

// Three files, the sides and the base, in the working folder.
struct merge_case
{
  const char *what;
  std::string ours, theirs, base;
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

void
plant_sides (const scenario &s, const merge_case &c)
{
  for (const auto &[name, bytes] : { std::pair{ "ours", c.ours },
                                     { "theirs", c.theirs },
                                     { "base", c.base } })
    {
      write_file (s.work () + "/" + name, bytes);
      chmod ((s.work () + "/" + name).c_str (), 0600);
    }
}

TEST (QuorlHistoryMerge, TheCommonPartThenOursThenTheirs)
{
  const std::string base = "ls\nmake\n";
  const std::string no_base
      = "quorl-history: merge: without --base, lines that one side took out "
        "may come back from the other\n";
  const std::string conflict
      = "quorl-history: merge: both sides changed entry 2 of the base, "
        "differently; nothing written (--union keeps both sides' lines)\n";
  const std::string secret = "ls\nmysql -psecret\nmake\n";
  const std::vector<merge_case> cases = {
    { "both sides appended",
      base + "a\n",
      base + "b\nc\n",
      base,
      { "merge", "ours", "theirs" },
      base + "a\nb\nc\n",
      no_base,
      0 },
    { "both sides appended, over the base",
      base + "a\n",
      base + "b\nc\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "a\nb\nc\n",
      "",
      0 },
    { "theirs extends ours",
      base,
      base + "b\n",
      base,
      { "merge", "ours", "theirs" },
      base + "b\n",
      no_base,
      0 },
    { "ours extends theirs",
      base + "a\n",
      base,
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "a\n",
      "",
      0 },
    { "identical sides",
      base,
      base,
      "",
      { "merge", "ours", "theirs" },
      base,
      no_base,
      0 },
    { "nothing in common",
      "a\n",
      "b\n",
      "",
      { "merge", "ours", "theirs" },
      "a\nb\n",
      no_base,
      0 },
    { "the same line on both sides, over the base",
      base + "x\nz\n",
      base + "y\nx\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "x\nz\ny\nx\n",
      "",
      0 },
    { "ours' lines end with theirs' already",
      base + "x\ny\n",
      base + "y\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      base + "x\ny\n",
      "",
      0 },
    { "ours merged theirs before, then both appended",
      "ls\nmine\nmake\nmine 2\n",
      "ls\nmake\ntheirs 2\n",
      "ls\nmake\n",
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmine\nmake\nmine 2\ntheirs 2\n",
      "",
      0 },
    { "a last line without its newline",
      base + "a",
      base + "b",
      base,
      { "merge", "ours", "theirs" },
      base + "a\nb\n",
      no_base,
      0 },
    { "ours deleted a line and appended one: what it took out stays out",
      "ls\na\n",
      base + "b\n",
      base,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\na\nb\n",
      "",
      0 },
    { "both deleted the same line, theirs deduplicated too",
      "ls\nls\nmake\nx\n",
      "ls\nmake\n",
      "ls\nls\nsecret\nmake\n",
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmake\nx\n",
      "",
      0 },
    { "redacted on one side, deleted on the other",
      "ls\nmysql -p***\nmake\n",
      "ls\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmake\n",
      "",
      0 },
    { "redacted alike on both sides",
      "ls\nmysql -p***\nmake\na\n",
      "ls\nmysql -p***\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmake\na\n",
      "",
      0 },
    { "redacted differently on the two sides",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--base", "base", "ours", "theirs" },
      "",
      conflict,
      1 },
    { "redacted differently, written to a file",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--base", "base", "-o", "out", "ours", "theirs" },
      "",
      conflict,
      1 },
    { "redacted differently, and merged all the same",
      "ls\nmysql -p***\nmake\n",
      "ls\nmysql -pXXX\nmake\n",
      secret,
      { "merge", "--union", "--base", "base", "ours", "theirs" },
      "ls\nmysql -p***\nmysql -pXXX\nmake\n",
      "",
      0 },
    { "what a side took out stays out, with --union too",
      "ls\nmake\na\n",
      "ls\nb\n",
      "ls\nsecret\nmake\n",
      { "merge", "--union", "--base", "base", "ours", "theirs" },
      "ls\na\nb\n",
      "",
      0 },
    { "into a history, with a dry run first",
      base + "a\n",
      base + "b\n",
      base,
      { "merge", "--dry-run", "-o", "ours", "ours", "theirs" },
      "ours: would merge 4 entries: 2 in common, 1 from ours, 1 from "
      "theirs\n",
      no_base,
      0 },
    { "into a history",
      base + "a\n",
      base + "b\n",
      base,
      { "merge", "-o", "ours", "ours", "theirs" },
      "ours: merged 4 entries: 2 in common, 1 from ours, 1 from theirs\n",
      no_base,
      0 },
    { "--union without a base",
      base,
      base,
      base,
      { "merge", "--union", "ours", "theirs" },
      "",
      "quorl-history: merge: --union goes with --base: without a base every "
      "side extends the lines in common (see quorl-history merge --help)\n",
      2 },
  };
  for (const merge_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_sides (s, c);
      harness::quorl_result r = run_tool (s, c.args);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
      bool into_ours = c.args[c.args.size () - 3] == "ours";
      bool dry = std::find (c.args.begin (), c.args.end (), "--dry-run")
                 != c.args.end ();
      EXPECT_EQ (read_file (s.work () + "/ours"),
                 into_ours && !dry ? base + "a\nb\n" : c.ours);
      EXPECT_FALSE (harness::exists (s.work () + "/out"));
    }
}

// Random histories that diverged from a random base: the merge is the
// base, then ours' lines, then theirs', and merging the result again with
// either side, in either place, gives the result back.
TEST (QuorlHistoryMerge, IsTheSameMergedAgainWithEitherSide)
{
  std::mt19937 random (7);
  auto lines = [&random] (size_t most) {
    std::string bytes;
    for (size_t n = random () % (most + 1); n > 0; n--)
      bytes += "cmd " + std::to_string (random () % 4) + "\n";
    return bytes;
  };
  for (int round = 0; round < 30; round++)
    {
      std::string base = lines (5), ours = base + lines (4),
                  theirs = base + lines (4);
      SCOPED_TRACE (ours + "|" + theirs + "|" + base);
      scenario s;
      plant_sides (s, { "", ours, theirs, base, {}, "", "", 0 });
      std::string merged
          = run_tool (s, { "merge", "--base", "base", "ours", "theirs" }).out;
      std::string ours_added = ours.substr (base.size ()),
                  theirs_added = theirs.substr (base.size ());
      std::string expected
          = ours.starts_with (theirs) || ours_added.ends_with (theirs_added)
                ? ours
            : theirs.starts_with (ours) || theirs_added.ends_with (ours_added)
                ? theirs
                : ours + theirs_added;
      EXPECT_EQ (merged, expected);
      write_file (s.work () + "/merged", merged);
      chmod ((s.work () + "/merged").c_str (), 0600);
      for (const std::vector<std::string> &args :
           std::vector<std::vector<std::string>>{
               { "merge", "merged", "ours" },
               { "merge", "merged", "theirs" },
               { "merge", "ours", "merged" },
               { "merge", "theirs", "merged" },
               { "merge", "--base", "ours", "merged", "ours" },
               { "merge", "--base", "theirs", "merged", "theirs" } })
        EXPECT_EQ (run_tool (s, args).out, merged) << args[1] << args[2];
    }
}

// A side that only took lines out, and one that only appended: the merge
// over the base is the first side's lines, then what the other appended,
// whichever copies of a repeated line were the ones taken out.
TEST (QuorlHistoryMerge, WhatOneSideTookOutStaysOut)
{
  std::mt19937 random (11);
  for (int round = 0; round < 30; round++)
    {
      std::string base, kept, added;
      for (size_t n = random () % 12; n > 0; n--)
        {
          std::string line = "cmd " + std::to_string (random () % 4) + "\n";
          base += line;
          if (random () % 3 != 0)
            kept += line;
        }
      for (size_t n = random () % 4; n > 0; n--)
        added += "new " + std::to_string (random () % 3) + "\n";
      SCOPED_TRACE (base + "|" + kept + "|" + added);
      scenario s;
      plant_sides (s, { "", kept, base + added, base, {}, "", "", 0 });
      EXPECT_EQ (
          run_tool (s, { "merge", "--base", "base", "ours", "theirs" }).out,
          kept + added);
      EXPECT_EQ (
          run_tool (s, { "merge", "--base", "base", "theirs", "ours" }).out,
          kept + added);
    }
}

// Runs git with ARGS in FOLDER, alone: no configuration but the test's.
int
git (const scenario &s, const std::string &folder,
     const std::vector<std::string> &args, std::string *out = nullptr)
{
  std::vector<std::string> all = { "-C", folder };
  all.insert (all.end (), args.begin (), args.end ());
  harness::quorl_result r = harness::run_quorl (
      s, "", all,
      [&s] () {
        setenv ("HOME", s.root.c_str (), 1);
        setenv ("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv ("GIT_AUTHOR_NAME", "t", 1);
        setenv ("GIT_AUTHOR_EMAIL", "t@example.org", 1);
        setenv ("GIT_COMMITTER_NAME", "t", 1);
        setenv ("GIT_COMMITTER_EMAIL", "t@example.org", 1);
      },
      "/usr/bin/git");
  if (out != nullptr)
    *out = r.out + r.err;
  return r.status;
}

void
append (const std::string &path, const std::string &bytes)
{
  write_file (path, read_file (path) + bytes);
}

// A history kept in git on two machines, each appending and pulling the
// other's: merges without a conflict every time, and the two end alike,
// also when one deleted lines that the other kept; only an entry that both
// changed, in two ways, is a conflict, which git reports.
TEST (QuorlHistoryMerge, AsGitsMergeDriverInARepositoryWithTwoClones)
{
  ASSERT_TRUE (harness::exists ("/usr/bin/git")) << "git is needed";
  scenario s;
  std::string hub = s.work () + "/hub.git", one = s.work () + "/one",
              two = s.work () + "/two";
  ASSERT_EQ (git (s, s.work (), { "init", "-q", "--bare", "-b", "main", hub }),
             0);
  ASSERT_EQ (git (s, s.work (), { "clone", "-q", hub, one }), 0);
  plant_history (one, "ls\nmake\n");
  write_file (one + "/.gitattributes",
              "plugins/.history merge=quorl-history\n");
  ASSERT_EQ (git (s, one, { "add", "-A" }), 0);
  ASSERT_EQ (git (s, one, { "commit", "-qm", "base" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  ASSERT_EQ (git (s, s.work (), { "clone", "-q", hub, two }), 0);
  for (const std::string &clone : { one, two })
    ASSERT_EQ (
        git (s, clone,
             { "config", "merge.quorl-history.driver",
               std::string (QUORL_HISTORY) + " merge-driver %O %A %B" }),
        0);
  // Each round, each clone appends, commits, pulls the other's and pushes:
  // from the second round on, a side holds the base's lines in another
  // order than the base, since the clones merged each other's lines after
  // their own.
  std::string history_one = one + "/plugins/.history",
              history_two = two + "/plugins/.history";
  std::string said;
  for (int round = 1; round <= 3; round++)
    for (const auto &[clone, name] :
         { std::pair{ one, "one" }, std::pair{ two, "two" } })
      {
        std::string line = name + std::string (" ") + std::to_string (round);
        SCOPED_TRACE (line);
        append (clone + "/plugins/.history", line + "\n");
        ASSERT_EQ (git (s, clone, { "commit", "-qam", line }), 0);
        ASSERT_EQ (git (s, clone,
                        { "pull", "-q", "--no-rebase", "origin", "main" },
                        &said),
                   0)
            << said;
        ASSERT_EQ (git (s, clone, { "push", "-q", "origin", "HEAD:main" }), 0);
      }
  ASSERT_EQ (git (s, one, { "pull", "-q", "--no-rebase", "origin", "main" }),
             0);
  EXPECT_EQ (read_file (history_two),
             "ls\nmake\ntwo 1\none 1\ntwo 2\none 2\ntwo 3\none 3\n");
  EXPECT_EQ (read_file (history_one), read_file (history_two));

  // What one clone took out stays out when the other appended meanwhile.
  write_file (history_one, "ls\n");
  ASSERT_EQ (git (s, one, { "commit", "-qam", "deleted" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  append (history_two, "two 4\n");
  ASSERT_EQ (git (s, two, { "commit", "-qam", "two 4" }), 0);
  ASSERT_EQ (
      git (s, two, { "pull", "-q", "--no-rebase", "origin", "main" }, &said),
      0)
      << said;
  EXPECT_EQ (read_file (history_two), "ls\ntwo 4\n");
  ASSERT_EQ (git (s, two, { "push", "-q", "origin", "HEAD:main" }), 0);
  ASSERT_EQ (git (s, one, { "pull", "-q", "--no-rebase", "origin", "main" }),
             0);
  EXPECT_EQ (read_file (history_one), "ls\ntwo 4\n");

  // Both redact one entry, each in its own way: a conflict, which git
  // reports.
  write_file (history_one, "ls\ntwo ***\n");
  ASSERT_EQ (git (s, one, { "commit", "-qam", "redacted" }), 0);
  ASSERT_EQ (git (s, one, { "push", "-q", "origin", "HEAD:main" }), 0);
  write_file (history_two, "ls\n*** 4\n");
  ASSERT_EQ (git (s, two, { "commit", "-qam", "redacted too" }), 0);
  EXPECT_NE (
      git (s, two, { "pull", "-q", "--no-rebase", "origin", "main" }, &said),
      0);
  EXPECT_NE (said.find ("CONFLICT"), std::string::npos) << said;
  EXPECT_NE (said.find ("both sides changed entry 2 of the base, differently"),
             std::string::npos)
      << said;
}

} // namespace
