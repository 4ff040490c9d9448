// The plug-in's workloads, each contender in its own fresh process and all of
// them interleaved round by round, printed as result rows (see stats.h):
// start-up and memory against the read floor (one read into a fresh buffer
// and a newline count), the fair floor (the bytes in fresh memory laid out as
// ours), reading the bytes with and without counting lines, the eager load
// (the plug-in as it was when it built every entry at start-up), the getline
// way, bash, zsh and fish, once right after a warm-up run and once after the
// machine sat idle; the first history after start-up, and the memory then
// held, against the eager load; listing against printf and bash; recording
// against the bare system calls it makes, and against bash and zsh; and
// quorl-history, which lies beside HISTORY_SO: search against grep and
// ripgrep, search --since against search alone, search --all against find,
// and stats against sort and uniq.
//
//   history_bench BIN_DIR HISTORY_SO WORK_DIR [--quick]
//                 [--only startup,memory,idle,first,listing,recording,search,
//                         search-all,stats,secrets] [--sizes N,N,...]
#include "context.h"
#include "stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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
// to reaping; aborts the bench if the child fails (exits with neither 0 nor
// ALSO_OK), since a figure from a failed run would be a lie.
outcome
run (const args &argv, const std::string &stdout_path = "/dev/null",
     int also_ok = 0)
{
  int report[2];
  if (pipe (report) != 0)
    std::abort ();
  double start = now_s ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      int in = open ("/dev/null", O_RDONLY);
      int out
          = open (stdout_path.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2 (in, 0);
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
  if (!WIFEXITED (status)
      || (WEXITSTATUS (status) != 0 && WEXITSTATUS (status) != also_ok))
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
  bool zsh = false, fish = false, rg = false; // the peers that are installed
  std::string eager; // the eager load's plug-in, when it was built
  int rounds = 11;
  int startup_rounds = 21; // p90 and max want more samples than a median
  int idle_rounds = 7;
  size_t record_lines = 100000;
  // zsh's append walks every entry of its list, so its cost a line grows
  // with the session: the shells are compared over one evening's lines.
  size_t shell_record_lines = 1000;
  // quorl-history's histories: the lines searched and counted, and the tree
  // that search --all walks.
  size_t tool_lines = 1000000;
  size_t tree_histories = 1000, tree_folders = 100000;
};

// Fish keeps its history in a format of its own: each PLAIN line as a
// "- cmd:" record with its backslashes and newlines escaped, and a time.
void
write_fish_history (const std::string &plain, const std::string &fish)
{
  std::ifstream in (plain, std::ios::binary);
  std::ofstream out (fish, std::ios::binary);
  long long when = 1700000000;
  for (std::string line; std::getline (in, line); when++)
    {
      std::string escaped;
      for (char c : line)
        escaped += c == '\\' ? std::string ("\\\\") : std::string (1, c);
      out << "- cmd: " << escaped << "\n  when: " << when << "\n";
    }
  if (!out)
    {
      std::fprintf (stderr, "history_bench: cannot write %s\n", fish.c_str ());
      std::exit (1);
    }
}

// WORK/hist-N/plugins/.history with N generated lines, made once, and the
// same lines for fish under WORK/hist-N/fish when fish is installed.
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
  std::string fish = dir + "/fish/fish/fish_history";
  if (s.fish && access (fish.c_str (), R_OK) != 0)
    {
      mkdir ((dir + "/fish").c_str (), 0755);
      mkdir ((dir + "/fish/fish").c_str (), 0755);
      write_fish_history (file, fish);
    }
  return dir;
}

struct contender
{
  std::string role, name;
  std::function<args (const std::string &dir, size_t lines)> command;
};

const std::string fair_floor = "fresh memory, our layout";
const std::string read_floor = "read floor";
const std::string eager_load = "eager load";

