// quorl-history sync between three machines on one host: three HOMEs and
// state folders, with the lines typed through quorl and the real
// history.so, synced through three clones of one bare git repository and
// again through one shared folder, in every order. They must end with the
// same bytes, lose no line (not even one a shell appends during a sync),
// keep what is deleted or redacted so on a machine that was away, change
// nothing when nothing is new, never show git a conflict, and refuse a
// journal that is cut short, not a journal, or another account's.
#include "context.h"
#include "plugin_output.h"
#include "tool_harness.h"

#include <grp.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

namespace fs = std::filesystem;

enum carrier
{
  FOLDER,
  GIT
};

// One machine: its HOME with plugins/ in it, its state and configuration
// folders, and the folder it syncs through.
struct machine
{
  std::string name, home, state, config, dir;
  std::string history () const { return home + "/plugins/.history"; }
};

// The environment of a command run on M, in M's HOME: nothing of this
// host's git configuration, and an author for the commits.
std::function<void ()>
on (const machine &m)
{
  return [&m] () {
    if (chdir (m.home.c_str ()) != 0)
      _exit (126);
    setenv ("HOME", m.home.c_str (), 1);
    setenv ("XDG_STATE_HOME", m.state.c_str (), 1);
    setenv ("XDG_CONFIG_HOME", m.config.c_str (), 1);
    setenv ("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv ("GIT_AUTHOR_NAME", m.name.c_str (), 1);
    setenv ("GIT_AUTHOR_EMAIL", "me@example.org", 1);
    setenv ("GIT_COMMITTER_NAME", m.name.c_str (), 1);
    setenv ("GIT_COMMITTER_EMAIL", "me@example.org", 1);
  };
}

// Three machines, and what they sync through.
struct world
{
  scenario s{ false };
  carrier through;
  std::vector<machine> machines;
  std::string hub;

  explicit world (carrier c) : through (c)
  {
    hub = s.root + "/hub.git";
    std::string shared = s.root + "/shared";
    if (c == FOLDER)
      mkdir (shared.c_str (), 0700);
    else
      {
        EXPECT_EQ (git (s.root, { "init", "-q", "--bare", "-b", "main", hub }),
                   0);
      }
    for (const char *name : { "one", "two", "three" })
      {
        std::string top = s.root + "/" + name;
        machine m{ name, top + "/home", top + "/state", top + "/config",
                   c == FOLDER ? shared : top + "/clone" };
        fs::create_directories (m.home + "/plugins");
        chmod (m.home.c_str (), 0700);
        chmod ((m.home + "/plugins").c_str (), 0700);
        if (c == GIT)
          {
            EXPECT_EQ (git (s.root, { "clone", "-q", hub, m.dir }), 0);
          }
        machines.push_back (m);
      }
  }

  machine &operator[] (size_t i) { return machines[i]; }

  // Runs git with ARGS in FOLDER, with no configuration but the test's.
  int git (const std::string &folder, const std::vector<std::string> &args,
           std::string *said = nullptr)
  {
    machine nobody{ "t", s.root, s.root, s.root, "" };
    std::vector<std::string> all = { "-C", folder };
    all.insert (all.end (), args.begin (), args.end ());
    harness::quorl_result r
        = harness::run_quorl (s, "", all, on (nobody), "/usr/bin/git");
    if (said != nullptr)
      *said = r.out + r.err;
    return r.status;
  }

  harness::quorl_result sync (const machine &m,
                              std::vector<std::string> more = {})
  {
    std::vector<std::string> args = { "sync" };
    if (through == GIT)
      args.push_back ("--git");
    args.push_back (m.dir);
    args.insert (args.end (), more.begin (), more.end ());
    return run_tool (s, args, on (m));
  }

  // M's sync, preloaded with what kills it just before its AT-th call that
  // changes a file.
  harness::quorl_result sync_killed_at (const machine &m, int at)
  {
    std::vector<std::string> args = { "sync", m.dir };
    return run_tool (s, args, [&m, at] () {
      on (m) ();
      harness::preload_into_tool (KILL_AT_CALL);
      setenv ("QUORL_TEST_KILL_AT", std::to_string (at).c_str (), 1);
    });
  }

  // The machines' files and the folder they sync through, kept in SAVED,
  // and put back from there.
  void keep (const std::string &saved)
  {
    fs::create_directories (saved);
    for (const char *name : { "one", "two", "three", "shared" })
      fs::copy (s.root + "/" + name, saved + "/" + name,
                fs::copy_options::recursive);
  }
  void put_back (const std::string &saved)
  {
    for (const char *name : { "one", "two", "three", "shared" })
      {
        fs::remove_all (s.root + "/" + name);
        fs::copy (saved + "/" + name, s.root + "/" + name,
                  fs::copy_options::recursive);
      }
  }

  // M's sync, which must go through with nothing to say on standard error.
  void sync_quietly (const machine &m)
  {
    harness::quorl_result r = sync (m);
    EXPECT_EQ (r.status, 0) << m.name << ": " << r.err;
    EXPECT_EQ (r.err, "") << m.name;
  }

  // Lines typed at quorl on M, which the real history.so records.
  void type (const machine &m, const std::vector<std::string> &lines)
  {
    std::string input;
    for (const std::string &line : lines)
      input += line + "\n";
    harness::quorl_result r = harness::run_quorl (s, input, {}, on (m));
    EXPECT_EQ (r.status, 0) << r.err;
  }

  // Every machine's history, which must be alike, as the first one's.
  std::string converged ()
  {
    std::string first = read_file (machines[0].history ());
    for (const machine &m : machines)
      EXPECT_EQ (read_file (m.history ()), first) << m.name;
    return first;
  }
};

// Commands that quorl records and does not run.
std::string
typed (const std::string &who, int n)
{
  return "# " + who + " " + std::to_string (n);
}

std::vector<std::string>
sorted_lines (const std::string &bytes)
{
  std::vector<std::string> lines = harness::split_lines (bytes);
  std::sort (lines.begin (), lines.end ());
  return lines;
}

// The files under each of ROOTS, with their bytes and, but in the state
// folders, their times: what a sync that has nothing new must not change.
// A git clone's own folder is left out: a commit shows in the log.
std::map<std::string, std::string>
files_under (const std::vector<std::string> &roots,
             const std::vector<std::string> &states)
{
  std::map<std::string, std::string> found;
  for (const std::string &root : roots)
    for (auto at = fs::recursive_directory_iterator (root);
         at != fs::recursive_directory_iterator (); ++at)
      {
        if (at->path ().filename () == ".git")
          {
            at.disable_recursion_pending ();
            continue;
          }
        if (!at->is_regular_file ())
          continue;
        std::string path = at->path ();
        struct stat st;
        lstat (path.c_str (), &st);
        bool state = std::any_of (
            states.begin (), states.end (),
            [&path] (const std::string &s) { return path.starts_with (s); });
        found[path] = read_file (path)
                      + (state ? ""
                               : "@" + std::to_string (st.st_mtim.tv_sec) + "."
                                     + std::to_string (st.st_mtim.tv_nsec));
      }
  return found;
}

// The bytes of every journal in the sync folder, and in a clone what its
// last commit holds.
std::string
everything_synced (world &w)
{
  std::string all;
  for (const machine &m : w.machines)
    {
      for (const auto &entry : fs::recursive_directory_iterator (m.dir))
        if (entry.is_regular_file ()
            && entry.path ().string ().find ("/.git/") == std::string::npos)
          all += read_file (entry.path ());
      std::string said;
      if (w.through == GIT)
        {
          w.git (m.dir, { "grep", "-h", "-e", ".", "HEAD" }, &said);
          all += said;
        }
    }
  return all;
}

// Lines typed on each machine, synced in every order of the three, twice
// each round: after each round the three histories are the same bytes and
// hold every line typed once; then a round with nothing new changes no file
// and makes no commit.
TEST (QuorlHistorySync, ThreeMachinesConvergeInEveryOrder)
{
  for (carrier through : { FOLDER, GIT })
    {
      SCOPED_TRACE (through == GIT ? "git" : "folder");
      world w (through);
      std::vector<size_t> order = { 0, 1, 2 };
      std::vector<std::string> all;
      int round = 0;
      do
        {
          round++;
          for (machine &m : w.machines)
            {
              std::vector<std::string> lines
                  = { typed (m.name, round), typed (m.name, round + 100) };
              if (m.name != "three" || round > 1)
                w.type (m, lines);
              if (m.name != "three" || round > 1)
                all.insert (all.end (), lines.begin (), lines.end ());
            }
          for (int pass = 0; pass < 2; pass++)
            for (size_t i : order)
              w.sync_quietly (w[i]);
          std::string history = w.converged ();
          std::sort (all.begin (), all.end ());
          EXPECT_EQ (sorted_lines (history), all) << "round " << round;
        }
      while (std::next_permutation (order.begin (), order.end ()));

      std::vector<std::string> roots, states;
      for (const machine &m : w.machines)
        {
          roots.insert (roots.end (), { m.home, m.state });
          states.push_back (m.state);
        }
      std::string commits, count;
      if (through == GIT)
        w.git (w.hub, { "rev-list", "--all", "--count" }, &commits);
      if (through == FOLDER)
        roots.push_back (w[0].dir);
      auto before = files_under (roots, states);
      for (const machine &m : w.machines)
        {
          harness::quorl_result r = w.sync (m);
          EXPECT_EQ (r.out, m.history () + ": synced with " + m.dir
                                + ": nothing new\n");
          EXPECT_EQ (r.status, 0) << r.err;
        }
      EXPECT_EQ (files_under (roots, states), before);
      if (through == GIT)
        w.git (w.hub, { "rev-list", "--all", "--count" }, &count);
      EXPECT_EQ (count, commits);
      for (const machine &m : w.machines)
        {
          std::string status;
          if (through == GIT)
            w.git (m.dir, { "status", "--porcelain" }, &status);
          EXPECT_EQ (status, "") << m.name;
        }
    }
}

// A machine away while one machine deletes an entry and another redacts
// one, each typed on the other machine: when it syncs again, its history
// loses both, the entry typed there meanwhile comes in, and neither the
// entry nor the secret ever comes back, on any machine, nor stays in the
// sync folder, from which the machines that typed them take them out.
TEST (QuorlHistorySync, WhatOneMachineDeletesStaysDeletedOnOneThatWasAway)
{
  for (carrier through : { FOLDER, GIT })
    {
      SCOPED_TRACE (through == GIT ? "git" : "folder");
      world w (through);
      w.type (w[0], { "# keep", "# doomed" });
      w.type (w[1], { "# mysql -u me -phunter2 shop", "# also kept" });
      for (int pass = 0; pass < 2; pass++)
        for (machine &m : w.machines)
          w.sync_quietly (m);
      std::string before = w.converged ();
      ASSERT_NE (read_file (w[2].history ()).find ("hunter2"),
                 std::string::npos);

      harness::quorl_result r
          = run_tool (w.s, { "redact", "hunter2" }, on (w[0]));
      EXPECT_EQ (r.status, 0) << r.err;
      r = run_tool (w.s, { "delete", "--match", "doomed" }, on (w[1]));
      EXPECT_EQ (r.status, 0) << r.err;
      for (int pass = 0; pass < 2; pass++)
        for (size_t i : { 0, 1 })
          w.sync_quietly (w[i]);
      w.type (w[2], { "# typed while away" });
      for (int pass = 0; pass < 3; pass++)
        for (size_t i : { 2, 0, 1 })
          w.sync_quietly (w[i]);
      std::string after = w.converged ();
      EXPECT_EQ (sorted_lines (after),
                 sorted_lines ("# keep\n# mysql -u me -p*** shop\n"
                               "# also kept\n# typed while away\n"));
      EXPECT_EQ (everything_synced (w).find ("hunter2"), std::string::npos);
      EXPECT_EQ (everything_synced (w).find ("doomed"), std::string::npos);
    }
}

// LINE typed on M at TIME, as its shell appends it: the line after the
// history, its record after the sidecar's, in M's one session.
void
type_at (const machine &m, const std::string &line, long long time)
{
  std::string history = read_file (m.history ());
  std::string meta = read_file (m.history () + ".meta");
  char room[512];
  if (meta.empty ())
    meta.append (room, format_context_header (room, sizeof room));
  size_t session = meta.find (" 00000000000000ab ");
  uint64_t label = meta.size ();
  if (session == std::string::npos)
    {
      std::string host = "host-" + m.name;
      history_origin origin = { 0xab, host.data (), host.size (),
                                m.home.data (), m.home.size () };
      meta.append (room,
                   format_context_origin (room, sizeof room, label, &origin));
    }
  else
    label = std::stoull (meta.substr (meta.rfind ('\n', session) + 3));
  history_record r
      = { history.size (), line.size (),
          history_context_hash (line.data (), line.size ()), time, label };
  meta.append (room, format_context_record (room, sizeof room, &r));
  harness::plant_history (m.home, history + line + "\n");
  write_file (m.history () + ".meta", meta);
  chmod ((m.history () + ".meta").c_str (), 0600);
}

// One secret redacted alike on two machines, each before it has seen the
// other's redaction: the entry stays on every machine, as both read it.
TEST (QuorlHistorySync, ASecretRedactedAlikeOnTwoMachinesKeepsItsEntry)
{
  world w (FOLDER);
  const long long t = 1767225600000LL;
  type_at (w[0], "# keep", t);
  type_at (w[0], "# mysql -phunter2 shop", t + 1000);
  type_at (w[1], "# also kept", t + 2000);
  for (int pass = 0; pass < 2; pass++)
    for (machine &m : w.machines)
      w.sync_quietly (m);
  for (size_t i : { 0, 2 })
    {
      harness::quorl_result r
          = run_tool (w.s, { "redact", "hunter2" }, on (w[i]));
      EXPECT_EQ (r.status, 0) << r.err;
    }
  for (int pass = 0; pass < 2; pass++)
    for (size_t i : { 0, 2, 1 })
      w.sync_quietly (w[i]);
  EXPECT_EQ (w.converged (), "# keep\n# mysql -p*** shop\n# also kept\n");
}

// Random lines typed, each at its time, deleted, redacted and synced on
// three machines, in random order, then every machine synced twice: the
// histories are the same bytes; a line deleted anywhere, and a secret
// redacted anywhere, is nowhere, neither in a history nor in the sync
// folder; and every other line typed is in the history once.
TEST (QuorlHistorySync, RandomChangesEndTheSameEverywhere)
{
  for (unsigned seed = 1; seed <= 12; seed++)
    {
      SCOPED_TRACE (seed);
      std::mt19937 random (seed);
      world w (FOLDER);
      std::set<int> typed_lines, deleted;
      std::set<std::string> secrets, redacted;
      int next = 0;
      for (int step = 0; step < 60; step++)
        {
          machine &m = w[random () % 3];
          std::vector<std::string> lines
              = harness::split_lines (read_file (m.history ()));
          unsigned what = random () % 20;
          if (what < 8 || lines.empty ())
            {
              int k = next++;
              const char *words[] = { "make",  "git push", "ls -la", "vim",
                                      "cd ..", "ssh host", "grep x" };
              std::string line = "# " + std::string (words[random () % 7])
                                 + " [" + std::to_string (k) + "] " + m.name
                                 + " " + words[random () % 7];
              if (random () % 3 == 0)
                {
                  line += " pass=s" + std::to_string (k) + "x";
                  secrets.insert ("s" + std::to_string (k) + "x");
                }
              type_at (m, line, 1767225600000LL + 1000LL * k);
              typed_lines.insert (k);
            }
          else if (what < 11)
            {
              std::string line = lines[random () % lines.size ()];
              size_t open = line.find ('[');
              std::string mark
                  = line.substr (open, line.find (']') - open + 1);
              run_tool (w.s, { "delete", "--match", mark }, on (m));
              deleted.insert (std::stoi (mark.substr (1)));
            }
          else if (what < 13)
            {
              std::string line = lines[random () % lines.size ()];
              size_t at = line.find ("pass=s");
              if (at == std::string::npos)
                continue;
              std::string secret
                  = line.substr (at + 5, line.find (' ', at) - at - 5);
              if (run_tool (w.s, { "redact", secret }, on (m)).status == 0)
                redacted.insert (secret);
            }
          else
            w.sync_quietly (m);
        }
      for (int pass = 0; pass < 2; pass++)
        for (machine &m : w.machines)
          w.sync_quietly (m);
      std::string history = w.converged ();
      std::string everything = history + everything_synced (w);
      for (int k : typed_lines)
        {
          std::string mark = "[" + std::to_string (k) + "]";
          size_t count = 0;
          for (const std::string &line : harness::split_lines (history))
            count += line.find (mark) != std::string::npos;
          if (deleted.contains (k))
            EXPECT_EQ (everything.find (mark), std::string::npos) << mark;
          else
            EXPECT_EQ (count, 1u) << mark;
        }
      for (const std::string &secret : redacted)
        EXPECT_EQ (everything.find (secret), std::string::npos) << secret;
    }
}

// Four shells type on one machine while it syncs, again and again, with
// another machine's long history coming in: each sync starts while the
// shells are still taking in their last lines, and every line typed is
// there once, on both machines, at the end.
TEST (QuorlHistorySync, ShellsAppendingDuringASyncLoseNothing)
{
  world w (FOLDER);
  std::string long_history;
  for (int i = 0; i < 50000; i++)
    long_history += typed ("two", i) + "\n";
  harness::plant_history (w[1].home, long_history);
  w.sync_quietly (w[1]);
  constexpr int shells = 4, pieces = 12, per_piece = 250;
  std::vector<std::pair<pid_t, int>> running;
  for (int sh = 0; sh < shells; sh++)
    {
      int in[2];
      ASSERT_EQ (pipe2 (in, O_CLOEXEC), 0);
      std::fflush (stdout);
      pid_t pid = fork ();
      if (pid == 0)
        {
          dup2 (in[0], STDIN_FILENO);
          int quiet = open ("/dev/null", O_WRONLY);
          dup2 (quiet, STDOUT_FILENO);
          on (w[0]) ();
          execl (QUORL, QUORL, static_cast<char *> (nullptr));
          _exit (126);
        }
      close (in[0]);
      running.emplace_back (pid, in[1]);
    }
  std::vector<std::string> all = harness::split_lines (long_history);
  for (int piece = 0; piece < pieces; piece++)
    {
      for (int sh = 0; sh < shells; sh++)
        {
          std::string lines;
          for (int k = 0; k < per_piece; k++)
            {
              std::string line = typed ("shell " + std::to_string (sh),
                                        piece * per_piece + k);
              lines += line + "\n";
              all.push_back (line);
            }
          ASSERT_EQ (write (running[sh].second, lines.data (), lines.size ()),
                     (ssize_t) lines.size ());
        }
      w.sync_quietly (w[0]);
    }
  for (auto [pid, input] : running)
    {
      close (input);
      int status;
      waitpid (pid, &status, 0);
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }
  for (size_t i : { 0, 1, 0, 1 })
    w.sync_quietly (w[i]);
  std::sort (all.begin (), all.end ());
  EXPECT_EQ (read_file (w[0].history ()), read_file (w[1].history ()));
  EXPECT_EQ (sorted_lines (read_file (w[0].history ())), all);
}

// M's history planted as LINES, with a sidecar that gives each the time in
// TIMES, typed on M's host in M's HOME, in session SESSION.
void
plant_typed (const machine &m, const std::vector<std::string> &lines,
             const std::vector<long long> &times, uint64_t session)
{
  std::string history;
  for (const std::string &line : lines)
    history += line + "\n";
  std::string host = "host-" + m.name;
  history_origin origin = { session, host.data (), host.size (),
                            m.home.data (), m.home.size () };
  std::vector<history_context> contexts;
  for (long long t : times)
    contexts.push_back ({ t, 0 });
  char *meta = nullptr;
  size_t length = 0;
  ASSERT_TRUE (write_history_context (history.data (), history.size (),
                                      contexts.data (), contexts.size (),
                                      &origin, 1, &meta, &length));
  harness::plant_history (m.home, history);
  write_file (m.history () + ".meta", std::string (meta, length));
  chmod ((m.history () + ".meta").c_str (), 0600);
  free (meta);
}

// What M's sidecar says of each entry of its history: its time, session,
// host and folder, a line each.
std::string
contexts_of (const machine &m)
{
  std::string history = read_file (m.history ()),
              meta = read_file (m.history () + ".meta");
  history_contexts c = {};
  EXPECT_TRUE (align_history_context (meta.data (), meta.size (),
                                      history.data (), history.size (), &c));
  std::string said;
  for (size_t i = 0; i < c.entries; i++)
    {
      said += std::to_string (c.of[i].time_ms);
      if (c.of[i].origin != HISTORY_NO_ORIGIN)
        {
          const history_origin &o = c.origins[c.of[i].origin];
          said += " " + std::to_string (o.session) + " "
                  + std::string (o.host, o.host_length) + " "
                  + std::string (o.folder, o.folder_length);
        }
      said += "\n";
    }
  EXPECT_EQ (c.misaligned, 0u);
  free_history_contexts (&c);
  return said;
}

// Entries with their times from the sidecar: the histories interleave them
// by time, whichever machine typed them, and every sidecar gives every
// entry the time, session, host and folder it was typed with.
TEST (QuorlHistorySync, EntriesGoInTimeOrderWithTheirContexts)
{
  world w (FOLDER);
  const long long t = 1767225600000LL;
  plant_typed (w[0], { "make", "make test", "git push" },
               { t + 1000, t + 4000, t + 9000 }, 0xa1);
  plant_typed (w[1], { "ls", "vim README", "make", "git commit" },
               { t + 2000, t + 3000, t + 5000, t + 8000 }, 0xb2);
  plant_typed (w[2], { "cd /srv", "tail log" }, { t + 6000, t + 7000 }, 0xc3);
  for (int pass = 0; pass < 2; pass++)
    for (size_t i : { 2, 0, 1 })
      w.sync_quietly (w[i]);
  EXPECT_EQ (w.converged (), "make\nls\nvim README\nmake test\nmake\ncd /srv\n"
                             "tail log\ngit commit\ngit push\n");
  std::string contexts = contexts_of (w[0]);
  for (const machine &m : w.machines)
    EXPECT_EQ (contexts_of (m), contexts) << m.name;
  const std::string two
      = " " + std::to_string (0xb2) + " host-two " + w[1].home + "\n";
  EXPECT_EQ (contexts.substr (0, contexts.find ('\n') + 1),
             std::to_string (t + 1000) + " " + std::to_string (0xa1)
                 + " host-one " + w[0].home + "\n");
  EXPECT_NE (contexts.find (std::to_string (t + 8000) + two),
             std::string::npos);

  // A sync with nothing new leaves every file as it was, sidecars too.
  std::vector<std::string> roots = { w[0].dir }, states;
  for (const machine &m : w.machines)
    {
      roots.insert (roots.end (), { m.home, m.state });
      states.push_back (m.state);
    }
  auto before = files_under (roots, states);
  for (const machine &m : w.machines)
    w.sync_quietly (m);
  EXPECT_EQ (files_under (roots, states), before);
}

ino_t
inode_of (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 ? st.st_ino : 0;
}

// The file in which M keeps what its syncs through DIR left.
std::string
state_of (const machine &m)
{
  for (const auto &entry : fs::directory_iterator (m.state + "/quorl-history"))
    if (entry.path ().extension () == ".state")
      return entry.path ();
  return "";
}

// A sync that appends and one that rewrites, each killed at every call that
// changes a file in turn, on the machine that typed a new entry or on one
// that takes it in: whatever a kill leaves, the next syncs mend, and the
// three histories end the same bytes with the same records, each line in
// them once. Not killed, the sync appends the entry to the history in place
// when its time is after the rest, and writes a new history when it is not;
// it adds to its state in place, but for a state that many syncs added to,
// which it writes anew.
TEST (QuorlHistorySync, ASyncKilledAtAnyPointIsMendedByTheNext)
{
  const long long t = 1767225600000LL;
  struct kill_case
  {
    const char *what;
    long long time; // of the new entry, typed on the first machine
    size_t killed;  // the machine whose sync is killed
    bool appends;   // whether that sync, not killed, appends
    // Whether the first machine types and syncs entry after entry until a
    // sync writes its state anew, which is the sync killed.
    bool until_whole;
  };
  const std::vector<kill_case> cases = {
    { "typed here, after the rest", t + 9000, 0, true, false },
    { "taken in, after the rest", t + 9000, 1, true, false },
    { "taken in, before the rest", t + 1500, 1, false, false },
    { "typed here, the state written anew", t + 9000, 0, true, true },
  };
  for (const kill_case &c : cases)
    {
      SCOPED_TRACE (c.what);
      world w (FOLDER);
      type_at (w[0], "# zero 1", t + 1000);
      type_at (w[1], "# one 1", t + 2000);
      type_at (w[2], "# two 1", t + 3000);
      for (int pass = 0; pass < 2; pass++)
        for (machine &m : w.machines)
          w.sync_quietly (m);
      std::string lines = "# zero 1\n# one 1\n# two 1\n# zero 2\n";
      const std::string saved = w.s.root + "/saved";
      type_at (w[0], "# zero 2", c.time);
      if (c.killed != 0)
        w.sync_quietly (w[0]);
      w.keep (saved);
      for (int k = 0; c.until_whole; k++)
        {
          ASSERT_LT (k, 1000) << "no sync wrote its state anew";
          ino_t state = inode_of (state_of (w[0]));
          w.sync_quietly (w[0]);
          if (inode_of (state_of (w[0])) != state)
            break;
          std::string line = "# again " + std::to_string (k);
          type_at (w[0], line, c.time + 1 + k);
          lines += line + "\n";
          fs::remove_all (saved);
          w.keep (saved);
        }
      const machine &m = w[c.killed];
      const std::string before = read_file (m.history ());
      auto mended = [&w, &lines] () {
        for (int pass = 0; pass < 2; pass++)
          for (machine &each : w.machines)
            w.sync_quietly (each);
        EXPECT_EQ (sorted_lines (w.converged ()), sorted_lines (lines));
        std::string contexts = contexts_of (w[0]);
        for (const machine &each : w.machines)
          EXPECT_EQ (contexts_of (each), contexts) << each.name;
      };
      int kills = 0, after_the_line = 0;
      for (int at = 1;; at++)
        {
          SCOPED_TRACE ("killed at call " + std::to_string (at));
          w.put_back (saved);
          ino_t inode = inode_of (m.history ());
          ino_t state = inode_of (state_of (m));
          harness::quorl_result r = w.sync_killed_at (m, at);
          if (r.status != -1)
            {
              EXPECT_EQ (r.status, 0) << r.err;
              EXPECT_EQ (inode_of (m.history ()) == inode, c.appends);
              EXPECT_EQ (inode_of (state_of (m)) == state,
                         c.appends && !c.until_whole);
              if (c.appends && c.killed != 0)
                {
                  EXPECT_EQ (read_file (m.history ()), before + "# zero 2\n");
                }
              mended ();
              break;
            }
          kills++;
          after_the_line += read_file (m.history ()) != before;
          mended ();
        }
      std::printf ("%s: killed at %d calls, %d after the history took the "
                   "line\n",
                   c.what, kills, after_the_line);
      EXPECT_GT (kills, 2);
      if (c.killed != 0)
        {
          EXPECT_GT (after_the_line, 0)
              << "no kill fell after the history took the line";
        }
    }
}

// The journals in the sync folder, by machine.
std::map<std::string, std::string>
journals_of (const machine &m)
{
  std::map<std::string, std::string> found;
  for (const auto &entry : fs::directory_iterator (m.dir + "/%2E"))
    found[entry.path ().filename ()] = entry.path ();
  return found;
}

// Journals that cannot be trusted, each refused with its name while the
// rest are synced; a file-sync tool's conflict copy of one is read, and
// said.
TEST (QuorlHistorySync, AJournalThatCannotBeTrustedIsRefusedByName)
{
  world w (FOLDER);
  w.type (w[0], { "# one" });
  w.type (w[1], { "# two" });
  for (size_t i : { 0, 1, 0 })
    w.sync_quietly (w[i]);
  std::string shown = w[0].dir + "/%2E/";
  const std::string header = "quorl-history journal 1 ";
  struct planted
  {
    const char *what;
    std::string name, bytes, said;
  };
  const std::vector<planted> plants = {
    { "cut short", "00000000000000a1.journal",
      header + "00000000000000a1 0 lost\nE 1 - - - - # cut",
      "cut short: its last line has no end" },
    { "not a journal", "00000000000000a2.journal",
      header + "00000000000000a2 0 odd\nE 1 - - - - # fine\nQ what\n",
      "line 3 is not a record of a journal" },
    { "another machine's first line", "00000000000000a3.journal",
      header + "00000000000000a4 0 odd\n",
      "its first line names another machine, 00000000000000a4" },
  };
  for (const planted &p : plants)
    {
      write_file (shown + p.name, p.bytes);
      chmod ((shown + p.name).c_str (), 0600);
    }
  // A copy that Syncthing made of the third machine's journal when two
  // devices wrote it at once.
  const std::string copy = "00000000000000c3.sync-conflict-20270101-120000-"
                           "ABCDEFG.journal";
  write_file (shown + copy,
              header
                  + "00000000000000c3 0 three\nE 1 - - - - # from a copy\n");
  chmod ((shown + copy).c_str (), 0600);
  w.type (w[0], { "# one more" });
  harness::quorl_result r = w.sync (w[0]);
  std::string expected_err;
  for (const planted &p : plants)
    expected_err += "quorl-history: " + shown + p.name + ": refused: " + p.said
                    + "; the entries it gave stay as they were\n";
  expected_err += "quorl-history: " + shown + copy
                  + ": a conflict copy that a file-sync tool made of a "
                    "journal: read as well; remove it once every machine has "
                    "synced\n";
  EXPECT_EQ (r.err, expected_err);
  EXPECT_EQ (r.status, 1);
  r = w.sync (w[1]);
  EXPECT_EQ (r.status, 1);
  w.sync (w[0]);
  EXPECT_EQ (read_file (w[0].history ()), read_file (w[1].history ()));
  EXPECT_EQ (sorted_lines (read_file (w[0].history ())),
             sorted_lines ("# one\n# two\n# one more\n# from a copy\n"));

  // A journal another account wrote is refused, even in the user's folder.
  if (geteuid () != 0)
    {
      std::printf ("[ SKIPPED  ] another account's journal needs root\n");
      return;
    }
  const uid_t other = 4242;
  std::string theirs = journals_of (w[1]).begin ()->second;
  for (const auto &[name, path] : journals_of (w[1]))
    if (read_file (path).find ("# two") != std::string::npos)
      theirs = path;
  std::string planted_by = w.s.root + "/drop";
  chmod (w.s.root.c_str (), 0711);
  mkdir (planted_by.c_str (), 01777);
  chmod (planted_by.c_str (), 01777);
  std::string bytes = read_file (theirs) + "E 99 - - - - # planted\n";
  std::fflush (stdout);
  pid_t child = fork ();
  if (child == 0)
    {
      if (setgroups (0, nullptr) != 0 || setresgid (other, other, other) != 0
          || setresuid (other, other, other) != 0)
        _exit (2);
      write_file (planted_by + "/journal", bytes);
      _exit (chmod ((planted_by + "/journal").c_str (), 0644) == 0 ? 0 : 1);
    }
  int status;
  waitpid (child, &status, 0);
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  ASSERT_EQ (rename ((planted_by + "/journal").c_str (), theirs.c_str ()), 0);
  r = w.sync (w[0]);
  EXPECT_NE (r.err.find ("quorl-history: " + theirs + ": refused: "),
             std::string::npos)
      << r.err;
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (read_file (w[0].history ()).find ("planted"), std::string::npos);
  EXPECT_NE (read_file (w[0].history ()).find ("# two"), std::string::npos);
}

// A journal may name machines by ids of other lengths than this one's, as
// many hex digits as the reader takes, in an acknowledgement or in the
// target of a tombstone: the state that a sync then leaves still reads at
// the next sync, which syncs on.
TEST (QuorlHistorySync, AnotherLengthOfMachineIdLeavesAStateThatReads)
{
  world w (FOLDER);
  w.type (w[0], { "# one" });
  w.sync_quietly (w[0]);
  std::string journal = w[0].dir + "/%2E/00000000000000b1.journal";
  write_file (journal, "quorl-history journal 1 00000000000000b1 0 other\n"
                       "E 1 - - - - # from b\nA abc 1\n"
                       "X 2 0123456789abcdef0123:4\n");
  chmod (journal.c_str (), 0600);
  w.sync_quietly (w[0]);
  w.type (w[0], { "# two" });
  w.sync_quietly (w[0]);
  EXPECT_EQ (sorted_lines (read_file (w[0].history ())),
             sorted_lines ("# one\n# from b\n# two\n"));
}

// Another machine pushes between this one's pull and its push: the push
// is refused, and the sync pulls and pushes once more, with no conflict.
TEST (QuorlHistorySync, APushRefusedIsPulledAndPushedOnceMore)
{
  world w (GIT);
  w.type (w[0], { "# one" });
  w.sync_quietly (w[0]);
  w.sync_quietly (w[2]);
  // The clone's own hook, which git runs as the user's: the third machine
  // pushes first, once.
  std::string hook = w[1].dir + "/.git/hooks/post-commit";
  write_file (hook, "#!/bin/sh\n[ -e '" + w.s.root
                        + "/pushed' ] && exit 0\n"
                          ": > '"
                        + w.s.root
                        + "/pushed'\n"
                          "unset GIT_DIR GIT_INDEX_FILE GIT_WORK_TREE\n"
                          "cd '"
                        + w[2].dir
                        + "' && git commit -q --allow-empty "
                          "-m first && git push -q origin HEAD:main\n");
  chmod (hook.c_str (), 0755);
  w.type (w[1], { "# two" });
  w.sync_quietly (w[1]);
  ASSERT_TRUE (harness::exists (w.s.root + "/pushed"));
  std::string log;
  w.git (w.hub, { "log", "--format=%s", "-n", "3" }, &log);
  EXPECT_EQ (log.find ("Merge"), 0u) << log;
  for (int pass = 0; pass < 2; pass++)
    for (machine &m : w.machines)
      w.sync_quietly (m);
  EXPECT_EQ (sorted_lines (w.converged ()), sorted_lines ("# one\n# two\n"));
}

// Without DIR, sync does each sync that sync.conf names, a line each, as a
// shell makes words of it but running nothing; a sync.conf that another
// account could change is refused.
TEST (QuorlHistorySync, SyncConfNamesTheSyncs)
{
  world w (FOLDER);
  w.type (w[0], { "# from the timer" });
  std::string conf = w[0].config + "/quorl-history/sync.conf";
  fs::create_directories (w[0].config + "/quorl-history");
  write_file (conf, "# where my histories go\n\n  '" + w[0].dir
                        + "' --file ~/plugins/.history\n" + "$(touch "
                        + w.s.root + "/ran) " + w[0].dir + "\n");
  chmod (conf.c_str (), 0600);
  harness::quorl_result r = run_tool (w.s, { "sync" }, on (w[0]));
  EXPECT_EQ (r.out, w[0].history () + ": synced with " + w[0].dir
                        + ": 1 entry typed here\n");
  EXPECT_EQ (r.err, "quorl-history: " + conf
                        + ": a line that cannot be read as words: $(touch "
                        + w.s.root + "/ran) " + w[0].dir + "\n");
  EXPECT_EQ (r.status, 1);
  EXPECT_FALSE (harness::exists (w.s.root + "/ran"));
  w.sync_quietly (w[1]);
  EXPECT_EQ (read_file (w[1].history ()), "# from the timer\n");

  chmod (conf.c_str (), 0666);
  r = run_tool (w.s, { "sync" }, on (w[0]));
  EXPECT_EQ (r.err, "quorl-history: " + conf
                        + ": refused: another account could change it\n");
  EXPECT_EQ (r.status, 1);
  chmod (conf.c_str (), 0600);
  fs::remove (conf);
  r = run_tool (w.s, { "sync" }, on (w[0]));
  EXPECT_EQ (r.err, "quorl-history: sync: DIR is needed, or lines in " + conf
                        + " (see quorl-history sync --help)\n");
  EXPECT_EQ (r.status, 2);
}

// check says when the history was last synced, and which machine has not
// merged what this one wrote, or wrote what no sync here has merged.
TEST (QuorlHistorySync, CheckSaysWhenItWasSyncedAndWhoIsBehind)
{
  world w (FOLDER);
  w.type (w[0], { "# one" });
  w.sync_quietly (w[0]);
  w.sync_quietly (w[1]);
  w.type (w[0], { "# more" });
  w.sync_quietly (w[0]);
  auto id_of = [] (const machine &m) {
    return read_file (m.state + "/quorl-history/machine-id").substr (0, 16);
  };
  char host[256] = "";
  gethostname (host, sizeof host);
  // check's lines but the sidecar's, which the plug-in's records give.
  auto checked = [&w] (const machine &m) {
    std::vector<std::string> lines;
    for (const std::string &line :
         harness::split_lines (run_tool (w.s, { "check" }, on (m)).out))
      if (!line.starts_with ("plugins/.history.meta: "))
        lines.push_back (line);
    return lines;
  };
  harness::quorl_result r = run_tool (w.s, { "check" }, on (w[0]));
  EXPECT_EQ (r.status, 0);
  std::vector<std::string> lines = checked (w[0]);
  ASSERT_EQ (lines.size (), 3u) << r.out;
  EXPECT_EQ (lines[0], "plugins/.history: used by the plug-in, 2 entries");
  EXPECT_EQ (lines[1].find ("plugins/.history: synced with " + w[0].dir
                            + " just now ("),
             0u)
      << lines[1];
  EXPECT_EQ (lines[2], "plugins/.history: " + std::string (host) + " ("
                           + id_of (w[1])
                           + ") has not merged the last 1 records from here");
  lines = checked (w[1]);
  ASSERT_EQ (lines.size (), 3u);
  EXPECT_EQ (lines[2], "plugins/.history: " + std::string (host) + " ("
                           + id_of (w[0])
                           + ") wrote 1 records that no sync here has merged "
                             "yet");
  w.sync_quietly (w[1]);
  w.sync_quietly (w[0]);
  EXPECT_EQ (checked (w[0]).size (), 2u);
}

// --all syncs every history under HOME, each with the same history of the
// other machines, known by its path under HOME: a folder whose plugins/
// has no history yet takes the other machines'.
TEST (QuorlHistorySync, AllSyncsEachHistoryByItsPathUnderHome)
{
  world w (FOLDER);
  w.type (w[0], { "# home of one" });
  w.type (w[1], { "# home of two" });
  for (const machine &m : { w[0], w[1] })
    {
      fs::create_directories (m.home + "/src/web/plugins");
      chmod ((m.home + "/src/web/plugins").c_str (), 0700);
    }
  harness::plant_history (w[0].home + "/src/web", "# web on one\n");
  for (int pass = 0; pass < 2; pass++)
    for (size_t i : { 0, 1 })
      {
        harness::quorl_result r = w.sync (w[i], { "--all" });
        EXPECT_EQ (r.status, 0) << r.err;
      }
  EXPECT_EQ (read_file (w[1].home + "/src/web/plugins/.history"),
             "# web on one\n");
  EXPECT_EQ (sorted_lines (read_file (w[1].history ())),
             sorted_lines ("# home of one\n# home of two\n"));
  EXPECT_EQ (read_file (w[0].history ()), read_file (w[1].history ()));
  EXPECT_TRUE (harness::exists (w[0].dir + "/src%2Fweb"));
  EXPECT_TRUE (harness::exists (w[0].dir + "/%2E"));
}

// At a terminal, a sync that takes more than a second says on standard
// error how many lines it has taken in, and clears that line when done: here
// a sync of a long history typed since the last one, whose pull the clone's
// own hook makes slow.
TEST (QuorlHistorySync, ProgressOfALongSyncAtATerminal)
{
  world w (GIT);
  w.type (w[1], { "# two" });
  w.sync_quietly (w[1]);
  w.type (w[0], { "# one" });
  w.sync_quietly (w[0]);
  std::string lines = read_file (w[1].history ());
  for (int i = 0; i < 70000; i++)
    lines += typed ("two", i) + "\n";
  harness::plant_history (w[1].home, lines);
  std::string hook = w[1].dir + "/.git/hooks/post-merge";
  write_file (hook, "#!/bin/sh\nsleep 1.2\n");
  chmod (hook.c_str (), 0755);
  int terminal;
  std::fflush (stdout);
  pid_t child = forkpty (&terminal, nullptr, nullptr, nullptr);
  if (child == 0)
    {
      int out = open ((w.s.root + "/stdout").c_str (),
                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2 (out, STDOUT_FILENO);
      on (w[1]) ();
      execl (QUORL_HISTORY, QUORL_HISTORY, "sync", "--git", w[1].dir.c_str (),
             static_cast<char *> (nullptr));
      _exit (121);
    }
  std::string seen;
  char chunk[4096];
  for (ssize_t got; (got = read (terminal, chunk, sizeof chunk)) > 0;)
    seen.append (chunk, static_cast<size_t> (got));
  close (terminal);
  int status;
  waitpid (child, &status, 0);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  EXPECT_EQ (seen, "\rquorl-history: sync: 65536 lines\r\033[K");
  EXPECT_EQ (read_file (w.s.root + "/stdout"),
             w[1].history () + ": synced with " + w[1].dir
                 + ": 70000 entries typed here, 1 from other machines\n");
  EXPECT_EQ (harness::split_lines (read_file (w[1].history ())).size (),
             70002u);
}

// What a sync refuses, saying why, and changing nothing.
TEST (QuorlHistorySync, RefusesWhatItCannotTrust)
{
  struct refusal
  {
    const char *what;
    std::function<std::vector<std::string> (world &)> plant;
    std::function<std::string (world &)> said;
  };
  const std::vector<refusal> refusals = {
    { "a state folder that others may change",
      [] (world &w) {
        fs::create_directories (w[0].state + "/quorl-history");
        chmod ((w[0].state + "/quorl-history").c_str (), 0777);
        return std::vector<std::string>{ "sync", w[0].dir };
      },
      [] (world &w) {
        return "quorl-history: " + w[0].state
               + "/quorl-history: others may change it (mode 0777)\n";
      } },
    { "a history outside HOME",
      [] (world &w) {
        harness::plant_history (w.s.root + "/elsewhere", "# away\n");
        return std::vector<std::string>{ "sync", w[0].dir, "--file",
                                         w.s.root + "/elsewhere" };
      },
      [] (world &w) {
        return "quorl-history: " + w.s.root
               + "/elsewhere/plugins/.history: not under HOME, by which "
                 "every machine names a history; not synced\n";
      } },
    { "a sync folder that is not there",
      [] (world &w) {
        return std::vector<std::string>{ "sync", w.s.root + "/nowhere" };
      },
      [] (world &w) {
        return "quorl-history: " + w.s.root + "/nowhere: not a folder\n";
      } },
  };
  for (const refusal &c : refusals)
    {
      SCOPED_TRACE (c.what);
      world w (FOLDER);
      w.type (w[0], { "# kept" });
      std::vector<std::string> args = c.plant (w);
      harness::quorl_result r = run_tool (w.s, args, on (w[0]));
      EXPECT_EQ (r.err, c.said (w));
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (read_file (w[0].history ()), "# kept\n");
      EXPECT_TRUE (fs::is_empty (w[0].dir));
    }
}

} // namespace
