// What the parts of the stand-in shell share: its state, and the functions by
// which the main loop reaches plug-ins, lines, words, programs and builtins.
#ifndef HOST_SHELL_H
#define HOST_SHELL_H

#include "plugin_descriptor.h"

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

struct plugin
{
  std::string path;
  plugin_descriptor *descriptor;
};

// A program stopped from the terminal, waiting for fg.
struct stopped_job
{
  pid_t pgid;
  std::string command; // the line that started it, for the messages
  termios modes;       // the terminal as the program left it
};

struct shell
{
  std::vector<plugin> plugins;
  bool interactive = false; // standard input and error are a terminal
  bool job_control = false; // and that terminal is ours to hand to programs
  termios shell_modes{};    // the terminal as the shell wants it back
  sigset_t inherited_ignores{};     // what the parent ignored, as nohup does
  std::vector<stopped_job> stopped; // the most recently stopped last
  bool warned_of_stopped = false;   // by the last exit, with no command since
  size_t recall = 10000;            // history entries the editor starts with
  int status = 0;
  bool exiting = false;
};

// plugins.cpp
// Adds to PATHS the plug-in that quorl loads when none is named (or none,
// saying so, where quorl's own folder is unknown); false, with the paths
// tried on standard error, when it is missing.
bool add_default_plugin (std::vector<std::string> &paths);
std::optional<plugin> load_plugin (const std::string &path);
bool consumed_by_plugin (const std::vector<plugin> &plugins, char *line);
bool handled_by_plugin (const std::vector<plugin> &plugins,
                        std::vector<char *> &argv);

// line_reader.cpp: lines with their newline (the last one may lack it). At
// a terminal, recall starts with the newest RECALL entries of the history of
// the working folder, and Tab on the first word completes BUILTINS and the
// programs in PATH.
struct line_reader;
enum class read_result
{
  line,
  interrupted,
  end
};
line_reader *open_line_reader (bool interactive, size_t recall,
                               const std::vector<std::string> &builtins);
read_result read_line (line_reader *reader, std::string &line);
void close_line_reader (line_reader *reader);

// words.cpp: 0 with the words, or the status that stops the line with the
// one-line message for standard error: 2 for what this shell cannot run, 1
// for a ${NAME:?word} whose NAME is not set.
int make_words (const std::string &line, int last_status,
                std::vector<std::string> &words, std::string &error);

// jobs.cpp
std::vector<std::string> program_folders (); // PATH's, "." for an empty one
void set_up_signals_and_terminal (shell &sh);
int run_program (shell &sh, std::vector<char *> &argv,
                 const std::string &command);
int resume_stopped (shell &sh);
void release_stopped (shell &sh);
// True, once it has said so, when stopped programs keep the shell from
// ending: the first exit after a command warns, the next one ends it.
bool stopped_keep_shell (shell &sh);

// builtins.cpp: true when WORDS named a builtin, which has then run.
bool run_builtin (shell &sh, const std::vector<std::string> &words);
// "cd [DIR | -], exit [N], fg": each builtin's usage, for --help.
std::string builtin_usages ();
// A builtin's error on standard error: "quorl: SUBJECT: WHAT".
void report (const std::string &subject, const std::string &what);
// The builtins of the shell and of the plug-ins it knows that are loaded.
std::vector<std::string> builtin_names (const std::vector<plugin> &plugins);
void sync_pwd ();

#endif
