// The sidecar beside a history, plugins/.history.meta, as the real plug-in
// writes it and quorl-history reads it and keeps it true: each line's
// record, in each case a crash, a hand edit or another account can leave,
// with what check says of it; and the exact bytes every change leaves in it
// beside the history's.
#include "context.h"
#include "sidecar_harness.h"
#include "tool_harness.h"

#include <filesystem>
#include <fstream>
#include <optional>

using harness::names_in;
using harness::plant_history;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

constexpr uid_t other_id = 4242;

// The origins the entries of these tests were typed in.
const history_origin here = { 0xaaULL, "host", 4, "/f", 2 };
const history_origin laptop = { 0xbbULL, "laptop", 6, "/home/me", 8 };

// An entry's context: typed at TIME (0: no context) in the origin ORIGIN.
struct typed
{
  long long time;
  uint32_t origin = 0;
};

// The sidecar that gives the entries of HISTORY the contexts OF, written
// as the library writes one.
std::string
sidecar_of (const std::string &history, const std::vector<typed> &of,
            std::vector<history_origin> origins = { here })
{
  std::vector<history_context> contexts;
  for (const typed &t : of)
    contexts.push_back (
        t.time != 0 ? history_context{ t.time, t.origin }
                    : history_context{ HISTORY_NO_TIME, HISTORY_NO_ORIGIN });
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_TRUE (write_history_context (
      history.data (), history.size (), contexts.data (), contexts.size (),
      origins.data (), origins.size (), &bytes, &length));
  std::string sidecar (bytes != nullptr ? bytes : "", length);
  free (bytes);
  return sidecar;
}

std::string
sidecar_path (const scenario &s)
{
  return s.history_path () + HISTORY_CONTEXT_SUFFIX;
}

void
plant_sidecar (const scenario &s, const std::string &bytes)
{
  write_file (sidecar_path (s), bytes);
  chmod (sidecar_path (s).c_str (), 0600);
}

enum needs
{
  ANYONE,
  ROOT,
  NOT_ROOT
};

bool
skipped (needs need, const char *what)
{
  bool root = geteuid () == 0;
  if ((need == ROOT && root) || (need == NOT_ROOT && !root) || need == ANYONE)
    return false;
  std::printf ("[ SKIPPED  ] %s: %s\n", what,
               need == ROOT ? "another account's objects need root"
                            : "root may read any file");
  return true;
}

const std::string three = "ls\nmake\ngit push\n";
const std::string three_sidecar = sidecar_of (three, { { 1 }, { 2 }, { 3 } });
const std::string used = "plugins/.history: used by the plug-in, ";
const std::string meta = "plugins/.history.meta: ";

// Records LINES with a fresh load of the real plug-in in S's working
// folder, and gives the session id it put in its environment.
std::string
record_lines (const scenario &s, const std::vector<std::string> &lines)
{
  std::string session_path = s.root + "/session";
  harness::run_in_child (s, [&] (harness::plugin &p) {
    p.init ();
    harness::record (p, lines);
    const char *id = getenv (HISTORY_SESSION_VARIABLE);
    write_file (session_path, id != nullptr ? id : "");
  });
  return read_file (session_path);
}

std::string
this_host ()
{
  char host[256] = "";
  gethostname (host, sizeof host - 1);
  return host;
}

// What the plug-in leaves in a case a crash, a hand edit or another account
// makes: BEFORE plants what is there when the plug-in records three lines,
// AFTER changes what it left, and when AGAIN, a shell records one more
// line. The history it must hold then, each entry's context in TYPED
// ('1' of the first shell's session, '2' of the second's, '-' none), and
// what check says.
struct sidecar_case
{
  const char *what;
  needs need;
  std::function<bool (const scenario &)> before;
  std::function<void (const scenario &)> after;
  bool again;
  std::string history, typed, out;
  int status;
};

bool
nothing (const scenario &)
{
  return true;
}

void
untouched (const scenario &)
{
}

bool
plant_refused (const scenario &s, const std::function<bool ()> &refuse)
{
  plant_sidecar (s, "");
  return refuse ();
}

