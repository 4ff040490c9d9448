// The Ctrl-R picker as a person meets it: quorl at a pseudo-terminal on a
// history of N generated lines (with their many repeats, and again with
// every line made distinct, the picker's worst case), Ctrl-R typed, then a
// query a key at a time, each timed from the key's write to the frame that
// shows its query; against fzf --filter on the same lines, a process that
// reads them all and filters them, since the picker's own work at a key is
// the same. Then Ctrl-R in the everywhere scope, the same history and a
// sync folder's journal of another machine beside it, to the first screen
// and to every entry. Rows as stats.h prints them.
//
//   picker_bench QUORL GEN_HISTORY WORK_DIR [--quick]
#include "stats.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

double
now_ms ()
{
  timespec t;
  clock_gettime (CLOCK_MONOTONIC, &t);
  return 1e3 * static_cast<double> (t.tv_sec)
         + 1e-6 * static_cast<double> (t.tv_nsec);
}

[[noreturn]] void
fail (const std::string &why)
{
  std::fprintf (stderr, "picker_bench: %s\n", why.c_str ());
  std::exit (1);
}

struct terminal
{
  pid_t pid = -1;
  int master = -1;
  std::string seen;
  size_t mark = 0; // where the next wait looks from
};

// The environment of a quorl that the picker opens in everywhere, with
// HOME, which names the sync folder, set; empty: the one given.
struct everywhere_home
{
  std::string home;
};

terminal
start_quorl (const std::string &quorl, const std::string &dir,
             const everywhere_home &everywhere = {})
{
  terminal t;
  winsize size{ 40, 160, 0, 0 };
  t.pid = forkpty (&t.master, nullptr, nullptr, &size);
  if (t.pid == 0)
    {
      if (chdir (dir.c_str ()) != 0)
        _exit (120);
      setenv ("TERM", "xterm", 1);
      setenv ("LANG", "C.UTF-8", 1);
      if (!everywhere.home.empty ())
        {
          setenv ("HOME", everywhere.home.c_str (), 1);
          setenv ("QUORL_PICKER_SCOPE", "everywhere", 1);
          unsetenv ("XDG_CONFIG_HOME");
          unsetenv ("XDG_STATE_HOME");
        }
      execl (quorl.c_str (), quorl.c_str (), static_cast<char *> (nullptr));
      _exit (121);
    }
  return t;
}

// Waits until FOUND holds for what the terminal showed since the mark, and
// returns the time it did; the mark then moves past it.
template <typename F>
double
wait_for (terminal &t, F found, const char *what)
{
  double deadline = now_ms () + 60000;
  for (;;)
    {
      size_t end = found (std::string_view (t.seen).substr (t.mark));
      if (end != std::string_view::npos)
        {
          double at = now_ms ();
          t.mark += end;
          return at;
        }
      pollfd p{ t.master, POLLIN, 0 };
      if (now_ms () > deadline || poll (&p, 1, 60000) <= 0)
        fail (std::string ("quorl never showed ") + what
              + "; it showed: " + t.seen.substr (t.mark, 2000));
      char chunk[65536];
      ssize_t got = read (t.master, chunk, sizeof chunk);
      if (got <= 0)
        fail (std::string ("quorl ended before it showed ") + what);
      t.seen.append (chunk, static_cast<size_t> (got));
    }
}

void
type (terminal &t, const std::string &keys)
{
  t.mark = t.seen.size ();
  if (write (t.master, keys.data (), keys.size ())
      != static_cast<ssize_t> (keys.size ()))
    fail ("cannot type");
}

// The end of the first count "M/N" (N > 0) that ends a query line of the
// scope LABEL in TEXT, with or without the "+" of entries still to come;
// the line ends where the attributes are reset.
size_t
count_end (std::string_view text, bool complete, size_t distinct,
           const std::string &label)
{
  for (size_t at = text.find (label); at != text.npos;
       at = text.find (label, at + 1))
    {
      size_t end = text.find ('\x1b', at);
      if (end == text.npos)
        return end;
      std::string_view line = text.substr (at, end - at);
      bool more = line.ends_with ('+');
      if (more)
        line.remove_suffix (1);
      size_t slash = line.rfind ('/');
      if (slash == line.npos)
        continue;
      size_t all = std::strtoull (line.data () + slash + 1, nullptr, 10);
      if (all > 0 && (!complete || (!more && all == distinct)))
        return end;
    }
  return text.npos;
}