std::vector<contender>
loaders (const setup &s)
{
  std::vector<contender> c = {
    { "ours", "ours",
      [&] (auto &d, size_t) {
        return args{ s.bin + "/startup_child", "ours", d, s.so };
      } },
    { "floor", fair_floor,
      [&] (auto &d, size_t lines) {
        return args{ s.bin + "/layout_floor", d, std::to_string (lines) };
      } },
    { "floor", "read(2)",
      [&] (auto &d, size_t) {
        return args{ s.bin + "/startup_child", "read", d };
      } },
    { "floor", "read(2)+newline count",
      [&] (auto &d, size_t) {
        return args{ s.bin + "/startup_child", "read_count", d };
      } },
    { "floor", read_floor,
      [&] (auto &d, size_t) {
        return args{ s.bin + "/startup_child", "read_floor", d };
      } },
    { "peer", "getline+2 blocks",
      [&] (auto &d, size_t) {
        return args{ s.bin + "/startup_child", "getline", d };
      } },
    { "peer", "bash",
      [] (auto &d, size_t) {
        return args{ "bash",
                     "--norc",
                     "--noprofile",
                     "-c",
                     "HISTSIZE=-1; history -r \"$0\"",
                     d + "/plugins/.history" };
      } },
  };
  if (!s.eager.empty ())
    c.push_back (
        { "peer", eager_load, [&] (auto &d, size_t) {
           return args{ s.bin + "/startup_child", "ours", d, s.eager };
         } });
  if (s.zsh)
    c.push_back ({ "peer", "zsh", [] (auto &d, size_t) {
                    return args{ "zsh", "-f", "-c",
                                 "HISTSIZE=100000000; fc -R \"$0\"",
                                 d + "/plugins/.history" };
                  } });
  // Fish maps its file and finds every record when the history is first
  // asked for; the newest entry is the least that asks.
  if (s.fish)
    c.push_back ({ "peer", "fish", [&] (auto &d, size_t) {
                    return args{ "env",
                                 "XDG_DATA_HOME=" + d + "/fish",
                                 "XDG_CONFIG_HOME=" + s.work + "/fish-config",
                                 "fish",
                                 "-c",
                                 "builtin history search --max 1" };
                  } });
  return c;
}

// What the machine's memory looks like when a start-up begins: just freed by
// a run of the same contender, or handed back to the host after an idle
// pause.
enum class memory_state
{
  just_freed,
  after_idle
};

// Brings the machine into STATE before a timed run of ARGV. After idling,
// even an empty start-up meets memory handed back, so the run on an empty
// file idles too.
void
settle (const args &argv, memory_state state)
{
  if (state == memory_state::just_freed)
    run (argv);
  else
    sleep (3);
}

// Round by round, each contender's run on N lines paired with its run on an
// empty file: the difference is the load itself, without process start-up.
using samples = std::map<std::string, std::vector<double>>;

void
time_loads (const setup &s, const std::vector<contender> &all, size_t lines,
            int rounds, memory_state state, samples &ms, samples &bytes)
{
  std::string empty = history_dir (s, 0);
  std::string dir = history_dir (s, lines);
  for (int r = 0; r < rounds; r++)
    for (size_t k = 0; k < all.size (); k++)
      {
        const contender &c = all[(k + static_cast<size_t> (r)) % all.size ()];
        settle (c.command (dir, lines), state);
        outcome full = run (c.command (dir, lines));
        settle (c.command (empty, 0), state);
        outcome base = run (c.command (empty, 0));
        ms[c.name].push_back (1e3 * (full.seconds - base.seconds));
        bytes[c.name].push_back (1024 * (full.peak_kib - base.peak_kib)
                                 / static_cast<double> (lines));
      }
}

void
print_startup (const std::string &workload, size_t lines,
               const std::vector<contender> &all, samples &ms)
{
  std::vector<bench::figure> row;
  for (const contender &c : all)
    row.push_back ({ c.role, c.name, bench::summarize (ms[c.name]) });
  bench::print_row (workload, lines, "ms", row);
}

// Memory against the fair floor: the reads keep no records, so they are no
// floor here.
void
print_memory (const std::string &workload, size_t lines,
              const std::vector<contender> &all, samples &bytes)
{
  std::vector<bench::figure> row;
  for (const contender &c : all)
    if (c.role != "floor" || c.name == fair_floor)
      row.push_back ({ c.role, c.name, bench::summarize (bytes[c.name]) });
  bench::print_row (workload, lines, "bytes", row);
}

// Bash and zsh need seconds a run at ten million lines.
int
rounds_at (size_t lines, int rounds)
{
  return lines >= 10000000 ? std::min (rounds, 5) : rounds;
}