TEST (QuorlHistorySidecar, ThePluginRecordsEachLineAndCheckSaysWhatHolds)
{
  const std::string one_misaligned
      = "; 1 record does not align with its entry, which repair drops\n";
  const std::vector<sidecar_case> cases = {
    { "aligned", ANYONE, nothing, untouched, false, three, "111",
      meta + "context for 3 of 3 entries\n", 0 },
    { "no sidecar", ANYONE, nothing,
      [] (const scenario &s) { unlink (sidecar_path (s).c_str ()); }, false,
      three, "---", "", 0 },
    { "no sidecar, then a line typed, which starts one", ANYONE, nothing,
      [] (const scenario &s) { unlink (sidecar_path (s).c_str ()); }, true,
      three + "pwd\n", "---2", meta + "context for 1 of 4 entries\n", 0 },
    { "a record lost: the line written, the shell killed before its record",
      ANYONE, nothing,
      [] (const scenario &s) {
        std::ofstream (s.history_path (), std::ios::app) << "make test\n";
      },
      true, three + "make test\npwd\n", "111-2",
      meta + "context for 4 of 5 entries\n", 0 },
    { "an entry edited by hand", ANYONE, nothing,
      [] (const scenario &s) {
        write_file (s.history_path (), "ls\nmike\ngit push\n");
      },
      false, "ls\nmike\ngit push\n", "1-1",
      meta + "context for 2 of 3 entries" + one_misaligned, 1 },
    { "a record cut short by a crash, then a line typed on a line of its own",
      ANYONE, nothing,
      [] (const scenario &s) {
        std::string bytes = read_file (sidecar_path (s));
        write_file (sidecar_path (s), bytes.substr (0, bytes.size () - 3));
      },
      true, three + "pwd\n", "11-2",
      meta + "context for 3 of 4 entries" + one_misaligned, 1 },
    { "another format, left as it is", ANYONE,
      [] (const scenario &s) {
        plant_sidecar (s, "ls 1\n");
        return true;
      },
      untouched, false, three, "---",
      meta + "not in a format this version reads: no context is kept in it\n",
      1 },
    { "a second name: refused", ANYONE,
      [] (const scenario &s) {
        return plant_refused (s, [&] {
          return link (sidecar_path (s).c_str (),
                       (s.plugins_dir () + "/copy").c_str ())
                 == 0;
        });
      },
      untouched, false, three, "---",
      meta
          + "refused: .history.meta has 2 names (hard links); the plug-in "
            "uses a file with one only\n",
      1 },
    { "another account's: refused", ROOT,
      [] (const scenario &s) {
        return plant_refused (s, [&] {
          return lchown (sidecar_path (s).c_str (), other_id, other_id) == 0;
        });
      },
      untouched, false, three, "---",
      meta + "refused: .history.meta belongs to uid 4242, not to you\n", 1 },
    { "a link that another account made: refused", ROOT,
      [] (const scenario &s) {
        write_file (s.root + "/elsewhere", "");
        return symlink ((s.root + "/elsewhere").c_str (),
                        sidecar_path (s).c_str ())
                   == 0
               && lchown (sidecar_path (s).c_str (), other_id, other_id) == 0;
      },
      untouched, false, three, "---",
      meta + "refused: .history.meta is a symbolic link that uid 4242 made\n",
      1 },
    { "one the user may not read or write", NOT_ROOT,
      [] (const scenario &s) {
        return plant_refused (
            s, [&] { return chmod (sidecar_path (s).c_str (), 0) == 0; });
      },
      untouched, false, three, "---",
      meta + ".history.meta cannot be read: Permission denied\n", 1 },
  };
  const std::string host = this_host ();
  for (const sidecar_case &c : cases)
    {
      if (skipped (c.need, c.what))
        continue;
      SCOPED_TRACE (c.what);
      scenario s;
      ASSERT_TRUE (c.before (s)) << "could not plant";
      bool planted = harness::exists (sidecar_path (s));
      std::string planted_bytes = read_file (sidecar_path (s));
      std::string first = record_lines (s, { "ls\n", "make\n", "git push\n" });
      if (planted)
        {
          EXPECT_EQ (read_file (sidecar_path (s)), planted_bytes)
              << "the plug-in wrote into a sidecar it must leave alone";
        }
      c.after (s);
      std::string second = c.again ? record_lines (s, { "pwd\n" }) : "";
      ASSERT_EQ (read_file (s.history_path ()), c.history);
      ASSERT_EQ (first.size (), 16u);
      EXPECT_NE (first, second);
      harness::sidecar_read read
          = harness::contexts_of (c.history, read_file (sidecar_path (s)));
      ASSERT_EQ (read.of.size (), c.typed.size ());
      for (size_t i = 0; i < c.typed.size (); i++)
        {
          SCOPED_TRACE ("entry " + std::to_string (i + 1));
          const harness::entry_context &e = read.of[i];
          ASSERT_EQ (e.typed, c.typed[i] != '-');
          if (!e.typed)
            continue;
          EXPECT_EQ (
              e.session,
              std::stoull (c.typed[i] == '1' ? first : second, nullptr, 16));
          EXPECT_EQ (e.host, host);
          EXPECT_EQ (e.folder, s.work ());
        }
      harness::quorl_result r = run_tool (s, { "check" });
      size_t entries = c.typed.size ();
      EXPECT_EQ (r.out,
                 used + std::to_string (entries) + " entries\n" + c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, c.status);
    }
}

