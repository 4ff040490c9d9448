// Running programs, and at a terminal the job control that POSIX shells
// have: each program in its own process group in the foreground, Ctrl-C and
// Ctrl-Z reaching it rather than the shell, fg to resume a stopped one.
#include "shell.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The terminal's signals that would stop or end the shell itself; a program
// gets them back at their defaults.
const int job_control_signals[]
    = { SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU };

// Every disposition back at its default, but for what the shell's own parent
// ignored (nohup's SIGHUP), which programs inherit as in other shells.
void
reset_signals (const sigset_t &inherited_ignores)
{
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP
        && !sigismember (&inherited_ignores, sig))
      signal (sig, SIG_DFL);
  sigset_t none;
  sigemptyset (&none);
  sigprocmask (SIG_SETMASK, &none, nullptr);
}

// A file without the #! line is a script for sh, as with execvp.
void
exec_file (const std::string &path, std::vector<char *> &argv)
{
  execv (path.c_str (), argv.data ());
  if (errno != ENOEXEC)
    return;
  std::vector<char *> with_sh{ const_cast<char *> ("sh"),
                               const_cast<char *> (path.c_str ()) };
  with_sh.insert (with_sh.end (), argv.begin () + 1, argv.end ());
  execv ("/bin/sh", with_sh.data ());
  errno = ENOEXEC;
}

[[noreturn]] void
fail (const char *name, const char *reason, int status)
{
  std::fprintf (stderr, "quorl: %s: %s\n", name, reason);
  _exit (status);
}

// A name with a slash is a path; one without is looked for in PATH, where a
// folder that cannot be searched is only a folder without the program.
[[noreturn]] void
exec_command (std::vector<char *> &argv)
{
  const char *name = argv[0];
  struct stat st;
  if (std::strchr (name, '/') != nullptr)
    {
      if (stat (name, &st) == 0 && S_ISDIR (st.st_mode))
        fail (name, std::strerror (EISDIR), 126);
      exec_file (name, argv);
      fail (name, std::strerror (errno), errno == ENOENT ? 127 : 126);
    }
  if (*name == '\0')
    fail (name, "command not found", 127);
  bool found_unrunnable = false;
  for (const std::string &dir : program_folders ())
    {
      std::string candidate = dir + "/" + name;
      if (stat (candidate.c_str (), &st) != 0 || !S_ISREG (st.st_mode))
        continue;
      if (access (candidate.c_str (), X_OK) != 0)
        {
          found_unrunnable = true;
          continue;
        }
      exec_file (candidate, argv);
      fail (name, std::strerror (errno), 126);
    }
  if (found_unrunnable)
    fail (name, std::strerror (EACCES), 126);
  fail (name, "command not found", 127);
}

void
take_terminal (const shell &sh)
{
  tcsetpgrp (STDIN_FILENO, getpgrp ());
  tcsetattr (STDIN_FILENO, TCSADRAIN, &sh.shell_modes);
}

// A program ended by a signal, reported as bash reports it: the signal's
// description, with "(core dumped)" when it left a core. SIGINT is what the
// person at the terminal sent, and SIGPIPE what a reader that went away
// caused, so they go unsaid. At a terminal the prompt then starts on a line
// of its own, whatever the terminal echoed of the key that sent the signal.
void
report_signal (int status, bool at_terminal)
{
  int sig = WTERMSIG (status);
  if (sig != SIGINT && sig != SIGPIPE)
    std::fprintf (stderr, "%s%s\n", strsignal (sig),
                  WCOREDUMP (status) ? " (core dumped)" : "");
  else if (at_terminal)
    std::fputc ('\n', stderr);
}

// Waits for the program in process group PGID (led by it) to end or stop.
int
wait_for (shell &sh, pid_t pgid, const std::string &command)
{
  int status = 0;
  pid_t got;
  while ((got = waitpid (pgid, &status, sh.job_control ? WUNTRACED : 0)) < 0
         && errno == EINTR)
    {
    }
  if (got < 0)
    {
      std::fprintf (stderr, "quorl: wait: %s\n", std::strerror (errno));
      if (sh.job_control)
        take_terminal (sh);
      return 1;
    }
  if (!sh.job_control)
    {
      if (!WIFSIGNALED (status))
        return WEXITSTATUS (status);
      report_signal (status, false);
      return 128 + WTERMSIG (status);
    }
  if (WIFSTOPPED (status))
    {
      stopped_job job{ pgid, command, {} };
      tcgetattr (STDIN_FILENO, &job.modes);
      sh.stopped.push_back (job);
      take_terminal (sh);
      std::fprintf (stderr, "\nquorl: stopped: %s (fg resumes it)\n",
                    command.c_str ());
      return 128 + WSTOPSIG (status);
    }
  if (WIFSIGNALED (status))
    {
      // A program killed mid-way may leave the terminal in any mode.
      take_terminal (sh);
      report_signal (status, true);
      return 128 + WTERMSIG (status);
    }
  // A program that ends of itself may have set the terminal on purpose (stty).
  tcsetpgrp (STDIN_FILENO, getpgrp ());
  tcgetattr (STDIN_FILENO, &sh.shell_modes);
  return WEXITSTATUS (status);
}

} // namespace

