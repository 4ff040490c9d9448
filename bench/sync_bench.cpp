// quorl-history sync between three machines on one host, each with a
// history of N generated entries and their times in the sidecar, printed
// as result rows (see stats.h): the third machine's first sync, which
// merges all three, beside sort -m of the same lines with their times; a
// sync with 100 entries typed since, on the machine that typed them and on
// one that takes them in, through a shared folder; and the latter through
// git clones of one bare repository, beside git's own commands for it.
// Every timed run starts from the same files, copied back between runs.
//
//   sync_bench BIN_DIR TOOL WORK_DIR [--quick]
#include "context.h"
#include "stats.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{

using args = std::vector<std::string>;

double
now_ms ()
{
  timespec t;
  clock_gettime (CLOCK_MONOTONIC, &t);
  return 1e3 * static_cast<double> (t.tv_sec)
         + 1e-6 * static_cast<double> (t.tv_nsec);
}

// Runs ARGV in FOLDER with ENV added, output to OUT; the bench stops when
// it fails, since a figure from a failed run would be a lie. Its time.
double
run (const args &argv, const std::string &folder = ".",
     const std::map<std::string, std::string> &env = {},
     const std::string &out = "/dev/null")
{
  double start = now_ms ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      if (chdir (folder.c_str ()) != 0)
        _exit (126);
      for (const auto &[name, value] : env)
        setenv (name.c_str (), value.c_str (), 1);
      if (!freopen (out.c_str (), "w", stdout))
        _exit (126);
      std::vector<char *> cargv;
      for (const std::string &a : argv)
        cargv.push_back (const_cast<char *> (a.c_str ()));
      cargv.push_back (nullptr);
      execvp (cargv[0], cargv.data ());
      _exit (127);
    }
  int status;
  waitpid (pid, &status, 0);
  double took = now_ms () - start;
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
      std::fprintf (stderr, "sync_bench: %s failed in %s\n", argv[0].c_str (),
                    folder.c_str ());
      std::exit (1);
    }
  return took;
}

std::string
read_whole (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  return { std::istreambuf_iterator<char> (in), {} };
}

void
write_whole (const std::string &path, const std::string &bytes)
{
  std::ofstream (path, std::ios::binary | std::ios::trunc) << bytes;
  chmod (path.c_str (), 0600);
}

std::vector<std::string>
lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size ();)
    {
      size_t end = text.find ('\n', at);
      lines.push_back (text.substr (at, end - at));
      at = end + 1;
    }
  return lines;
}

const long long first_time = 1767225600000LL; // 2026-01-01, in ms

// The world of the bench: three machines' HOMEs and state folders, what
// they sync through, and the tool that syncs them.
struct world
{
  std::string tool, root;
  bool git;

  std::string home (int m) const
  {
    return root + "/m" + std::to_string (m) + "/home";
  }
  std::string dir (int m) const
  {
    return git ? root + "/m" + std::to_string (m) + "/clone"
               : root + "/shared";
  }
  std::map<std::string, std::string> env (int m) const
  {
    std::string top = root + "/m" + std::to_string (m);
    return { { "HOME", home (m) },
             { "XDG_STATE_HOME", top + "/state" },
             { "XDG_CONFIG_HOME", top + "/config" },
             { "GIT_CONFIG_NOSYSTEM", "1" },
             { "GIT_AUTHOR_NAME", "bench" },
             { "GIT_AUTHOR_EMAIL", "bench@example.org" },
             { "GIT_COMMITTER_NAME", "bench" },
             { "GIT_COMMITTER_EMAIL", "bench@example.org" } };
  }
  double sync (int m) const
  {
    args a = { tool, "sync" };
    if (git)
      a.push_back ("--git");
    a.push_back (dir (m));
    return run (a, home (m), env (m));
  }
  double git_in (int m, const args &more) const
  {
    args a = { "git", "-C", dir (m) };
    a.insert (a.end (), more.begin (), more.end ());
    return run (a, root, env (m));
  }
  void save (const std::string &as) const
  {
    run ({ "rm", "-rf", as });
    run ({ "cp", "-a", root, as });
  }
  void restore (const std::string &from) const
  {
    run ({ "rm", "-rf", root });
    run ({ "cp", "-a", from, root });
  }
};

// Machine M's history: LINES, and a sidecar that gives each its TIMES,
// all typed in one session of M's.
void
plant (const world &w, int m, const std::vector<std::string> &lines,
       const std::vector<long long> &times)
{
  std::string folder = w.home (m) + "/plugins", history;
  for (const std::string &line : lines)
    history += line + "\n";
  std::string host = "host" + std::to_string (m), where = w.home (m);
  history_origin origin = { 0x1000ULL + (uint64_t) m, host.data (),
                            host.size (), where.data (), where.size () };
  std::vector<history_context> contexts;
  for (long long t : times)
    contexts.push_back ({ t, 0 });
  char *meta = nullptr;
  size_t length = 0;
  if (!write_history_context (history.data (), history.size (),
                              contexts.data (), contexts.size (), &origin, 1,
                              &meta, &length))
    {
      std::fprintf (stderr, "sync_bench: cannot make a sidecar\n");
      std::exit (1);
    }
  write_whole (folder + "/.history", history);
  write_whole (folder + "/.history.meta", std::string (meta, length));
  free (meta);
}