// quorl itself: the session's id in the environment of what it runs, and
// each line's folder as the shell stood in it when the line was typed, in
// two folders that share one history through links of their plugins; a
// folder costs a line of the sidecar where it changes, not a word in each
// record.
TEST (QuorlHistorySidecar, QuorlRecordsEachLinesFolderAndGivesItsSession)
{
  scenario s (false);
  std::string shared = s.root + "/shared", a = s.work () + "/a",
              b = s.work () + "/b";
  for (const std::string &folder : { shared, a, b })
    ASSERT_EQ (mkdir (folder.c_str (), 0700), 0);
  ASSERT_EQ (symlink (shared.c_str (), (a + "/plugins").c_str ()), 0);
  ASSERT_EQ (symlink (shared.c_str (), (b + "/plugins").c_str ()), 0);
  harness::quorl_result r = harness::run_quorl (
      s, "cd a\nls\ncd ../b\nprintenv " HISTORY_SESSION_VARIABLE
         "\ncd ../a\necho done\n");
  ASSERT_EQ (r.status, 0) << r.err;
  std::string printed;
  for (const std::string &line : harness::split_lines (r.out))
    if (line.size () == 16
        && line.find_first_not_of ("0123456789abcdef") == std::string::npos)
      printed = line;
  ASSERT_EQ (printed.size (), 16u) << r.out;
  const std::string history = "ls\ncd ../b\nprintenv " HISTORY_SESSION_VARIABLE
                              "\ncd ../a\necho done\n";
  ASSERT_EQ (read_file (shared + "/.history"), history);
  std::string sidecar = read_file (shared + "/.history.meta");
  harness::sidecar_read read = harness::contexts_of (history, sidecar);
  EXPECT_EQ (read.misaligned, 0u);
  const std::vector<std::string> folders = { a, a, b, b, a };
  ASSERT_EQ (read.of.size (), folders.size ());
  for (size_t i = 0; i < folders.size (); i++)
    {
      SCOPED_TRACE ("entry " + std::to_string (i + 1));
      EXPECT_TRUE (read.of[i].typed);
      EXPECT_EQ (read.of[i].folder, folders[i]);
      EXPECT_EQ (read.of[i].session, std::stoull (printed, nullptr, 16));
    }
  size_t origins = 0;
  for (const std::string &line : harness::split_lines (sidecar))
    origins += line.compare (0, 2, "C ") == 0;
  EXPECT_EQ (origins, 3u);
}

// A change of a history that has a sidecar, and the history, the sidecar
// and the names it must leave.
struct change_case
{
  const char *what;
  std::string history;
  std::optional<std::string> sidecar;
  std::vector<std::string> args;
  std::string input, out;
  std::string history_after;
  std::optional<std::string> sidecar_after;
  std::vector<std::string> names = { ".history", ".history.meta" };
  std::function<void (const scenario &)> plant = {};
};