// Each size right after a warm-up run, and the sizes in IDLE_SIZES once more
// after 3 s idle: on a virtual machine that hands freed memory back to its
// host, every page touched after a pause is a slow one.
void
startup_and_memory (const setup &s, const std::vector<size_t> &sizes,
                    const std::set<size_t> &idle_sizes,
                    const std::set<std::string> &only)
{
  std::vector<contender> all = loaders (s);
  for (size_t lines : sizes)
    {
      if (only.count ("startup") || only.count ("memory"))
        {
          samples ms, bytes;
          time_loads (s, all, lines, rounds_at (lines, s.startup_rounds),
                      memory_state::just_freed, ms, bytes);
          if (only.count ("startup"))
            print_startup ("start-up, just freed", lines, all, ms);
          if (only.count ("memory"))
            print_memory ("memory per entry", lines, all, bytes);
        }
      if (only.count ("idle") && idle_sizes.count (lines))
        {
          samples ms, bytes;
          time_loads (s, all, lines, rounds_at (lines, s.idle_rounds),
                      memory_state::after_idle, ms, bytes);
          print_startup ("start-up after 3 s idle", lines, all, ms);
        }
    }
}

// Ours and the eager load started and asked for the history at once, as a
// whole process less the same on an empty file, in both memory conditions at
// each size; and the memory that each holds once it has listed.
void
first_history (const setup &s, const std::set<size_t> &sizes)
{
  auto child = [&] (const std::string &so) {
    return [&s, so] (auto &d, size_t) {
      return args{ s.bin + "/first_history_child", "ours", d, so };
    };
  };
  std::vector<contender> all = { { "ours", "ours", child (s.so) } };
  if (!s.eager.empty ())
    all.push_back ({ "peer", eager_load, child (s.eager) });
  for (size_t lines : sizes)
    {
      samples ms, bytes, idle_ms, idle_bytes;
      time_loads (s, all, lines, rounds_at (lines, s.startup_rounds),
                  memory_state::just_freed, ms, bytes);
      print_startup ("first history, just freed", lines, all, ms);
      print_memory ("memory per entry, listed", lines, all, bytes);
      time_loads (s, all, lines, rounds_at (lines, s.idle_rounds),
                  memory_state::after_idle, idle_ms, idle_bytes);
      print_startup ("first history after 3 s idle", lines, all, idle_ms);
    }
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
                                           "getrlimit",
                                           "getcwd" };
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

// LINES generated lines in WORK/record-LINES, and the folder DIR whose
// plugins/.history the recordings fill, emptied before each.
std::string
record_lines_file (const setup &s, size_t lines)
{
  std::string file = s.work + "/record-" + std::to_string (lines);
  if (access (file.c_str (), R_OK) != 0)
    run ({ s.bin + "/gen_history", std::to_string (lines) }, file);
  return file;
}

std::string
record_dir (const setup &s)
{
  std::string dir = s.work + "/record";
  mkdir (dir.c_str (), 0755);
  mkdir ((dir + "/plugins").c_str (), 0755);
  return dir;
}

// The filter that the rows with it ask of the plug-in.
const char *const secrets_filter = "QUORL_HISTCONTROL=secrets";

// The plug-in built without the record beside each line, beside ours.
std::string
without_records (const setup &s)
{
  return s.so.substr (0, s.so.rfind ('/') + 1) + "history_without_records.so";
}

// Microseconds a line that record_child MODE reports for LINES lines;
// "ours_secrets" is ours with the secrets filter asked for, and "without
// records" ours built without them.
double
record_us (const setup &s, const std::string &mode, const std::string &dir,
           const std::string &lines_file, size_t lines)
{
  unlink ((dir + "/plugins/.history").c_str ());
  unlink ((dir + "/plugins/.history.meta").c_str ());
  bool filter = mode == "ours_secrets";
  bool without = mode == "without records";
  args a = { s.bin + "/record_child", filter || without ? "ours" : mode, dir,
             lines_file };
  if (mode == "ours" || filter || without)
    a.push_back (without ? without_records (s) : s.so);
  if (filter)
    setenv ("QUORL_HISTCONTROL", "secrets", 1);
  double us = 1e-3 * run (a).reported_ns / static_cast<double> (lines);
  unsetenv ("QUORL_HISTCONTROL");
  return us;
}

