// What quorl-history does with the sidecar's context of each entry: list
// -t's times, search's filters by when, where and in which session an entry
// was typed, merges that interleave two sides by time, and stats' chart of
// the last days, each against the exact bytes it must print, on histories
// whose sidecars the library's own writer planted.
#include "timed_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

using harness::local_day_at;
using harness::local_time;
using harness::local_words;
using harness::plant_timed;
using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::timed_entry;

namespace
{

constexpr int64_t minute = 60 * 1000;

// Five and a half hours east of UTC, with no summer time: local time that
// is not UTC, the same on every machine, for the tool and for the test.
struct local_zone
{
  local_zone ()
  {
    setenv ("TZ", "XST-5:30", 1);
    tzset ();
  }
};

int64_t
now_ms ()
{
  return (int64_t) time (nullptr) * 1000;
}

// The history's own folder, as the plug-in records it: without links.
std::string
real_folder (const scenario &s, const std::string &below = "")
{
  std::string folder = s.work () + below;
  char *real = realpath (folder.c_str (), nullptr);
  std::string path = real != nullptr ? real : folder;
  free (real);
  return path;
}

TEST (QuorlHistoryTimes, ListShowsEachEntrysTimeBeforeItsText)
{
  local_zone zone;
  const history_origin here = { 0xaaULL, "host", 4, "/f", 2 };
  const std::vector<timed_entry> entries
      = { { "ls", local_time (2025, 1, 31, 9, 30) + 15 * 1000 + 123, 0 },
          { "no record" },
          { "make", local_time (2025, 2, 1, 0, 5), HISTORY_NO_ORIGIN } };
  const std::string blank (19, ' ');
  struct list_case
  {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    bool with_sidecar = true;
  };
  const std::vector<list_case> cases = {
    { "the default format, local time, blank where there is no record",
      { "list", "-t" },
      "1]\t2025-01-31 09:30:15\tls \n2]\t" + blank
          + "\tno record \n3]\t2025-02-01 00:05:00\tmake \n" },
    { "the last entries",
      { "list", "--time", "-n", "2" },
      "2]\t" + blank + "\tno record \n3]\t2025-02-01 00:05:00\tmake \n" },
    { "seconds since 1970: the zone does not count",
      { "list", "--time-format", "%s" },
      "1]\t1738296015\tls \n2]\t          \tno record \n3]\t1738348500\tmake "
      "\n" },
    { "a format of words, with -t given after it",
      { "list", "--time-format", "%a %d %b %H:%M", "-t" },
      "1]\tFri 31 Jan 09:30\tls \n2]\t" + std::string (16, ' ')
          + "\tno record \n3]\tSat 01 Feb 00:05\tmake \n" },
    { "without -t, byte for byte the builtin's listing",
      { "list" },
      "1]\tls \n2]\tno record \n3]\tmake \n" },
    { "no sidecar: every time blank",
      { "list", "-t" },
      "1]\t" + blank + "\tls \n2]\t" + blank + "\tno record \n3]\t" + blank
          + "\tmake \n",
      false },
  };
  for (const list_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_timed (s.work (), entries, { here });
      if (!c.with_sidecar)
        std::filesystem::remove (s.history_path () + ".meta");
      harness::quorl_result r
          = run_tool (s, c.args, [] () { setenv ("LC_ALL", "C", 1); });
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
    }
  // An entry edited by hand loses its time, and its neighbours keep theirs.
  scenario s;
  plant_timed (s.work (), entries, { here });
  harness::write_file (s.history_path (), "ls\nno record\nmike\n");
  EXPECT_EQ (run_tool (s, { "list", "--time-format", "%s" }).out,
             "1]\t1738296015\tls \n2]\t          \tno record \n3]\t          "
             "\tmike \n");
}

// A search with its filters, and the entries it must print, newest first.
struct filter_case
{
  const char *what;
  std::vector<std::string> args;
  std::string out;
  int status = 0;
  std::string err = "";
  std::function<void ()> in_child = {};
};

void
run_filters (const scenario &s, const std::vector<filter_case> &cases)
{
  for (const filter_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      std::vector<std::string> args = { "search" };
      args.insert (args.end (), c.args.begin (), c.args.end ());
      harness::quorl_result r = run_tool (s, args, [&c] () {
        unsetenv (HISTORY_SESSION_VARIABLE);
        if (c.in_child)
          c.in_child ();
      });
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, c.err);
      EXPECT_EQ (r.status, c.status);
    }
}