TEST (QuorlHistorySidecar, EveryChangeKeepsEachEntrysContext)
{
  const std::string four = "ls\nmake\ngit push\nmake\n";
  const std::string four_sidecar
      = sidecar_of (four, { { 1 }, { 2 }, { 3 }, { 4 } });
  const std::string shown = "plugins/.history: ";
  const std::string broken = std::string ("ls\nma\0ke\ngit push", 17);
  const std::string other_format = "ls 1\n";
  const std::vector<change_case> cases = {
    { "delete: a deleted entry's record goes",
      four,
      four_sidecar,
      { "delete", "2" },
      "",
      shown + "deleted 1 of 4 entries\n",
      "ls\ngit push\nmake\n",
      sidecar_of ("ls\ngit push\nmake\n", { { 1 }, { 3 }, { 4 } }) },
    { "redact: a redacted entry keeps its context",
      four,
      four_sidecar,
      { "redact", "push" },
      "",
      shown + "redacted 1 of 4 entries\n",
      "ls\nmake\ngit ***\nmake\n",
      sidecar_of ("ls\nmake\ngit ***\nmake\n",
                  { { 1 }, { 2 }, { 3 }, { 4 } }) },
    { "dedupe, keeping the last",
      four,
      four_sidecar,
      { "dedupe", "--keep", "last" },
      "",
      shown + "deleted 1 repeat of 4 entries\n",
      "ls\ngit push\nmake\n",
      sidecar_of ("ls\ngit push\nmake\n", { { 1 }, { 3 }, { 4 } }) },
    { "repair: the history mended, its entries' contexts kept, a record "
      "that does not align dropped",
      broken,
      sidecar_of (broken, { { 1 }, { 2 }, { 3 } }) + "E 0 2 00000000 9 21\n",
      { "repair" },
      "",
      shown
          + "dropped 1 NUL byte from 1 entry and added the last newline; "
            "dropped 1 context record that does not align\n",
      three,
      three_sidecar },
    { "repair of the sidecar alone",
      three,
      three_sidecar + "E 0 2 00000000 9 21\n",
      { "repair" },
      "",
      shown + "dropped 1 context record that does not align\n",
      three,
      three_sidecar },
    { "import: the entries imported have no context",
      three,
      three_sidecar,
      { "import", "plain" },
      "make test\n",
      shown + "imported 1 entry\n",
      three + "make test\n",
      sidecar_of (three + "make test\n", { { 1 }, { 2 }, { 3 }, { 0 } }) },
    { "merge: each entry keeps the context of its side",
      three,
      three_sidecar,
      { "merge", "--base", "plugins/.history", "-o", "plugins/.history",
        "plugins/.history", "laptop.history" },
      "",
      shown + "merged 4 entries: 3 in common, 0 from ours, 1 from theirs\n",
      three + "git pull\n",
      sidecar_of (three + "git pull\n", { { 1 }, { 2 }, { 3 }, { 9, 1 } },
                  { here, laptop }),
      { ".history", ".history.meta" },
      [] (const scenario &s) {
        std::string theirs = three + "git pull\n";
        write_file (s.work () + "/laptop.history", theirs);
        write_file (s.work () + "/laptop.history.meta",
                    sidecar_of (theirs, { { 1 }, { 2 }, { 3 }, { 9, 1 } },
                                { here, laptop }));
        chmod ((s.work () + "/laptop.history").c_str (), 0600);
        chmod ((s.work () + "/laptop.history.meta").c_str (), 0600);
      } },
    { "backup: the old sidecar kept beside the old history",
      four,
      four_sidecar,
      { "delete", "--last", "--backup" },
      "",
      shown + "deleted 1 of 4 entries\n" + shown
          + "the old history kept as plugins/.history.bak\n",
      "ls\nmake\ngit push\n",
      sidecar_of (three, { { 1 }, { 2 }, { 3 } }),
      { ".history", ".history.bak", ".history.bak.meta", ".history.meta" },
      [] (const scenario &s) { chmod (s.history_path ().c_str (), 0644); } },
    { "a dry run changes neither",
      four,
      four_sidecar,
      { "delete", "--last", "--dry-run" },
      "",
      "-4]\tmake\n" + shown + "would delete 1 of 4 entries\n",
      four,
      four_sidecar },
    { "no sidecar before, none after",
      four,
      std::nullopt,
      { "delete", "2" },
      "",
      shown + "deleted 1 of 4 entries\n",
      "ls\ngit push\nmake\n",
      std::nullopt,
      { ".history" } },
    { "a sidecar of another format is left as it is",
      four,
      other_format,
      { "delete", "2" },
      "",
      shown + "deleted 1 of 4 entries\n",
      "ls\ngit push\nmake\n",
      other_format },
  };
  for (const change_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_history (s.work (), c.history);
      if (c.sidecar)
        plant_sidecar (s, *c.sidecar);
      if (c.plant)
        c.plant (s);
      harness::quorl_result r = run_tool (s, c.args, {}, c.input);
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
      EXPECT_EQ (read_file (s.history_path ()), c.history_after);
      if (c.sidecar_after)
        {
          EXPECT_EQ (read_file (sidecar_path (s)), *c.sidecar_after);
        }
      if (harness::exists (s.history_path () + ".bak.meta"))
        {
          EXPECT_EQ (read_file (s.history_path () + ".bak.meta"), *c.sidecar);
          for (const char *kept : { ".bak", ".bak.meta" })
            {
              struct stat st = {};
              EXPECT_EQ (stat ((s.history_path () + kept).c_str (), &st), 0);
              EXPECT_EQ (st.st_mode & 07777, 0600u) << kept;
            }
        }
      EXPECT_EQ (names_in (s.plugins_dir ()), c.names);
    }
}