void
recording (const setup &s)
{
  std::string lines_file = record_lines_file (s, s.record_lines);
  std::string dir = record_dir (s);
  const std::vector<std::string> modes
      = { "ours",      "without records", "bare_calls", "open_write_close",
          "kept_open", "ours_secrets" };
  std::map<std::string, std::vector<double>> us;
  for (int r = 0; r < s.rounds; r++)
    for (size_t k = 0; k < modes.size (); k++)
      {
        const std::string &mode
            = modes[(k + static_cast<size_t> (r)) % modes.size ()];
        us[mode].push_back (
            record_us (s, mode, dir, lines_file, s.record_lines));
      }
  bench::summary open_write_close = bench::summarize (us["open_write_close"]);
  bench::print_row (
      "recording one line", s.record_lines, "us",
      { { "ours", "ours", bench::summarize (us["ours"]) },
        { "floor", "without records",
          bench::summarize (us["without records"]) },
        { "floor", "bare calls", bench::summarize (us["bare_calls"]) },
        { "floor", "open+write+close", open_write_close },
        { "peer", "kept-open fd", bench::summarize (us["kept_open"]) } });
  bench::print_row (
      std::string ("recording one line, ") + secrets_filter, s.record_lines,
      "us",
      { { "ours", "ours", bench::summarize (us["ours_secrets"]) },
        { "floor", "without the filter", bench::summarize (us["ours"]) } });
  recording_calls (s, lines_file, dir, open_write_close);
}

// A whole start-up of the plug-in on an empty history, with the secrets
// filter asked for and without, interleaved: the filter must cost nothing
// until a line is recorded.
void
startup_with_filter (const setup &s)
{
  std::string empty = history_dir (s, 0);
  args command = { s.bin + "/startup_child", "ours", empty, s.so };
  samples ms;
  for (int r = 0; r < s.startup_rounds; r++)
    for (int k = 0; k < 2; k++)
      {
        bool filter = (k + r) % 2 == 0;
        if (filter)
          setenv ("QUORL_HISTCONTROL", "secrets", 1);
        run (command);
        outcome o = run (command);
        unsetenv ("QUORL_HISTCONTROL");
        ms[filter ? "with" : "without"].push_back (1e3 * o.seconds);
      }
  bench::print_row (
      std::string ("start-up, empty history, ") + secrets_filter, 0, "ms",
      { { "ours", "ours", bench::summarize (ms["with"]) },
        { "floor", "without the filter", bench::summarize (ms["without"]) } });
}

// A shell script that adds each line of the file $0 to the shell's history
// list, with APPEND after each to write it to the history file $1; without
// APPEND it is the same work less the recording. The file is forgotten
// before the shell exits, so that nothing is saved at exit.
std::string
shell_script (const std::string &shell, bool append)
{
  if (shell == "bash")
    return std::string ("mapfile -t L < \"$0\"; HISTFILE=$1; HISTFILESIZE=-1;"
                        " set -o history; for l in \"${L[@]}\"; do"
                        " history -s -- \"$l\";")
           + (append ? " history -a;" : "") + " done; unset HISTFILE";
  return std::string ("L=(\"${(@f)$(<$0)}\"); HISTFILE=$1;"
                      " HISTSIZE=100000000; SAVEHIST=100000000;"
                      " for l in \"$L[@]\"; do print -s -r -- \"$l\";")
         + (append ? " fc -AI;" : "") + " done; unset HISTFILE";
}

// Bash's append is `history -a`; zsh's is `fc -AI`, the append that its
// INC_APPEND_HISTORY makes after every command, and zsh writes its history
// only when interactive. A shell's figure is its run with the append less
// its run without, a line.
args
shell_recording (const std::string &shell, bool append,
                 const std::string &lines_file, const std::string &history)
{
  if (shell == "bash")
    return {
      "bash",     "--norc", "--noprofile", "-c", shell_script (shell, append),
      lines_file, history
    };
  return { "zsh",      "-f",   "-i", "-c", shell_script (shell, append),
           lines_file, history };
}

