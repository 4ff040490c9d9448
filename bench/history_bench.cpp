// The plug-in's workloads, each contender in its own fresh process and all of
// them interleaved round by round, printed as result rows (see stats.h):
// start-up and memory against reading the bytes, the getline way, bash and
// zsh, and start-up once more after the machine sat idle; listing against
// printf and bash; recording against the bare system calls.
//
//   history_bench BIN_DIR HISTORY_SO WORK_DIR [--quick]
//                 [--only startup,memory,idle,listing,recording] [--sizes N,N,...]
#include "stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using args = std::vector<std::string>;

struct outcome
{
  double seconds = 0;
  double peak_kib = 0;
  double reported_ns = 0; // what the child wrote to descriptor 3, if anything
};

double
now_s ()
{
  timespec t;
  clock_gettime (CLOCK_MONOTONIC, &t);
  return static_cast<double> (t.tv_sec)
         + 1e-9 * static_cast<double> (t.tv_nsec);
}

// Runs ARGV with stdout on STDOUT_PATH and descriptor 3 on a pipe, from fork
// to reaping; aborts the bench if the child fails, since a figure from a
// failed run would be a lie.
outcome
run (const args &argv, const std::string &stdout_path = "/dev/null")
{
  int report[2];
  if (pipe (report) != 0)
    std::abort ();
  double start = now_s ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      int out
          = open (stdout_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2 (out, 1);
      dup2 (report[1], 3);
      std::vector<char *> cargv;
      for (const std::string &a : argv)
        cargv.push_back (const_cast<char *> (a.c_str ()));
      cargv.push_back (nullptr);
      execvp (cargv[0], cargv.data ());
      _exit (127);
    }
  close (report[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read (report[0], buffer, sizeof buffer)) > 0)
    text.append (buffer, static_cast<size_t> (got));
  close (report[0]);
  int status;
  rusage usage;
  wait4 (pid, &status, 0, &usage);
  outcome o;
  o.seconds = now_s () - start;
  o.peak_kib = static_cast<double> (usage.ru_maxrss);
  o.reported_ns = text.empty () ? 0 : std::strtod (text.c_str (), nullptr);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
      std::fprintf (stderr, "history_bench: %s failed\n", argv[0].c_str ());
      std::exit (1);
    }
  return o;
}

bool
on_path (const std::string &program)
{
  std::istringstream path (std::getenv ("PATH") ? std::getenv ("PATH") : "");
  for (std::string dir; std::getline (path, dir, ':');)
    if (access ((dir + "/" + program).c_str (), X_OK) == 0)
      return true;
  return false;
}

struct setup
{
  std::string bin, so, work;
  int rounds = 11;
  int startup_rounds = 21; // p90 and max want more samples than a median
  int idle_rounds = 5;
  size_t record_lines = 100000;
};

// WORK/hist-N/plugins/.history with N generated lines, made once.
std::string
history_dir (const setup &s, size_t lines)
{
  std::string dir = s.work + "/hist-" + std::to_string (lines);
  std::string file = dir + "/plugins/.history";
  if (access (file.c_str (), R_OK) != 0)
    {
      mkdir (dir.c_str (), 0755);
      mkdir ((dir + "/plugins").c_str (), 0755);
      run ({ s.bin + "/gen_history", std::to_string (lines) }, file);
    }
  return dir;
}

struct contender
{
  std::string role, name;
  std::function<args (const std::string &dir)> command;
};

std::vector<contender>
loaders (const setup &s)
{
  std::vector<contender> c
      = { { "ours", "ours",
            [&] (auto &d) {
              return args{ s.bin + "/startup_child", "ours", d, s.so };
            } },
          { "floor", "read(2)",
            [&] (auto &d) {
              return args{ s.bin + "/startup_child", "read", d };
            } },
          { "peer", "getline+2 blocks",
            [&] (auto &d) {
              return args{ s.bin + "/startup_child", "getline", d };
            } },
          { "peer", "bash", [] (auto &d) {
             return args{ "bash",
                          "--norc",
                          "--noprofile",
                          "-c",
                          "HISTSIZE=-1; history -r \"$0\"",
                          d + "/plugins/.history" };
           } } };
  if (on_path ("zsh"))
    c.push_back ({ "peer", "zsh", [] (auto &d) {
                    return args{ "zsh", "-f", "-c",
                                 "HISTSIZE=100000000; fc -R \"$0\"",
                                 d + "/plugins/.history" };
                  } });
  return c;
}

