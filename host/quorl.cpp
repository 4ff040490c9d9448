// A stand-in for the quorl shell, which is not available here: it loads
// plug-ins and calls their hooks the way the real shell does, and runs the
// remaining commands itself, so that a plug-in can be used as a user would.
#include "shell.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Reads the arguments, loads the plug-ins, then takes one line at a time until the input ends or a
// command sets the shell's exiting flag. A single shell object, made in main, carries the
// plug-ins, the last status and the terminal state through every step. Each line goes first to the
// plug-ins' raw hooks, then is split into words, which are offered to the plug-ins' builtin hooks,
// the shell's own builtins and at last a program. Plug-ins have to be loaded before the line
// reader opens, since it is given their builtins' names.
const char usage[] = "Usage: quorl [OPTION]... [--] [PLUGIN.so]...\n";

// The 10000 in this text repeats the initial value of shell::recall, so the two have to change
// together.
const char help[]
    = "A stand-in for the quorl shell: loads each plug-in (by default "
      "history.so),\n"
      "then reads command lines from standard input and runs them.\n"
      "A plug-in named without a slash is looked for beside quorl, then "
      "in\n" PLUGIN_DIR_FROM_BIN " from quorl's folder, never in the working "
      "folder:\n"
      "name it as ./NAME.so to load it from there.\n"
      "\n"
      "Options:\n"
      "  -h, --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "      --recall N at a terminal, start recall with the newest N lines "
      "of the\n"
      "                 history (default 10000; 0: none)\n"
      "  --             end the options: every later argument is a plug-in\n"
      "\n";

// After the builtins' usages.
const char help_after_builtins[]
    = "; plug-ins add their own, such as history.\n"
      "Words are made as a POSIX shell makes them: quotes, backslashes, "
      "$NAME,\n"
      "${NAME}, $?, ~, globs; # starts a comment. At a terminal: line "
      "editing,\n"
      "recall of the history, the Ctrl-R picker over it, completion of\n"
      "command and file names, Ctrl-C, Ctrl-Z and fg.\n"
      "Not supported: pipes, redirections, command lists, background jobs,\n"
      "subshells, command substitution, variable assignments, aliases,\n"
      "functions, control flow, scripts.\n";

// Tells main whether to go on: done ends with status 0, usage_error with 2.
enum class parsed
{
  run,
  done,
  usage_error
};

parsed
usage_error (const std::string &what)
{
  std::fprintf (stderr, "quorl: %s\n%s", what.c_str (), usage);
  return parsed::usage_error;
}

// --recall's N: a whole number of entries.
bool
parse_count (const char *text, size_t &count)
{
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge count. Asking for
  // a digit first refuses those and the empty string.
  if (!std::isdigit (static_cast<unsigned char> (text[0])))
    return false;
  char *end = nullptr;
  // Overflow shows only in errno, which strtoull never clears on success.
  errno = 0;
  unsigned long long value = std::strtoull (text, &end, 10);
  // For "12x" the end pointer stops at 'x', so the whole text is refused and COUNT keeps its old
  // value.
  if (errno != 0 || *end != '\0')
    return false;
  count = value;
  return true;
}

// Arguments that start with '-' are options until "--"; the rest name
// plug-ins.
parsed
parse_arguments (int argc, char **argv, std::vector<std::string> &paths,
                 size_t &recall)
{
  bool options = true;
  for (int i = 1; i < argc; i++)
    {
      std::string arg = argv[i];
      if (!options || arg.empty () || arg[0] != '-')
        paths.push_back (arg);
      else if (arg == "--")
        options = false;
      else if (arg == "--recall")
        {
          // The next argument is taken as the count whatever it looks like, so "--recall --" is an
          // error and does not end the options.
          if (++i == argc)
            return usage_error ("--recall: a number of entries is needed");
          if (!parse_count (argv[i], recall))
            return usage_error (std::string ("--recall: not a number of "
                                             "entries: ")
                                + argv[i]);
        }
      else if (arg == "-h" || arg == "--help")
        {
          std::printf ("%s%sBuiltins: %s%s", usage, help,
                       builtin_usages ().c_str (), help_after_builtins);
          return parsed::done;
        }
      else if (arg == "--version")
        {
          std::puts ("quorl " QUORL_VERSION);
          return parsed::done;
        }
      else
        return usage_error ("unknown option: " + arg);
    }
  return parsed::run;
}

// PATHS is a copy, so the default plug-in can be added to it. It may still be empty afterwards,
// and the shell then starts with no plug-in. The order of loading is the order in which hooks are
// called.
bool
load_plugins (shell &sh, std::vector<std::string> paths)
{
  if (paths.empty () && !add_default_plugin (paths))
    return false;
  for (const std::string &path : paths)
    {
      std::optional<plugin> p = load_plugin (path);
      if (!p)
        return false;
      sh.plugins.push_back (*p);
    }
  return true;
}

void
run_line (shell &sh, std::string &line)
{
  // A consumed line leaves the status and the stopped-programs warning as they were.
  if (consumed_by_plugin (sh.plugins, line.data ()))
    return;
  std::vector<std::string> words;
  std::string error;
  // The hooks take C strings: a NUL byte ends the line for the words too.
  int stop = make_words (line.c_str (), sh.status, words, error);
  if (stop != 0)
    {
      std::fputs (error.c_str (), stderr);
      sh.status = stop;
      return;
    }
  // A blank line or a lone comment keeps the previous $?.
  if (words.empty ())
    return;
  // Only an exit right after the warning ends the shell.
  if (words[0] != "exit")
    sh.warned_of_stopped = false;
  // These pointers lead into the strings of words, which must not be changed or resized while argv
  // is in use.
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back (w.data ());
  argv.push_back (nullptr);
  // Plug-ins come before run_builtin, so one can take over the name of a shell builtin.
  if (handled_by_plugin (sh.plugins, argv))
    sh.status = 0;
  else if (!run_builtin (sh, words))
    {
      std::string command (line.c_str ());
      if (!command.empty () && command.back () == '\n')
        command.pop_back ();
      sh.status = run_program (sh, argv, command);
    }
}

} // namespace

int
main (int argc, char **argv)
{
  shell sh;
  std::vector<std::string> paths;
  switch (parse_arguments (argc, argv, paths, sh.recall))
    {
    case parsed::done:
      return 0;
    case parsed::usage_error:
      return 2;
    case parsed::run:
      break;
    }
  // Nothing has touched the signals or the terminal yet, so a failure can simply return.
  if (!load_plugins (sh, paths))
    return 1;
  set_up_signals_and_terminal (sh);
  sync_pwd ();
  for (const plugin &p : sh.plugins)
    if (p.descriptor->init_hook != nullptr)
      p.descriptor->init_hook (nullptr);

  line_reader *reader = open_line_reader (sh.interactive, sh.recall,
                                          builtin_names (sh.plugins));
  std::string line;
  while (!sh.exiting)
    {
      // The plug-ins' output, buffered when standard output is a file, comes
      // before the next prompt.
      std::fflush (stdout);
      read_result got = read_line (reader, line);
      // With stopped programs, the first end of input only warns and the loop reads again; a
      // second one straight after it leaves the loop.
      if (got == read_result::end && !stopped_keep_shell (sh))
        break;
      if (got == read_result::end)
        continue;
      // 128 plus 2, the number of SIGINT, as shells report a Ctrl-C.
      if (got == read_result::interrupted)
        sh.status = 130;
      else
        run_line (sh, line);
    }
  close_line_reader (reader);
  release_stopped (sh);
  return sh.status;
}