// Ours and its floor beside bash and zsh, each recording the same lines from
// an empty file.
void
recording_beside_shells (const setup &s)
{
  size_t lines = s.shell_record_lines;
  std::string lines_file = record_lines_file (s, lines);
  std::string dir = record_dir (s);
  std::string history = dir + "/shell_history";
  std::vector<std::string> modes = { "ours", "bare_calls", "bash" };
  if (s.zsh)
    modes.push_back ("zsh");
  std::map<std::string, std::vector<double>> us;
  for (int r = 0; r < s.rounds; r++)
    for (size_t k = 0; k < modes.size (); k++)
      {
        const std::string &mode
            = modes[(k + static_cast<size_t> (r)) % modes.size ()];
        if (mode == "ours" || mode == "bare_calls")
          {
            us[mode].push_back (record_us (s, mode, dir, lines_file, lines));
            continue;
          }
        unlink (history.c_str ());
        outcome with = run (shell_recording (mode, true, lines_file, history));
        unlink (history.c_str ());
        outcome without
            = run (shell_recording (mode, false, lines_file, history));
        us[mode].push_back (1e6 * (with.seconds - without.seconds)
                            / static_cast<double> (lines));
      }
  std::vector<bench::figure> row
      = { { "ours", "ours", bench::summarize (us["ours"]) },
          { "floor", "bare calls", bench::summarize (us["bare_calls"]) },
          { "peer", "bash", bench::summarize (us["bash"]) } };
  if (s.zsh)
    row.push_back ({ "peer", "zsh", bench::summarize (us["zsh"]) });
  bench::print_row ("recording one line, beside the shells", lines, "us", row);
}

// A contender of quorl-history's rows: its role and name, its command, and
// the locale it runs in.
struct tool_contender
{
  std::string role, name;
  args command;
  std::string locale;
};

// Runs C once with its output on OUT_PATH, in its locale; status 1, nothing
// found, is an outcome like any other here.
outcome
run_tool_contender (const tool_contender &c, const std::string &out_path)
{
  setenv ("LC_ALL", c.locale.c_str (), 1);
  outcome o = run (c.command, out_path, 1);
  unsetenv ("LC_ALL");
  return o;
}

std::string
read_whole (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  return { std::istreambuf_iterator<char> (in), {} };
}

std::vector<std::string_view>
lines_of (std::string_view text)
{
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size ();)
    {
      size_t end = text.find ('\n', at);
      if (end == std::string_view::npos)
        end = text.size ();
      lines.push_back (text.substr (at, end - at));
      at = end + 1;
    }
  return lines;
}

// Stops the bench with WHAT on stderr: the contenders of a row did not do
// the same work, so their times would compare nothing.
[[noreturn]] void
unequal (const std::string &what)
{
  std::fprintf (stderr, "history_bench: %s\n", what.c_str ());
  std::exit (1);
}

// Where contender C's output goes, one file each, so that it can be read
// back and checked.
std::string
output_of (const setup &s, const tool_contender &c)
{
  return s.work + "/out-" + c.name;
}

// Runs each of ALL once, untimed, for the output that the caller checks
// and to warm what it reads; what each printed, by name.
std::map<std::string, std::string>
outputs (const setup &s, const std::vector<tool_contender> &all)
{
  std::map<std::string, std::string> printed;
  for (const tool_contender &c : all)
    {
      run_tool_contender (c, output_of (s, c));
      printed[c.name] = read_whole (output_of (s, c));
    }
  return printed;
}

// Times ALL round by round, interleaved, and prints their row.
void
time_tool (const setup &s, const std::string &workload, size_t size,
           const std::vector<tool_contender> &all)
{
  std::map<std::string, std::vector<double>> ms;
  for (int r = 0; r < s.rounds; r++)
    for (size_t k = 0; k < all.size (); k++)
      {
        const tool_contender &c
            = all[(k + static_cast<size_t> (r)) % all.size ()];
        ms[c.name].push_back (
            1e3 * run_tool_contender (c, output_of (s, c)).seconds);
      }
  std::vector<bench::figure> row;
  for (const tool_contender &c : all)
    row.push_back ({ c.role, c.name, bench::summarize (ms[c.name]) });
  bench::print_row (workload, size, "ms", row);
}

std::string
tool_path (const setup &s)
{
  return s.so.substr (0, s.so.rfind ('/') + 1) + "quorl-history";
}

// What a search prints, in grep's form: ours prints its hits newest first
// as "N]\tTEXT", grep -n and ripgrep -n oldest first as "N:TEXT".
std::string
as_grep_prints (const std::string &ours)
{
  std::vector<std::string_view> lines = lines_of (ours);
  std::string out;
  for (auto line = lines.rbegin (); line != lines.rend (); ++line)
    {
      size_t label = line->find ("]\t");
      out.append (line->substr (0, label)).append (":");
      out.append (line->substr (label + 2)).append ("\n");
    }
  return out;
}

struct search_case
{
  std::string workload, pattern;
  bool regex;
};