// Round by round, each contender's run on N lines paired with its run on an
// empty file: the difference is the load itself, without process start-up.
// IDLE_S seconds of sleep before each run on N lines let the machine take its
// free memory back first.
using samples = std::map<std::string, std::vector<double>>;

void
time_loads (const setup &s, const std::vector<contender> &all, size_t lines,
            int rounds, unsigned idle_s, samples &ms, samples &bytes)
{
  std::string empty = history_dir (s, 0);
  std::string dir = history_dir (s, lines);
  for (int r = 0; r < rounds; r++)
    for (size_t k = 0; k < all.size (); k++)
      {
        const contender &c = all[(k + static_cast<size_t> (r)) % all.size ()];
        if (idle_s > 0)
          sleep (idle_s);
        outcome full = run (c.command (dir));
        outcome base = run (c.command (empty));
        ms[c.name].push_back (1e3 * (full.seconds - base.seconds));
        bytes[c.name].push_back (1024 * (full.peak_kib - base.peak_kib)
                                 / static_cast<double> (lines));
      }
}

void
startup_and_memory (const setup &s, const std::vector<size_t> &sizes,
                    bool startup, bool memory)
{
  std::vector<contender> all = loaders (s);
  for (size_t lines : sizes)
    {
      samples ms, bytes;
      // Bash needs seconds a run at ten million lines.
      int rounds = lines >= 10000000 ? std::min (s.startup_rounds, 5)
                                     : s.startup_rounds;
      time_loads (s, all, lines, rounds, 0, ms, bytes);
      if (startup)
        {
          std::vector<bench::figure> row;
          for (const contender &c : all)
            row.push_back ({ c.role, c.name, bench::summarize (ms[c.name]) });
          bench::print_row ("start-up", lines, "ms", row);
        }
      if (memory)
        {
          std::vector<bench::figure> row;
          for (const contender &c : all)
            if (c.name != "read(2)")
              row.push_back ({ c.name == "getline+2 blocks" ? "floor" : c.role,
                               c.name, bench::summarize (bytes[c.name]) });
          bench::print_row ("memory per entry", lines, "bytes", row);
        }
    }
}

// For information: on a virtual machine that hands freed memory back to its
// host, every page touched after a pause is a slow one.
void
startup_after_idle (const setup &s, size_t lines)
{
  std::vector<contender> all;
  for (const contender &c : loaders (s))
    if (c.name == "ours" || c.name == "read(2)")
      all.push_back (c);
  samples ms, bytes;
  time_loads (s, all, lines, s.idle_rounds, 3, ms, bytes);
  std::vector<bench::figure> row;
  for (const contender &c : all)
    row.push_back ({ c.role, c.name, bench::summarize (ms[c.name]) });
  bench::print_row ("start-up after 3 s idle", lines, "ms", row);
}

void
listing (const setup &s, size_t lines)
{
  std::string dir = history_dir (s, lines);
  std::string file = dir + "/plugins/.history";
  std::vector<double> ours, floor, bash;
  for (int r = 0; r < s.rounds; r++)
    {
      ours.push_back (
          1e-6
          * run ({ s.bin + "/listing_child", "ours", dir, s.so }).reported_ns);
      floor.push_back (
          1e-6 * run ({ s.bin + "/listing_child", "stdio", dir }).reported_ns);
      outcome listed
          = run ({ "bash", "--norc", "--noprofile", "-c",
                   "HISTSIZE=-1; history -r \"$0\"; history", file });
      outcome loaded = run ({ "bash", "--norc", "--noprofile", "-c",
                              "HISTSIZE=-1; history -r \"$0\"", file });
      bash.push_back (1e3 * (listed.seconds - loaded.seconds));
    }
  bench::print_row (
      "listing", lines, "ms",
      { { "ours", "ours", bench::summarize (ours) },
        { "floor", "printf, 1 MiB buffer", bench::summarize (floor) },
        { "peer", "bash", bench::summarize (bash) } });
}