// Each filter and each form of WHEN on a history whose entries were typed
// on dates and days named in local time, on two hosts, in three sessions,
// in the working folder, below it and beside it.
TEST (QuorlHistoryTimes, SearchFiltersByWhenWhereAndSession)
{
  local_zone zone;
  scenario s;
  std::filesystem::create_directory (s.work () + "/sub");
  std::string work = real_folder (s), sub = real_folder (s, "/sub");
  std::string beside = work + "-other";
  const std::vector<history_origin> origins = {
    { 0xaaULL, "laptop", 6, "/home/me", 8 },
    { 0xbbULL, "server", 6, "/srv", 4 },
    { 0xccULL, "laptop", 6, work.c_str (), work.size () },
    { 0xccULL, "laptop", 6, sub.c_str (), sub.size () },
    { 0xccULL, "laptop", 6, beside.c_str (), beside.size () },
  };
  time_t now = time (nullptr);
  std::string today = local_words ((int64_t) now * 1000, "%F");
  plant_timed (s.work (),
               { { "jan ls", local_time (2025, 1, 10, 8, 0), 0 },
                 { "jan make", local_time (2025, 1, 10, 20, 0), 1 },
                 { "untimed" },
                 { "three days ago", local_day_at (now, -3, 12), 0 },
                 { "yesterday", local_day_at (now, -1, 12), 1 },
                 { "today here", local_day_at (now, 0, 12), 2 },
                 { "today below", local_day_at (now, 0, 12), 3 },
                 { "today beside", local_day_at (now, 0, 12), 4 },
                 { "time only", local_day_at (now, 0, 12) } },
               origins);
  const std::string when_usage = "(see quorl-history search --help)\n";
  run_filters (
      s,
      {
          { "a date is its midnight, --until not included",
            { "--since", "2025-01-10", "--until", "2025-01-10T20:00", "" },
            "1]\tjan ls\n" },
          { "a date and time with seconds, after a space",
            { "--since", "2025-01-10 19:59:59", "--until", "2025-01-11", "" },
            "2]\tjan make\n" },
          { "in UTC: 20:00 here is 14:30 there",
            { "--since", "2025-01-10T14:30Z", "--until", "2025-01-10T15:00Z",
              "" },
            "2]\tjan make\n" },
          { "at an offset",
            { "--until", "2025-01-10T04:00+01:00", "" },
            "1]\tjan ls\n" },
          { "yesterday and today, their midnights",
            { "--since", "yesterday", "--until", "today", "" },
            "5]\tyesterday\n" },
          { "today",
            { "--since", "today", "today" },
            "8]\ttoday beside\n7]\ttoday below\n6]\ttoday here\n" },
          { "a host",
            { "--host", "server", "" },
            "5]\tyesterday\n2]\tjan make\n" },
          { "a host, since a day",
            { "--host", "laptop", "--since", "2025-01-11", "" },
            "8]\ttoday beside\n7]\ttoday below\n6]\ttoday here\n4]\tthree "
            "days ago\n" },
          { "a session, its leading zeros left out",
            { "--session", "BB", "" },
            "5]\tyesterday\n2]\tjan make\n" },
          { "this shell's session",
            { "--this-session", "--since", "today", "" },
            "8]\ttoday beside\n7]\ttoday below\n6]\ttoday here\n",
            0,
            "",
            [] () {
              setenv (HISTORY_SESSION_VARIABLE, "00000000000000cc", 1);
            } },
          { "here: the working folder and below it, not a folder beside it",
            { "--here", "today" },
            "7]\ttoday below\n6]\ttoday here\n" },
          { "here, from the folder below",
            { "--here", "", ".." },
            "7]\ttoday below\n",
            0,
            "",
            [] () {
              if (chdir ("sub") != 0)
                _exit (125);
            } },
          { "nothing passes: status 1", { "--host", "nowhere", "" }, "", 1 },
          { "not a time",
            { "--since", "last week", "" },
            "",
            2,
            "quorl-history: search: --since: 'last week' is no time: give a "
            "date (2025-01-31), a date and time (2025-01-31T09:30), today, "
            "yesterday, or a time ago (30m, 2h, 3d) "
                + when_usage },
          { "no such day",
            { "--until", "2025-02-30", "" },
            "",
            2,
            "quorl-history: search: --until: '2025-02-30' is no time: give a "
            "date (2025-01-31), a date and time (2025-01-31T09:30), today, "
            "yesterday, or a time ago (30m, 2h, 3d) "
                + when_usage },
          { "no session in this shell",
            { "--this-session", "" },
            "",
            2,
            "quorl-history: search: --this-session: QUORL_HISTORY_SESSION is "
            "not set: this shell records no session "
                + when_usage },
          { "not a session",
            { "--session", "laptop", "" },
            "",
            2,
            "quorl-history: search: --session: 'laptop' is no session: 16 "
            "hex digits were expected "
                + when_usage },
      });
  if (local_words ((int64_t) time (nullptr) * 1000, "%F") != today)
    GTEST_SKIP () << "the day changed while the test ran";
}