// The patterns, in lines that gen_history writes: about 17% of them hold
// git, 0.08% journalctl -u nginx, 6% four digits in a row, 0.14% ls before
// README, 5.6% either of the alternatives, and none the rest.
const search_case search_cases[] = {
  { "search --fixed, many hits", "git", false },
  { "search --fixed, few hits", "journalctl -u nginx", false },
  { "search --fixed, no hit", "kubectl delete", false },
  { "search --regex, many hits", "[0-9]{4}", true },
  { "search --regex, few hits", "ls.*README", true },
  { "search --regex, no hit", "docker run -[a-z]+", true },
  { "search --regex, alternation", "tail -f|journalctl", true },
};

// Each search by ours, by GNU grep -n and by ripgrep -n on the same warm
// file, every output to a file of its own (grep, writing to /dev/null, would
// stop at the first hit). grep -F runs in the C locale, since ours matches a
// fixed pattern byte for byte; grep -E in C.UTF-8, since ours matches a
// regular expression by UTF-8 characters. Their outputs are checked to be
// the same lines before any is timed.
void
searches (const setup &s)
{
  std::string dir = history_dir (s, s.tool_lines);
  std::string file = dir + "/plugins/.history";
  std::string tool = tool_path (s);
  for (const search_case &c : search_cases)
    {
      std::string how = c.regex ? "-E" : "-F";
      std::vector<tool_contender> all = {
        { "ours",
          "ours",
          { tool, "search", c.regex ? "--regex" : "--fixed", "--", c.pattern,
            dir },
          "C.UTF-8" },
        { "peer",
          "grep " + how,
          { "grep", "-n", how, "--", c.pattern, file },
          c.regex ? "C.UTF-8" : "C" },
      };
      if (s.rg)
        {
          args rg = { "rg",           "--no-config", "-n",
                      "--no-heading", "--color",     "never" };
          if (!c.regex)
            rg.push_back ("-F");
          rg.insert (rg.end (), { "--", c.pattern, file });
          all.push_back ({ "peer", "ripgrep", rg, "C.UTF-8" });
        }
      std::map<std::string, std::string> printed = outputs (s, all);
      std::string ours = as_grep_prints (printed["ours"]);
      for (const auto &[name, out] : printed)
        if (name != "ours" && out != ours)
          unequal (c.workload + ": ours and " + name
                   + " print different lines");
      time_tool (s, c.workload, s.tool_lines, all);
    }
}

// WORK/hist-N-timed/plugins/.history: the lines of history_dir's history,
// made once, with a sidecar written anew each run as the library writes one,
// in which they were typed one after another in one session and folder,
// the oldest 100 days before NOW and the newest at it.
std::string
timed_history_dir (const setup &s, size_t lines, time_t now)
{
  std::string dir = s.work + "/hist-" + std::to_string (lines) + "-timed";
  std::string file = dir + "/plugins/.history";
  mkdir (dir.c_str (), 0755);
  mkdir ((dir + "/plugins").c_str (), 0700);
  std::string history
      = read_whole (history_dir (s, lines) + "/plugins/.history");
  if (access (file.c_str (), R_OK) != 0)
    {
      std::ofstream (file, std::ios::binary) << history;
      chmod (file.c_str (), 0600);
    }
  size_t entries = 0;
  for (char c : history)
    entries += c == '\n';
  const int64_t span = 100LL * 86400 * 1000, end = (int64_t) now * 1000;
  std::vector<history_context> of;
  for (size_t i = 0; i < entries; i++)
    of.push_back (
        { end - span
              + (int64_t) ((double) span * (double) i / (double) entries),
          0 });
  const history_origin origin = { 0x1234ULL, "bench", 5, "/bench", 6 };
  char *bytes = nullptr;
  size_t length = 0;
  if (!write_history_context (history.data (), history.size (), of.data (),
                              of.size (), &origin, 1, &bytes, &length))
    unequal ("cannot make the sidecar of " + file);
  std::string meta = file + HISTORY_CONTEXT_SUFFIX;
  std::ofstream (meta, std::ios::binary | std::ios::trunc)
      << std::string_view (bytes, length);
  chmod (meta.c_str (), 0600);
  free (bytes);
  return dir;
}