std::vector<std::string>
program_folders ()
{
  const char *path = std::getenv ("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> folders;
  for (size_t start = 0; start <= dirs.size ();)
    {
      size_t end = dirs.find (':', start);
      if (end == std::string::npos)
        end = dirs.size ();
      std::string dir = dirs.substr (start, end - start);
      folders.push_back (dir.empty () ? "." : dir);
      start = end + 1;
    }
  return folders;
}

void
set_up_signals_and_terminal (shell &sh)
{
  sigemptyset (&sh.inherited_ignores);
  for (int sig = 1; sig < NSIG; sig++)
    {
      struct sigaction action;
      if (sigaction (sig, nullptr, &action) == 0
          && action.sa_handler == SIG_IGN)
        sigaddset (&sh.inherited_ignores, sig);
    }
  // A parent that ignores SIGCHLD would leave no status to wait for.
  signal (SIGCHLD, SIG_DFL);
  sigdelset (&sh.inherited_ignores, SIGCHLD);
  sh.interactive = isatty (STDIN_FILENO) && isatty (STDERR_FILENO);
  if (!sh.interactive)
    return;
  // Started in the background, wait to be brought to the foreground, as
  // reading the terminal from there would stop the shell anyway.
  pid_t foreground;
  while ((foreground = tcgetpgrp (STDIN_FILENO)) >= 0
         && foreground != getpgrp ())
    kill (-getpgrp (), SIGTTIN);
  if (foreground < 0)
    return;
  for (int sig : job_control_signals)
    signal (sig, SIG_IGN);
  if (getpgrp () != getpid ())
    setpgid (0, 0);
  tcsetpgrp (STDIN_FILENO, getpgrp ());
  tcgetattr (STDIN_FILENO, &sh.shell_modes);
  sh.job_control = true;
}

int
run_program (shell &sh, std::vector<char *> &argv, const std::string &command)
{
  // Output buffered by the shell or its plug-ins must come before the
  // program's own.
  std::fflush (stdout);
  pid_t child = fork ();
  if (child < 0)
    {
      std::fprintf (stderr, "quorl: fork: %s\n", std::strerror (errno));
      return 1;
    }
  if (child == 0)
    {
      // Both sides set the group and the foreground, so that neither order of
      // running after fork leaves the program outside it.
      if (sh.job_control)
        {
          setpgid (0, 0);
          tcsetpgrp (STDIN_FILENO, getpid ());
        }
      reset_signals (sh.inherited_ignores);
      exec_command (argv);
    }
  if (sh.job_control)
    {
      setpgid (child, child);
      tcsetpgrp (STDIN_FILENO, child);
    }
  return wait_for (sh, child, command);
}

int
resume_stopped (shell &sh)
{
  if (sh.stopped.empty ())
    {
      report ("fg", "no current job");
      return 1;
    }
  stopped_job job = sh.stopped.back ();
  sh.stopped.pop_back ();
  std::fprintf (stderr, "%s\n", job.command.c_str ());
  tcsetattr (STDIN_FILENO, TCSADRAIN, &job.modes);
  tcsetpgrp (STDIN_FILENO, job.pgid);
  kill (-job.pgid, SIGCONT);
  return wait_for (sh, job.pgid, job.command);
}

// A stopped program would otherwise wait for ever once its shell is gone.
void
release_stopped (shell &sh)
{
  for (const stopped_job &job : sh.stopped)
    {
      kill (-job.pgid, SIGHUP);
      kill (-job.pgid, SIGCONT);
    }
  sh.stopped.clear ();
}

bool
stopped_keep_shell (shell &sh)
{
  if (sh.stopped.empty () || sh.warned_of_stopped)
    return false;
  std::fputs ("There are stopped jobs.\n", stderr);
  sh.warned_of_stopped = true;
  return true;
}