// The end of a query line that shows QUERY whole: the padding follows it.
size_t
query_end (std::string_view text, const std::string &query)
{
  std::string line = "folder> " + query + "  ";
  size_t at = text.find (line);
  return at == std::string_view::npos ? at : at + line.size ();
}

struct samples
{
  std::vector<double> first_screen, all_in, first_key, later_keys;
};

// One round: a fresh quorl, Ctrl-R, then, but in everywhere, "git push" a
// key at a time and back again with Backspace.
void
round (const std::string &quorl, const std::string &dir, size_t distinct,
       samples &s, const everywhere_home &everywhere = {})
{
  std::string label = everywhere.home.empty () ? "folder> " : "everywhere> ";
  terminal t = start_quorl (quorl, dir, everywhere);
  wait_for (
      t,
      [] (std::string_view v) {
        size_t at = v.find ("quorl> ");
        return at == v.npos ? at : at + 7;
      },
      "its prompt");
  type (t, "\x12");
  double typed = now_ms ();
  s.first_screen.push_back (wait_for (
                                t,
                                [&] (std::string_view v) {
                                  return count_end (v, false, distinct, label);
                                },
                                "a first screen")
                            - typed);
  s.all_in.push_back (wait_for (
                          t,
                          [&] (std::string_view v) {
                            return count_end (v, true, distinct, label);
                          },
                          "every entry")
                      - typed);
  if (!everywhere.home.empty ())
    {
      type (t, "\x07\x04");
      int status;
      waitpid (t.pid, &status, 0);
      close (t.master);
      return;
    }
  // A blank alone changes nothing that shows but the cursor: it goes with
  // the key after it, and Backspace stops before it.
  const std::vector<std::string> steps
      = { "g",       "gi",       "git",     "git p",  "git pu",
          "git pus", "git push", "git pus", "git pu", "git p" };
  std::string shown = "";
  for (size_t k = 0; k < steps.size (); k++)
    {
      const std::string &next = steps[k];
      type (t, next.size () > shown.size () ? next.substr (shown.size ())
                                            : std::string ("\x7f"));
      double at = now_ms ();
      double done = wait_for (
          t, [&] (std::string_view v) { return query_end (v, next); },
          "the query");
      (k == 0 ? s.first_key : s.later_keys).push_back (done - at);
      shown = next;
    }
  type (t, "\x07\x04");
  int status;
  waitpid (t.pid, &status, 0);
  close (t.master);
}

// fzf --filter QUERY reading FILE, from fork to its end.
double
fzf_filter (const std::string &file, const std::string &query)
{
  double start = now_ms ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      int in = open (file.c_str (), O_RDONLY);
      int out = open ("/dev/null", O_WRONLY);
      dup2 (in, 0);
      dup2 (out, 1);
      execlp ("fzf", "fzf", "--filter", query.c_str (),
              static_cast<char *> (nullptr));
      _exit (127);
    }
  int status;
  waitpid (pid, &status, 0);
  // fzf --filter ends with 1 when nothing matched.
  if (!WIFEXITED (status) || WEXITSTATUS (status) > 1)
    fail ("fzf --filter failed (is fzf installed?)");
  return now_ms () - start;
}

// A HOME under WORK whose sync.conf names a sync folder that holds a
// history of another machine only, its journal of ENTRIES entries, each
// text its own, a second apart up to now.
everywhere_home
make_everywhere_home (const std::string &work, size_t entries)
{
  char *real = realpath (work.c_str (), nullptr);
  if (real == nullptr)
    fail ("no folder " + work);
  std::string home = std::string (real) + "/picker-everywhere-home";
  std::free (real);
  std::string config = home + "/.config/quorl-history", sync = home + "/sync";
  for (const std::string &folder :
       { home, home + "/.config", config, sync, sync + "/proj" })
    mkdir (folder.c_str (), 0700);
  std::ofstream (config + "/sync.conf") << sync << "\n";
  chmod ((config + "/sync.conf").c_str (), 0600);
  std::string journal = sync + "/proj/00000000000000aa.journal";
  std::ofstream out (journal);
  out << "quorl-history journal 1 00000000000000aa 0 laptop\nH 0 laptop\n";
  long long now = static_cast<long long> (time (nullptr)) * 1000;
  for (size_t i = 1; i <= entries; i++)
    out << "E " << i << " "
        << now - static_cast<long long> (entries - i) * 1000
        << " 0 - - echo from the laptop " << i << "\n";
  out.close ();
  chmod (journal.c_str (), 0600);
  return { home };
}