// A history's rename that fails after its sidecar's succeeded leaves both
// as they were, and so does a backup's: the old sidecar is put back, and a
// new one where there was none is taken away; where the file system could
// not keep the old one aside, the message says that the sidecar changed.
TEST (QuorlHistorySidecar, AFailedRenamePutsTheOldSidecarBack)
{
  const std::string four = "ls\nmake\ngit push\nmake\n";
  const std::string four_sidecar
      = sidecar_of (four, { { 1 }, { 2 }, { 3 }, { 4 } });
  const std::string older = sidecar_of ("ls\n", { { 7 } });
  struct
  {
    const char *what;
    std::optional<std::string> sidecar;
    std::vector<std::string> args;
    std::string failing, err;
    std::vector<std::string> names;
    bool no_exchange = false;
  } cases[] = {
    { "the history's",
      four_sidecar,
      { "delete", "2" },
      ".history",
      "cannot write the new history",
      { ".history", ".history.meta" } },
    { "the backup's, over an older backup",
      four_sidecar,
      { "delete", "--backup", "2" },
      ".history.bak",
      "cannot keep the old history",
      { ".history", ".history.bak", ".history.bak.meta", ".history.meta" } },
    { "the history's, on a file system that cannot exchange two names",
      four_sidecar,
      { "delete", "2" },
      ".history",
      "cannot write the new history",
      { ".history", ".history.meta" },
      true },
    { "the history's, whose sidecar is new",
      std::nullopt,
      { "import", "json" },
      ".history",
      "cannot write the new history",
      { ".history" } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_history (s.work (), four);
      if (c.sidecar)
        plant_sidecar (s, *c.sidecar);
      if (c.names.size () == 4)
        {
          write_file (s.history_path () + ".bak", "ls\n");
          write_file (s.history_path () + ".bak.meta", older);
        }
      harness::quorl_result r = run_tool (
          s, c.args,
          [&] {
            setenv ("LD_PRELOAD", TOOL_FAULTS, 1);
            setenv ("QUORL_TEST_FAIL_RENAME", c.failing.c_str (), 1);
            if (c.no_exchange)
              setenv ("QUORL_TEST_NO_EXCHANGE", "1", 1);
          },
          "{\"command\":\"x\",\"time\":5}\n");
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err, "quorl-history: plugins/.history: " + c.err
                            + ": Input/output error; nothing changed"
                            + (c.no_exchange ? " but its sidecar, which "
                                               "could not be put back\n"
                                             : "\n"));
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (read_file (s.history_path ()), four);
      if (c.no_exchange)
        {
          EXPECT_EQ (
              read_file (sidecar_path (s)),
              sidecar_of ("ls\ngit push\nmake\n", { { 1 }, { 3 }, { 4 } }));
        }
      else if (c.sidecar)
        {
          EXPECT_EQ (read_file (sidecar_path (s)), *c.sidecar);
        }
      if (c.names.size () == 4)
        {
          EXPECT_EQ (read_file (s.history_path () + ".bak"), "ls\n");
          EXPECT_EQ (read_file (s.history_path () + ".bak.meta"), older);
        }
      EXPECT_EQ (names_in (s.plugins_dir ()), c.names);
    }
}

// A sidecar cut short under the mapping that search's filter reads is said
// to be, and what its look-up took is given back: the leak checker, where
// the compiler has one, is preloaded too and would fail the run.
TEST (QuorlHistorySidecar, ASidecarCutShortUnderItsMappingLeaksNothing)
{
  const std::string four = "ls\nmake\ngit push\nmake\n";
  scenario s;
  plant_history (s.work (), four);
  plant_sidecar (s, sidecar_of (four, { { 1 }, { 2 }, { 3 }, { 4 } }));
  std::string preload = std::string (LEAK_CHECKER).empty ()
                            ? TOOL_FAULTS
                            : std::string (LEAK_CHECKER) + ":" + TOOL_FAULTS;
  harness::quorl_result r
      = run_tool (s, { "search", "--since", "1970-01-02", "make" }, [&] {
          setenv ("LD_PRELOAD", preload.c_str (), 1);
          setenv ("QUORL_TEST_CUT_MAPPED", "1", 1);
        });
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "quorl-history: plugins/.history.meta: cut short while "
                    "it was read\n");
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (read_file (sidecar_path (s)), "");
}

} // namespace