// The lines of the three histories: gen_history's, dealt round robin, the
// K-th a second after the one before it, so that the merge of the three
// by time is gen_history's order again.
struct dealt
{
  std::vector<std::string> lines[3];
  std::vector<long long> times[3];
};

dealt
deal (const std::string &bin, const std::string &work, size_t each)
{
  std::string file = work + "/lines-" + std::to_string (3 * each);
  if (access (file.c_str (), R_OK) != 0)
    run ({ bin + "/gen_history", std::to_string (3 * each) }, ".", {}, file);
  std::vector<std::string> all = lines_of (read_whole (file));
  dealt d;
  for (size_t k = 0; k < all.size (); k++)
    {
      d.lines[k % 3].push_back (all[k]);
      d.times[k % 3].push_back (first_time + 1000 * (long long) k);
    }
  return d;
}

void
make_world (world &w, const dealt &d)
{
  run ({ "rm", "-rf", w.root });
  mkdir (w.root.c_str (), 0700);
  if (w.git)
    run ({ "git", "init", "-q", "--bare", "-b", "main", w.root + "/hub.git" },
         w.root, w.env (0));
  else
    mkdir ((w.root + "/shared").c_str (), 0700);
  for (int m = 0; m < 3; m++)
    {
      std::string top = w.root + "/m" + std::to_string (m);
      mkdir (top.c_str (), 0700);
      mkdir (w.home (m).c_str (), 0700);
      mkdir ((w.home (m) + "/plugins").c_str (), 0700);
      if (w.git)
        run ({ "git", "clone", "-q", w.root + "/hub.git", w.dir (m) }, w.root,
             w.env (m));
      plant (w, m, d.lines[m], d.times[m]);
    }
}

// 100 entries typed on machine M after everything else, as its shells
// append them: each line after the history, each record after the
// sidecar's, in a session of its own.
void
type_more (const world &w, int m, const dealt &d)
{
  long long last = d.times[0].back ();
  for (int k = 0; k < 3; k++)
    last = std::max (last, d.times[k].back ());
  std::string folder = w.home (m) + "/plugins";
  std::string history = read_whole (folder + "/.history");
  std::string meta = read_whole (folder + "/.history.meta");
  std::string host = "host" + std::to_string (m), where = w.home (m);
  history_origin origin = { 0x2000ULL + (uint64_t) m, host.data (),
                            host.size (), where.data (), where.size () };
  char line[HISTORY_ORIGIN_LINE_MAX (64, 256)];
  size_t length
      = format_context_origin (line, sizeof line, meta.size (), &origin);
  uint64_t label = meta.size ();
  meta.append (line, length);
  for (int k = 0; k < 100; k++)
    {
      std::string text = "make test # " + std::to_string (k);
      history_record r = { history.size (), text.size (),
                           history_context_hash (text.data (), text.size ()),
                           last + 1000 * (k + 1), label };
      length = format_context_record (line, sizeof line, &r);
      meta.append (line, length);
      history += text + "\n";
    }
  write_whole (folder + "/.history", history);
  write_whole (folder + "/.history.meta", meta);
}

std::vector<bench::figure>
row_of (const std::map<std::string, std::vector<double>> &ms,
        const std::vector<std::pair<std::string, std::string>> &names)
{
  std::vector<bench::figure> row;
  for (const auto &[role, name] : names)
    row.push_back ({ role, name, bench::summarize (ms.at (name)) });
  return row;
}

// The third machine's first sync, against sort -m of the three machines'
// lines, each after its time, as files sorted already.
void
first_sync (const world &w, const dealt &d, const std::string &saved,
            int rounds)
{
  std::vector<std::string> peers;
  for (int m = 0; m < 3; m++)
    {
      std::string tsv;
      for (size_t k = 0; k < d.lines[m].size (); k++)
        tsv += std::to_string (d.times[m][k]) + "\t" + d.lines[m][k] + "\n";
      peers.push_back (saved + "-m" + std::to_string (m) + ".tsv");
      write_whole (peers.back (), tsv);
    }
  std::string sorted = saved + "-sorted";
  args sort = { "env", "LC_ALL=C", "sort", "-m", "-o", sorted };
  sort.insert (sort.end (), peers.begin (), peers.end ());
  std::map<std::string, std::vector<double>> ms;
  for (int r = 0; r < rounds; r++)
    {
      w.restore (saved);
      ms["ours"].push_back (w.sync (2));
      ms["sort -m"].push_back (run (sort));
    }
  // Both merged the same lines in the same order.
  std::string ours = read_whole (w.home (2) + "/plugins/.history"), theirs;
  for (const std::string &line : lines_of (read_whole (sorted)))
    theirs += line.substr (line.find ('\t') + 1) + "\n";
  if (ours != theirs)
    {
      std::fprintf (stderr, "sync_bench: the sync and sort -m differ\n");
      std::exit (1);
    }
  bench::print_row (
      w.git ? "sync --git, third machine's first"
            : "sync, third machine's first",
      d.lines[0].size (), "ms",
      row_of (ms, { { "ours", "ours" }, { "peer", "sort -m" } }));
}