// A time ago, from the test's now: each entry at least ten minutes from
// the edge that its filter draws.
TEST (QuorlHistoryTimes, SearchTakesATimeAgo)
{
  scenario s;
  int64_t now = now_ms ();
  plant_timed (s.work (), { { "50 hours ago", now - 50 * 60 * minute },
                            { "5 hours ago", now - 5 * 60 * minute },
                            { "90 minutes ago", now - 90 * minute },
                            { "untimed" },
                            { "10 minutes ago", now - 10 * minute } });
  run_filters (
      s, {
             { "minutes", { "--since", "30m", "" }, "5]\t10 minutes ago\n" },
             { "hours",
               { "--since", "2h", "" },
               "5]\t10 minutes ago\n3]\t90 minutes ago\n" },
             { "days",
               { "--since", "2d", "" },
               "5]\t10 minutes ago\n3]\t90 minutes ago\n2]\t5 hours "
               "ago\n" },
             { "until a time ago",
               { "--until", "1h", "ago" },
               "3]\t90 minutes ago\n2]\t5 hours ago\n1]\t50 hours "
               "ago\n" },
         });
}

// A line typed with a newline inside is one record for two entries, which
// the search's look-up leaves to the whole alignment: both pass.
TEST (QuorlHistoryTimes, SearchFindsEntriesThatOneRecordCovers)
{
  scenario s;
  int64_t now = now_ms ();
  plant_timed (s.work (), { { "ls", now - 300 * minute },
                            { "echo one" },
                            { "echo two" },
                            { "make", now - 10 * minute } });
  const std::string history = "ls\necho one\necho two\nmake\n";
  history_record covering
      = { 3, 17, history_context_hash (history.data () + 3, 17),
          now - 20 * minute, HISTORY_NO_LABEL };
  char line[HISTORY_RECORD_LINE_MAX];
  size_t length = format_context_record (line, sizeof line, &covering);
  std::string meta = read_file (s.history_path () + ".meta");
  size_t make = meta.rfind ("E 21 ");
  harness::write_file (s.history_path () + ".meta",
                       meta.substr (0, make) + std::string (line, length)
                           + meta.substr (make));
  run_filters (s, { { "since an hour",
                      { "--since", "1h", "" },
                      "4]\tmake\n3]\techo two\n2]\techo one\n" } });
}

