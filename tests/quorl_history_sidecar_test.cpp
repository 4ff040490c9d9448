// The sidecar beside a history, plugins/.history.meta, as quorl-history
// reads it and keeps it true: what check says of it in each case a crash,
// a hand edit or another account can leave, and the exact bytes every
// change leaves in it beside the history's.
#include "context.h"
#include "tool_harness.h"

#include <filesystem>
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

// A history and its sidecar as a crash, a hand edit or another account can
// leave them, and what check must say.
struct check_case
{
  const char *what;
  needs need;
  std::string history;
  std::optional<std::string> sidecar;
  std::string out;
  int status;
  std::function<bool (const scenario &)> plant = {};
};

TEST (QuorlHistorySidecar, CheckSaysHowManyEntriesHaveContext)
{
  const std::vector<check_case> cases = {
    { "aligned", ANYONE, three, three_sidecar,
      used + "3 entries\n" + meta + "context for 3 of 3 entries\n", 0 },
    { "no sidecar", ANYONE, three, std::nullopt, used + "3 entries\n", 0 },
    { "a record lost: the entry written, then a crash before its record",
      ANYONE, three + "make test\n", three_sidecar,
      used + "4 entries\n" + meta + "context for 3 of 4 entries\n", 0 },
    { "an entry edited by hand", ANYONE, "ls\nmike\ngit push\n", three_sidecar,
      used + "3 entries\n" + meta
          + "context for 2 of 3 entries; 1 record does not align with its "
            "entry, which repair drops\n",
      1 },
    { "a record cut short", ANYONE, three,
      three_sidecar.substr (0, three_sidecar.size () - 3),
      used + "3 entries\n" + meta
          + "context for 2 of 3 entries; 1 record does not align with its "
            "entry, which repair drops\n",
      1 },
    { "another format", ANYONE, three, "ls 1\nmake 2\n",
      used + "3 entries\n" + meta
          + "not in a format this version reads: no context is kept in it\n",
      1 },
    { "a second name", ANYONE, three, three_sidecar,
      used + "3 entries\n" + meta
          + "refused: .history.meta has 2 names (hard links); the plug-in "
            "uses a file with one only\n",
      1,
      [] (const scenario &s) {
        return link (sidecar_path (s).c_str (),
                     (s.plugins_dir () + "/copy").c_str ())
               == 0;
      } },
    { "another account's", ROOT, three, three_sidecar,
      used + "3 entries\n" + meta
          + "refused: .history.meta belongs to uid 4242, not to you\n",
      1,
      [] (const scenario &s) {
        return lchown (sidecar_path (s).c_str (), other_id, other_id) == 0;
      } },
    { "a link that another account made", ROOT, three, std::nullopt,
      used + "3 entries\n" + meta
          + "refused: .history.meta is a symbolic link that uid 4242 made\n",
      1,
      [] (const scenario &s) {
        write_file (s.root + "/elsewhere", three_sidecar);
        return symlink ((s.root + "/elsewhere").c_str (),
                        sidecar_path (s).c_str ())
                   == 0
               && lchown (sidecar_path (s).c_str (), other_id, other_id) == 0;
      } },
    { "one the user may not read", NOT_ROOT, three, three_sidecar,
      used + "3 entries\n" + meta
          + ".history.meta cannot be read: Permission denied\n",
      1,
      [] (const scenario &s) {
        return chmod (sidecar_path (s).c_str (), 0) == 0;
      } },
  };
  for (const check_case &c : cases)
    {
      if (skipped (c.need, c.what))
        continue;
      SCOPED_TRACE (c.what);
      scenario s (false);
      plant_history (s.work (), c.history);
      if (c.sidecar)
        plant_sidecar (s, *c.sidecar);
      ASSERT_TRUE (!c.plant || c.plant (s)) << "could not plant";
      harness::quorl_result r = run_tool (s, { "check" });
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, c.status);
    }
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
      { ".history", ".history.bak", ".history.bak.meta", ".history.meta" } },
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
        }
      EXPECT_EQ (names_in (s.plugins_dir ()), c.names);
    }
}

} // namespace