// The texts the picker shows once each: lines up to a NUL, not blank.
size_t
distinct_entries (const std::string &file)
{
  std::ifstream in (file, std::ios::binary);
  std::set<std::string> texts;
  for (std::string line; std::getline (in, line);)
    {
      line = line.substr (0, line.find ('\0'));
      if (line.find_first_not_of (" \t") != std::string::npos)
        texts.insert (line);
    }
  return texts.size ();
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc < 4)
    {
      std::fprintf (
          stderr,
          "usage: picker_bench QUORL GEN_HISTORY WORK_DIR [--quick]\n");
      return 2;
    }
  char *resolved = realpath (argv[1], nullptr);
  if (resolved == nullptr)
    fail (std::string ("no quorl at ") + argv[1]);
  std::string quorl = resolved, gen = argv[2], work = argv[3];
  std::free (resolved);
  bool quick = argc > 4 && std::string (argv[4]) == "--quick";
  size_t lines = quick ? 100000 : 1000000;
  int rounds = quick ? 3 : 9;
  mkdir (work.c_str (), 0755);
  for (bool distinct_lines : { false, true })
    {
      std::string dir = work + "/picker-" + std::to_string (lines)
                        + (distinct_lines ? "-distinct" : "");
      std::string file = dir + "/plugins/.history";
      if (access (file.c_str (), R_OK) != 0)
        {
          mkdir (dir.c_str (), 0755);
          mkdir ((dir + "/plugins").c_str (), 0700);
          std::string command
              = gen + " " + std::to_string (lines)
                + (distinct_lines ? " | awk '{ print $0 \" #\" NR }'" : "")
                + " > " + file;
          if (std::system (command.c_str ()) != 0)
            fail ("cannot make " + file);
        }
      chmod (file.c_str (), 0600);
      size_t distinct = distinct_entries (file);
      samples s;
      std::vector<double> fzf_empty, fzf_g, fzf_query;
      for (int r = 0; r < rounds; r++)
        {
          round (quorl, dir, distinct, s);
          fzf_empty.push_back (fzf_filter (file, ""));
          fzf_g.push_back (fzf_filter (file, "g"));
          fzf_query.push_back (fzf_filter (file, "git push"));
        }
      std::string kind = distinct_lines ? ", distinct lines" : "";
      auto row = [&] (const std::string &workload,
                      const std::vector<double> &ours, const char *peer,
                      const std::vector<double> &theirs) {
        bench::print_row ("picker: " + workload + kind, lines, "ms",
                          { { "ours", "ours", bench::summarize (ours) },
                            { "peer", peer, bench::summarize (theirs) } });
      };
      row ("Ctrl-R to the first screen", s.first_screen, "fzf --filter ''",
           fzf_empty);
      row ("Ctrl-R to every entry in", s.all_in, "fzf --filter ''", fzf_empty);
      row ("the first key, g", s.first_key, "fzf --filter g", fzf_g);
      row ("each later key, git push and back", s.later_keys,
           "fzf --filter 'git push'", fzf_query);
      if (distinct_lines)
        continue;
      size_t journal = lines / 10;
      everywhere_home everywhere = make_everywhere_home (work, journal);
      samples e;
      std::vector<double> fzf_again;
      for (int r = 0; r < rounds; r++)
        {
          round (quorl, dir, distinct + journal, e, everywhere);
          fzf_again.push_back (fzf_filter (file, ""));
        }
      std::string beside = ", everywhere, a journal of "
                           + std::to_string (journal) + " beside";
      row ("Ctrl-R to the first screen" + beside, e.first_screen,
           "fzf --filter ''", fzf_again);
      row ("Ctrl-R to every entry in" + beside, e.all_in, "fzf --filter ''",
           fzf_again);
    }
  return 0;
}