// search --since 30d, which reads the sidecar and keeps the last 30 of 100
// days, against the same search alone, which reads the history alone. Its
// hits must be the newest of search's, in the same order.
void
search_since (const setup &s)
{
  std::string dir = timed_history_dir (s, s.tool_lines, time (nullptr));
  for (const search_case &c : { search_cases[0], search_cases[1] })
    {
      std::string workload = c.workload;
      workload.replace (0, std::string ("search --fixed").size (),
                        "search --since");
      std::vector<tool_contender> all = {
        { "ours",
          "ours",
          { tool_path (s), "search", "--since", "30d", "--", c.pattern, dir },
          "C.UTF-8" },
        { "floor",
          "search alone",
          { tool_path (s), "search", "--", c.pattern, dir },
          "C.UTF-8" },
      };
      std::map<std::string, std::string> printed = outputs (s, all);
      const std::string &since = printed["ours"],
                        &alone = printed["search alone"];
      if (since.empty () || since.size () >= alone.size ()
          || alone.compare (0, since.size (), since) != 0)
        unequal (workload + ": its hits are not the newest of search's");
      time_tool (s, workload, s.tool_lines, all);
    }
}

// The secrets command over the generated history, which holds none, against
// search --regex with one pattern of few hits over the same file: the
// rules' gate must cost about what one pattern does. The user's own rules
// are kept out, by a configuration folder of the bench's own.
void
secrets_scan (const setup &s)
{
  std::string dir = history_dir (s, s.tool_lines);
  std::string tool = tool_path (s);
  std::string config = s.work + "/secrets-config";
  mkdir (config.c_str (), 0700);
  setenv ("XDG_CONFIG_HOME", config.c_str (), 1);
  std::vector<tool_contender> all = {
    { "ours", "ours", { tool, "secrets", dir }, "C.UTF-8" },
    { "floor",
      "search --regex, one pattern",
      { tool, "search", "--regex", "--", "ls.*README", dir },
      "C.UTF-8" },
  };
  outputs (s, all);
  time_tool (s, "secrets", s.tool_lines, all);
  unsetenv ("XDG_CONFIG_HOME");
}

// WORK/tree-H-F, made once: H folders with a history each, the same 1000
// generated lines, and F folders without, every one three levels down.
std::string
tree_root (const setup &s, const std::string &lines_file)
{
  std::string root = s.work + "/tree-" + std::to_string (s.tree_histories)
                     + "-" + std::to_string (s.tree_folders);
  if (access ((root + "/made").c_str (), F_OK) == 0)
    return root;
  std::string lines = read_whole (lines_file);
  auto make = [] (const std::string &dir, mode_t mode) {
    if (mkdir (dir.c_str (), mode) != 0 && errno != EEXIST)
      unequal ("cannot make " + dir);
  };
  for (const char *part : { "", "/projects", "/plain" })
    make (root + part, 0755);
  for (size_t h = 0; h < s.tree_histories; h++)
    {
      std::string group = root + "/projects/g" + std::to_string (h / 100);
      std::string home = group + "/p" + std::to_string (h);
      make (group, 0755);
      make (home, 0755);
      make (home + "/plugins", 0700);
      std::string file = home + "/plugins/.history";
      std::ofstream (file, std::ios::binary) << lines;
      chmod (file.c_str (), 0600);
    }
  for (size_t f = 0; f < s.tree_folders; f++)
    {
      std::string group = root + "/plain/d" + std::to_string (f / 1000);
      make (group, 0755);
      make (group + "/f" + std::to_string (f), 0755);
    }
  std::ofstream (root + "/made") << "\n";
  return root;
}

// search --all over the tree, against find looking for the same files
// alone: the least a walk that finds them does, reading none of them.
void
search_all (const setup &s)
{
  const std::string pattern = "git push";
  std::string lines_file = history_dir (s, 1000) + "/plugins/.history";
  std::string root = tree_root (s, lines_file);
  std::vector<tool_contender> all = {
    { "ours",
      "ours",
      { tool_path (s), "search", "--all", "--root", root, "--", pattern },
      "C.UTF-8" },
    { "floor",
      "find -path",
      { "find", root, "-path", "*/plugins/.history" },
      "C.UTF-8" },
  };
  std::map<std::string, std::string> printed = outputs (s, all);
  size_t per_history = 0;
  for (std::string_view line : lines_of (read_whole (lines_file)))
    per_history += line.find (pattern) != std::string_view::npos;
  if (lines_of (printed["find -path"]).size () != s.tree_histories
      || lines_of (printed["ours"]).size () != s.tree_histories * per_history)
    unequal ("search --all: ours or find missed some of the histories");
  time_tool (s, "search --all", s.tree_histories, all);
}