// What each system call that recording may make costs alone, against the
// open+write+close floor FLOOR of the same run: the ratio is its share of
// the floor.
void
recording_calls (const setup &s, const std::string &lines_file,
                 const std::string &dir, bench::summary floor)
{
  const std::vector<std::string> calls = { "open+close",
                                           "open+flock+close",
                                           "write",
                                           "writev of 3",
                                           "statx without times",
                                           "geteuid",
                                           "pread of 2",
                                           "lseek",
                                           "sigprocmask pair",
                                           "open folder+fstat+close",
                                           "getrlimit" };
  std::map<std::string, std::vector<double>> us;
  for (int r = 0; r < s.rounds; r++)
    for (size_t k = 0; k < calls.size (); k++)
      {
        const std::string &call
            = calls[(k + static_cast<size_t> (r)) % calls.size ()];
        unlink ((dir + "/plugins/.history").c_str ());
        outcome o
            = run ({ s.bin + "/record_child", "call", dir, lines_file, call });
        us[call].push_back (1e-3 * o.reported_ns
                            / static_cast<double> (s.record_lines));
      }
  for (const std::string &call : calls)
    bench::print_row ("recording: " + call, s.record_lines, "us",
                      { { "ours", call, bench::summarize (us[call]) },
                        { "floor", "open+write+close", floor } });
}

void
recording (const setup &s)
{
  std::string lines_file
      = s.work + "/record-" + std::to_string (s.record_lines);
  if (access (lines_file.c_str (), R_OK) != 0)
    run ({ s.bin + "/gen_history", std::to_string (s.record_lines) },
         lines_file);
  std::string dir = s.work + "/record";
  mkdir (dir.c_str (), 0755);
  mkdir ((dir + "/plugins").c_str (), 0755);
  std::vector<std::pair<std::string, std::string>> modes
      = { { "ours", "ours" },
          { "floor", "open_write_close" },
          { "peer", "kept_open" } };
  std::map<std::string, std::vector<double>> us;
  for (int r = 0; r < s.rounds; r++)
    for (size_t k = 0; k < modes.size (); k++)
      {
        const std::string &mode
            = modes[(k + static_cast<size_t> (r)) % modes.size ()].second;
        unlink ((dir + "/plugins/.history").c_str ());
        args a = { s.bin + "/record_child", mode, dir, lines_file };
        if (mode == "ours")
          a.push_back (s.so);
        us[mode].push_back (1e-3 * run (a).reported_ns
                            / static_cast<double> (s.record_lines));
      }
  bench::print_row (
      "recording one line", s.record_lines, "us",
      { { "ours", "ours", bench::summarize (us["ours"]) },
        { "floor", "open+write+close",
          bench::summarize (us["open_write_close"]) },
        { "peer", "kept-open fd", bench::summarize (us["kept_open"]) } });
  recording_calls (s, lines_file, dir,
                   bench::summarize (us["open_write_close"]));
}

std::vector<size_t>
parse_sizes (const std::string &list)
{
  std::vector<size_t> sizes;
  std::istringstream in (list);
  for (std::string item; std::getline (in, item, ',');)
    sizes.push_back (std::strtoull (item.c_str (), nullptr, 10));
  return sizes;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 4)
    {
      std::fprintf (
          stderr,
          "usage: history_bench BIN_DIR HISTORY_SO WORK_DIR [--quick] "
          "[--only startup,memory,idle,listing,recording] [--sizes N,...]\n");
      return 2;
    }
  setup s{ argv[1], argv[2], argv[3] };
  mkdir (s.work.c_str (), 0755);
  std::vector<size_t> sizes = { 10000, 100000, 1000000, 10000000 };
  std::set<std::string> only
      = { "startup", "memory", "idle", "listing", "recording" };
  for (int i = 4; i < argc; i++)
    {
      std::string a = argv[i];
      if (a == "--quick")
        {
          sizes = { 10000, 100000 };
          s.rounds = 5;
          s.startup_rounds = 5;
          s.idle_rounds = 3;
          s.record_lines = 10000;
        }
      else if (a == "--only" && i + 1 < argc)
        {
          std::istringstream in (argv[++i]);
          only.clear ();
          for (std::string item; std::getline (in, item, ',');)
            only.insert (item);
        }
      else if (a == "--sizes" && i + 1 < argc)
        {
          sizes = parse_sizes (argv[++i]);
        }
      else
        {
          std::fprintf (stderr, "history_bench: unknown argument %s\n",
                        a.c_str ());
          return 2;
        }
    }
  if (only.count ("startup") || only.count ("memory"))
    startup_and_memory (s, sizes, only.count ("startup") > 0,
                        only.count ("memory") > 0);
  if (only.count ("idle"))
    startup_after_idle (s, std::min<size_t> (sizes.back (), 1000000));
  if (only.count ("listing"))
    listing (s, std::min<size_t> (sizes.back (), 1000000));
  if (only.count ("recording"))
    recording (s);
  return 0;
}