// Every history under a root, each with its own sidecar: the filter reads
// each one's.
TEST (QuorlHistoryTimes, SearchAllFiltersEachHistoryByItsSidecar)
{
  scenario s;
  const history_origin laptop = { 0xaaULL, "laptop", 6, "/p", 2 };
  const history_origin server = { 0xbbULL, "server", 6, "/p", 2 };
  std::string a = s.work () + "/a", b = s.work () + "/b";
  std::filesystem::create_directories (a);
  std::filesystem::create_directories (b);
  plant_timed (a, { { "make", 1000, 0 }, { "make all" } }, { laptop });
  plant_timed (b, { { "make", 2000, 0 }, { "make test", 3000, 1 } },
               { laptop, server });
  harness::quorl_result r
      = run_tool (s, { "search", "--all", "--root", s.work (), "--host",
                       "laptop", "make" });
  std::string lines = r.out;
  EXPECT_NE (lines.find (a + "\t1]\tmake\n"), std::string::npos) << lines;
  EXPECT_NE (lines.find (b + "\t1]\tmake\n"), std::string::npos) << lines;
  EXPECT_EQ (std::count (lines.begin (), lines.end (), '\n'), 2) << lines;
  EXPECT_EQ (r.status, 0);
}

// A folder 24 levels of 200 bytes below ROOT, a path longer than any that
// a call may be given, with a history of ENTRIES and its sidecar, made
// level by level.
std::string
plant_deep (const std::string &root, const std::vector<timed_entry> &entries)
{
  std::string path = root;
  int at = open (root.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 24 && at >= 0; level++)
    {
      std::string name (200, (char) ('a' + level % 26));
      mkdirat (at, name.c_str (), 0700);
      int below = openat (at, name.c_str (), O_RDONLY | O_DIRECTORY);
      close (at);
      at = below;
      path += "/" + name;
    }
  EXPECT_GE (at, 0);
  EXPECT_GT (path.size (), (size_t) PATH_MAX);
  mkdirat (at, "plugins", 0700);
  for (const auto &[name, bytes] :
       { std::pair{ "plugins/.history", harness::history_of (entries) },
         std::pair{ "plugins/.history" HISTORY_CONTEXT_SUFFIX,
                    harness::sidecar_of (entries, {}) } })
    {
      int fd = openat (at, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      EXPECT_EQ (write (fd, bytes.data (), bytes.size ()),
                 (ssize_t) bytes.size ());
      close (fd);
    }
  close (at);
  return path;
}

// A history deeper than any path a call may be given is found by the walk,
// which goes a folder at a time, and its sidecar is read from where the
// walk found it, as search's filter and stats' chart need it.
TEST (QuorlHistoryTimes, TheSidecarIsReadWhereTheWalkFoundItsHistory)
{
  local_zone zone;
  scenario s;
  int64_t today = local_day_at (time (nullptr), 0, 12);
  std::string deep = plant_deep (s.work (), { { "make", today }, { "ls" } });
  harness::quorl_result found = run_tool (
      s, { "search", "--all", "--root", s.work (), "--since", "1d", "" });
  EXPECT_EQ (found.out, deep + "\t1]\tmake\n");
  EXPECT_EQ (found.err, "");
  EXPECT_EQ (found.status, 0);
  harness::quorl_result counted
      = run_tool (s, { "stats", "--all", "--root", s.work () },
                  [] () { setenv ("LC_ALL", "C", 1); });
  EXPECT_NE (counted.out.find (local_words (today, "%a %F") + " 1 "),
             std::string::npos)
      << counted.out;
  EXPECT_EQ (counted.err, "");
  EXPECT_EQ (counted.status, 0);
}

// The real plug-in's records, typed in two sessions of quorl: a search
// typed in the second finds that session's lines alone, and the typed
// lines list with the times they were typed.
TEST (QuorlHistoryTimes, TheShellsOwnRecordsAndSession)
{
  scenario s;
  time_t before = time (nullptr);
  harness::quorl_result first = harness::run_quorl (s, "echo one\n");
  ASSERT_EQ (first.status, 0) << first.err;
  std::string search = std::string (QUORL_HISTORY)
                       + " search --this-session --since 10m echo";
  harness::quorl_result second
      = harness::run_quorl (s, "echo two\n" + search + "\n");
  ASSERT_EQ (second.status, 0) << second.err;
  EXPECT_EQ (second.out, "Plugin 'history' initialized...\nLoaded 1 history "
                         "entries\ntwo\n3]\t"
                             + search + "\n2]\techo two\n");
  harness::quorl_result listed
      = run_tool (s, { "list", "--time-format", "%s" });
  time_t after = time (nullptr);
  std::vector<std::string> lines;
  for (size_t at = 0, end;
       (end = listed.out.find ('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back (listed.out.substr (at, end - at));
  ASSERT_EQ (lines.size (), 3u) << listed.out;
  for (const std::string &line : lines)
    {
      SCOPED_TRACE (line);
      size_t tab = line.find ('\t'), second_tab = line.find ('\t', tab + 1);
      ASSERT_NE (second_tab, std::string::npos);
      long long when = std::atoll (line.substr (tab + 1).c_str ());
      EXPECT_GE (when, before);
      EXPECT_LE (when, after);
    }
  EXPECT_EQ (lines[0].substr (lines[0].rfind ('\t')), "\techo one ");
  // Typed here, in the scenario's folder, and not under another.
  EXPECT_EQ (run_tool (s, { "search", "--here", "one" }).out,
             "1]\techo one\n");
  harness::quorl_result below
      = run_tool (s, { "search", "--here", "one", ".." }, [] () {
          if (chdir ("plugins") != 0)
            _exit (125);
        });
  EXPECT_EQ (below.out, "");
  EXPECT_EQ (below.err, "");
  EXPECT_EQ (below.status, 1);
}

// Two copies of a history, each with its sidecar, and what merge must
// print of them.
struct interleave_case
{
  const char *what;
  std::vector<timed_entry> ours, theirs;
  bool ours_timed, theirs_timed;
  std::string out;
};

// Copies of one history that two machines went on with: where both sides
// have times, the lines each added are put in by time.
TEST (QuorlHistoryMerge, InterleavesWhatEachSideAddedByTime)
{
  const history_origin laptop = { 0xaaULL, "laptop", 6, "/p", 2 };
  const std::vector<timed_entry> base
      = { { "ls", 1000, 0 }, { "make", 2000, 0 } };
  auto with = [&base] (std::vector<timed_entry> added) {
    added.insert (added.begin (), base.begin (), base.end ());
    return added;
  };
  const auto ours = with ({ { "a1", 10000, 0 }, { "a2", 30000, 0 } });
  const auto theirs = with ({ { "b1", 20000, 0 }, { "b2", 40000, 0 } });
  const std::string apart = "ls\nmake\na1\na2\nb1\nb2\n";
  const std::vector<interleave_case> cases = {
    { "both sides have times", ours, theirs, true, true,
      "ls\nmake\na1\nb1\na2\nb2\n" },
    { "ours has none", ours, theirs, false, true, apart },
    { "theirs has none", ours, theirs, true, false, apart },
    { "at the same millisecond, ours first", ours,
      with ({ { "b1", 10000, 0 }, { "b2", 30000, 0 } }), true, true,
      "ls\nmake\na1\nb1\na2\nb2\n" },
    { "a line of ours without a time keeps the lines after it after it",
      with ({ { "a1", 10000, 0 }, { "x" }, { "a2", 30000, 0 } }),
      with ({ { "b1", 5000, 0 } }), true, true, "ls\nmake\na1\nx\nb1\na2\n" },
    { "a line of theirs without a time: theirs after ours", ours,
      with ({ { "b1", 20000, 0 }, { "y" } }), true, true,
      "ls\nmake\na1\na2\nb1\ny\n" },
  };
  for (const interleave_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      scenario s;
      plant_timed (s.work () + "/base", base, { laptop });
      plant_timed (s.work () + "/ours", c.ours, { laptop });
      plant_timed (s.work () + "/theirs", c.theirs, { laptop });
      for (const auto &[side, timed] : { std::pair{ "/ours", c.ours_timed },
                                         { "/theirs", c.theirs_timed } })
        if (!timed)
          std::filesystem::remove (s.work () + side
                                   + "/plugins/.history.meta");
      std::string o = "ours/plugins/.history", t = "theirs/plugins/.history";
      harness::quorl_result r
          = run_tool (s, { "merge", "--base", "base/plugins/.history", o, t });
      EXPECT_EQ (r.out, c.out);
      EXPECT_EQ (r.err, "");
      EXPECT_EQ (r.status, 0);
    }
}

// Written with -o, the interleaved history keeps each entry's time, and a
// merge of it again with either side changes nothing.
TEST (QuorlHistoryMerge, AnInterleavedResultMergedAgainIsTheSame)
{
  const history_origin laptop = { 0xaaULL, "laptop", 6, "/p", 2 };
  scenario s;
  plant_timed (s.work () + "/ours",
               { { "ls", 1000, 0 }, { "a1", 10000, 0 }, { "a2", 30000, 0 } },
               { laptop });
  plant_timed (s.work () + "/theirs",
               { { "ls", 1000, 0 }, { "b1", 20000, 0 }, { "b2", 40000, 0 } },
               { laptop });
  std::string o = "ours/plugins/.history", t = "theirs/plugins/.history";
  std::string merged = "ls\na1\nb1\na2\nb2\n";
  harness::quorl_result r = run_tool (s, { "merge", "-o", o, o, t });
  EXPECT_EQ (r.out, o
                        + ": merged 5 entries: 1 in common, 2 from ours, 2 "
                          "from theirs\n");
  EXPECT_EQ (read_file (s.work () + "/" + o), merged);
  EXPECT_EQ (
      run_tool (s, { "list", "--time-format", "%s", "ours" }).out,
      "1]\t1\tls \n2]\t10\ta1 \n3]\t20\tb1 \n4]\t30\ta2 \n5]\t40\tb2 \n");
  for (const std::string &other : { o, t })
    {
      SCOPED_TRACE (other);
      r = run_tool (s, { "merge", "-o", o, o, other });
      EXPECT_EQ (read_file (s.work () + "/" + o), merged);
      EXPECT_EQ (r.status, 0);
      r = run_tool (s, { "merge", other, o });
      EXPECT_EQ (r.out, merged);
    }
}

// The chart of the last fourteen days, today last, for entries typed at
// noon of some of them, in '#' as in the C locale.
TEST (QuorlHistoryStats, ChartsTheEntriesOfEachOfTheLastDays)
{
  local_zone zone;
  time_t now = time (nullptr);
  std::vector<timed_entry> entries = {
    { "make", local_day_at (now, -14, 12) },
    { "make", local_day_at (now, -13, 12) },
    { "make", local_day_at (now, -13, 12) },
    { "ls", local_day_at (now, -13, 12) },
    { "git status", local_day_at (now, -1, 12) },
    { "untimed" },
    { "ls", local_day_at (now, 0, 12) },
    { "ls", local_day_at (now, 0, 12) },
  };
  scenario s;
  plant_timed (s.work (), entries);
  std::string chart = "last 14 days:\n";
  for (int day = -13; day <= 0; day++)
    {
      size_t count = day == -13 ? 3 : day == -1 ? 1 : day == 0 ? 2 : 0;
      chart += "  " + local_words (local_day_at (now, day, 12), "%a %F") + " "
               + std::to_string (count)
               + (count == 3   ? " " + std::string (40, '#')
                  : count == 2 ? " " + std::string (27, '#')
                  : count == 1 ? " " + std::string (13, '#')
                               : "")
               + "\n";
    }
  harness::quorl_result r
      = run_tool (s, { "stats" }, [] () { setenv ("LC_ALL", "C", 1); });
  EXPECT_EQ (r.out, "entries: 8\ndistinct: 4\nrepeats: 50.0%\ncommands:\n"
                    "  ls      3 "
                        + std::string (40, '#') + "\n  make    3 "
                        + std::string (40, '#') + "\n  git     1 "
                        + std::string (13, '#') + "\n  untimed 1 "
                        + std::string (13, '#') + "\n" + chart);
  EXPECT_EQ (r.status, 0);
  if (local_words ((int64_t) time (nullptr) * 1000, "%F")
      != local_words ((int64_t) now * 1000, "%F"))
    GTEST_SKIP () << "the day changed while the test ran";
}

} // namespace