// A sync that finds 100 entries typed on machine 0 since the last: on it,
// and on machine 1 once machine 0 has synced.
void
hundred_new (const world &w, const dealt &d, const std::string &saved,
             int rounds)
{
  std::string typed = saved + "-typed";
  w.restore (saved);
  type_more (w, 0, d);
  w.save (typed);
  w.sync (0);
  std::string synced = saved + "-synced";
  w.save (synced);
  std::map<std::string, std::vector<double>> here, there;
  for (int r = 0; r < rounds; r++)
    {
      w.restore (typed);
      here["ours"].push_back (w.sync (0));
      w.restore (synced);
      there["ours"].push_back (w.sync (1));
    }
  // The machine that took them in holds what the one that typed them does,
  // the 100 at the end.
  std::string typed_there = read_whole (w.home (0) + "/plugins/.history");
  if (read_whole (w.home (1) + "/plugins/.history") != typed_there
      || !typed_there.ends_with ("make test # 99\n"))
    {
      std::fprintf (stderr, "sync_bench: the 100 entries did not come in\n");
      std::exit (1);
    }
  size_t all = 3 * d.lines[0].size () + 100;
  if (!w.git)
    {
      bench::print_row ("sync, 100 typed here", all, "ms",
                        row_of (here, { { "ours", "ours" } }));
      bench::print_row ("sync, 100 from another machine", all, "ms",
                        row_of (there, { { "ours", "ours" } }));
      return;
    }
  // git's own commands for the same change: a fetch and a merge of machine
  // 0's commit, then a line appended to machine 1's journal, as its sync
  // appends one, committed and pushed.
  std::string id = read_whole (w.root + "/m1/state/quorl-history/machine-id")
                       .substr (0, 16);
  std::string journal = "%2E/" + id + ".journal";
  std::map<std::string, std::vector<double>> git;
  for (int r = 0; r < rounds; r++)
    {
      w.restore (synced);
      double took = w.git_in (1, { "fetch", "--quiet", "origin" });
      took += w.git_in (1, { "merge", "--quiet", "--no-edit", "--no-stat",
                             "refs/remotes/origin/main" });
      std::ofstream (w.dir (1) + "/" + journal, std::ios::app)
          << "A 0000000000000000 1\n";
      took += w.git_in (1, { "add", "--", journal });
      took += w.git_in (1, { "commit", "--quiet", "-m", "floor" });
      took += w.git_in (1, { "push", "--quiet", "origin", "HEAD:main" });
      git["git's own commands"].push_back (took);
    }
  there.insert (git.begin (), git.end ());
  bench::print_row ("sync --git, 100 from another machine", all, "ms",
                    row_of (there, { { "ours", "ours" },
                                     { "floor", "git's own commands" } }));
}

void
bench_through (const std::string &tool, const std::string &work, bool git,
               const dealt &d, int rounds)
{
  world w{ tool, work + (git ? "/git" : "/folder"), git };
  make_world (w, d);
  w.sync (0);
  w.sync (1);
  std::string before_third = w.root + "-before-third";
  w.save (before_third);
  first_sync (w, d, before_third, rounds);
  for (int pass = 0; pass < 2; pass++)
    for (int m = 0; m < 3; m++)
      w.sync (m);
  std::string converged = w.root + "-converged";
  w.save (converged);
  hundred_new (w, d, converged, rounds);
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 4)
    {
      std::fprintf (stderr,
                    "usage: sync_bench BIN_DIR TOOL WORK_DIR [--quick]\n");
      return 2;
    }
  std::string bin = argv[1], tool = argv[2], work = argv[3];
  // The machines run in their HOMEs, and name their folders from there.
  char here[4096];
  if (work[0] != '/' && getcwd (here, sizeof here) != nullptr)
    work = std::string (here) + "/" + work;
  if (tool[0] != '/' && getcwd (here, sizeof here) != nullptr)
    tool = std::string (here) + "/" + tool;
  if (bin[0] != '/' && getcwd (here, sizeof here) != nullptr)
    bin = std::string (here) + "/" + bin;
  bool quick = argc > 4 && std::string (argv[4]) == "--quick";
  size_t each = quick ? 10000 : 100000;
  int rounds = quick ? 3 : 9;
  mkdir (work.c_str (), 0700);
  dealt d = deal (bin, work, each);
  bench_through (tool, work, false, d, rounds);
  bench_through (tool, work, true, d, rounds);
  return 0;
}