// The most used first words as (word, count), from stats' chart (lines of
// "  WORD  COUNT BAR" after "commands:") or from uniq -c ("  COUNT WORD").
std::vector<std::pair<std::string, long>>
top_words (const std::string &printed, bool ours)
{
  std::vector<std::pair<std::string, long>> top;
  bool chart = !ours;
  for (std::string_view line : lines_of (printed))
    {
      if (!chart)
        {
          chart = line == "commands:";
          continue;
        }
      std::istringstream in{ std::string (line) };
      std::string word;
      long count = 0;
      if (ours)
        in >> word >> count;
      else
        in >> count >> word;
      top.emplace_back (word, count);
    }
  return top;
}

// stats on the history, against its first words sorted and counted by sort
// and uniq in the C locale, as ours counts them, byte for byte. Both must
// rank the same counts, and the same words but where counts tie at the
// bottom of the chart, which each breaks in its own way.
void
stats (const setup &s)
{
  std::string dir = history_dir (s, s.tool_lines);
  std::string file = dir + "/plugins/.history";
  const std::string pipeline = "cut -d' ' -f1 \"$0\" | sort | uniq -c | "
                               "sort -rn | head";
  std::vector<tool_contender> all = {
    { "ours", "ours", { tool_path (s), "stats", dir }, "C.UTF-8" },
    { "peer",
      "first words, sort, uniq -c, sort -rn, head",
      { "sh", "-c", pipeline, file },
      "C" },
  };
  std::map<std::string, std::string> printed = outputs (s, all);
  auto ours = top_words (printed["ours"], true);
  auto theirs = top_words (printed[all[1].name], false);
  bool same = !ours.empty () && ours.size () == theirs.size ();
  for (size_t i = 0; same && i < ours.size (); i++)
    same = ours[i].second == theirs[i].second
           && (ours[i] == theirs[i] || ours[i].second == ours.back ().second);
  if (!same)
    unequal ("stats: ours and sort | uniq -c rank different words");
  time_tool (s, "stats", s.tool_lines, all);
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
          stderr, "usage: history_bench BIN_DIR HISTORY_SO WORK_DIR [--quick] "
                  "[--only startup,memory,idle,first,listing,recording,search,"
                  "search-all,stats,secrets] [--sizes N,...]\n");
      return 2;
    }
  setup s{ argv[1], argv[2], argv[3] };
  mkdir (s.work.c_str (), 0755);
  std::vector<size_t> sizes = { 10000, 100000, 1000000, 10000000 };
  std::set<std::string> only
      = { "startup",   "memory", "idle",       "first", "listing",
          "recording", "search", "search-all", "stats", "secrets" };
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
          s.shell_record_lines = 300;
          s.tool_lines = 100000;
          s.tree_histories = 100;
          s.tree_folders = 10000;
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
  for (auto [name, installed] :
       { std::pair{ "zsh", &s.zsh }, std::pair{ "fish", &s.fish },
         std::pair{ "rg", &s.rg } })
    if (!(*installed = on_path (name)))
      std::fprintf (stderr,
                    "history_bench: %s is not installed, so it is left out "
                    "as a peer\n",
                    name);
  // A full path, since each child opens it from the history's folder.
  if (char *eager = realpath ((s.bin + "/eager_history.so").c_str (), nullptr))
    {
      s.eager = eager;
      std::free (eager);
    }
  else
    std::fprintf (stderr, "history_bench: the eager load was not built (see "
                          "bench/CMakeLists.txt), so it is left out\n");
  // The sizes that the start-up goals are set for, or the largest one run.
  std::set<size_t> idle_sizes;
  for (size_t lines : sizes)
    if (lines >= 1000000)
      idle_sizes.insert (lines);
  if (idle_sizes.empty ())
    idle_sizes.insert (sizes.back ());
  startup_and_memory (s, sizes, idle_sizes, only);
  if (only.count ("first"))
    first_history (s, idle_sizes);
  if (only.count ("startup"))
    startup_with_filter (s);
  if (only.count ("listing"))
    listing (s, std::min<size_t> (sizes.back (), 1000000));
  if (only.count ("recording"))
    {
      recording (s);
      recording_beside_shells (s);
    }
  if (only.count ("search"))
    {
      searches (s);
      search_since (s);
    }
  if (only.count ("search-all"))
    search_all (s);
  if (only.count ("stats"))
    stats (s);
  if (only.count ("secrets"))
    secrets_scan (s);
  return 0;
}
