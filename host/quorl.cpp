// A stand-in for the quorl shell, which is not available here: it loads
// plug-ins and calls their hooks the way the real shell does, and runs the
// remaining commands itself, so that a plug-in can be used as a user would.
#include "plugin_descriptor.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct plugin {
  std::string path;
  plugin_descriptor *descriptor;
};

// What `quorl` with no argument loads: history.so beside this program, as in
// the build tree, or else the one in the installed plug-in folder.
std::string default_plugin_path() {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "history.so";
  self.resize(static_cast<size_t>(n));
  std::string folder = self.substr(0, self.rfind('/') + 1);
  std::string beside = folder + "history.so";
  std::string installed = folder + PLUGIN_DIR_FROM_BIN "/history.so";
  struct stat st;
  if (stat(beside.c_str(), &st) != 0 && stat(installed.c_str(), &st) == 0) return installed;
  return beside;
}

// --help and --version, answered without loading anything.
bool answered_option(const std::string &option) {
  if (option == "--help")
    std::fputs("Usage: quorl [PLUGIN.so ...]\n"
               "A stand-in for the quorl shell: loads each plug-in (by default history.so),\n"
               "then reads command lines from standard input and runs them.\n",
               stdout);
  else if (option == "--version")
    std::fputs("quorl " QUORL_VERSION "\n", stdout);
  else
    return false;
  return true;
}

// dlopen searches the library path for a name without a slash; a plug-in
// named on the command line is a file.
std::string as_file_path(const std::string &path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// The text of dlerror() without the file name it usually starts with.
std::string loader_reason(const std::string &path) {
  std::string reason = dlerror();
  std::string prefix = path + ": ";
  if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
  return reason;
}

std::optional<plugin> load_plugin(const std::string &path) {
  std::string file = as_file_path(path);
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "quorl: %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "quorl: %s: not a loadable plug-in: %s\n", path.c_str(),
                 loader_reason(file).c_str());
    return std::nullopt;
  }
  auto *descriptor = static_cast<plugin_descriptor *>(dlsym(handle, "quorl_module"));
  if (descriptor == nullptr) {
    std::fprintf(stderr, "quorl: %s: no quorl_module in it\n", path.c_str());
    return std::nullopt;
  }
  return plugin{path, descriptor};
}

enum class split_result { ok, unmatched_quote };

// Words at blanks; single and double quotes group blanks into a word.
split_result split_words(const std::string &line, std::vector<std::string> &words) {
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) return split_result::unmatched_quote;
  if (in_word) words.push_back(word);
  return split_result::ok;
}

int change_directory(const std::vector<std::string> &words) {
  const char *home = std::getenv("HOME");
  const char *target = words.size() > 1 ? words[1].c_str() : home;
  if (target == nullptr) {
    std::fprintf(stderr, "quorl: cd: HOME not set\n");
    return 1;
  }
  if (chdir(target) != 0) {
    std::fprintf(stderr, "quorl: cd: %s: %s\n", target, std::strerror(errno));
    return 1;
  }
  return 0;
}

int run_program(std::vector<char *> &argv) {
  // Output buffered by the shell or its plug-ins must come before the
  // program's own.
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "quorl: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    execvp(argv[0], argv.data());
    if (errno == ENOENT) {
      std::fprintf(stderr, "quorl: %s: command not found\n", argv[0]);
      _exit(127);
    }
    std::fprintf(stderr, "quorl: %s: %s\n", argv[0], std::strerror(errno));
    _exit(126);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool consumed_by_plugin(const std::vector<plugin> &plugins, char *line) {
  for (const plugin &p : plugins) {
    char *raw = line;
    if (p.descriptor->raw_cmdline_hook != nullptr && p.descriptor->raw_cmdline_hook(&raw))
      return true;
  }
  return false;
}

bool handled_by_plugin(const std::vector<plugin> &plugins, std::vector<char *> &argv) {
  plugin_command command{argv.data()};
  for (const plugin &p : plugins)
    if (p.descriptor->builtin_hook != nullptr && p.descriptor->builtin_hook(&command))
      return true;
  return false;
}

struct shell {
  std::vector<plugin> plugins;
  int status = 0;
  bool exiting = false;
};

void run_line(shell &sh, char *line) {
  if (consumed_by_plugin(sh.plugins, line)) return;
  std::vector<std::string> words;
  if (split_words(line, words) == split_result::unmatched_quote) {
    std::fprintf(stderr, "quorl: unmatched quote\n");
    sh.status = 2;
    return;
  }
  if (words.empty()) return;
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (handled_by_plugin(sh.plugins, argv)) sh.status = 0;
  else if (words[0] == "cd") sh.status = change_directory(words);
  else if (words[0] == "exit") {
    if (words.size() > 1) sh.status = std::atoi(words[1].c_str());
    sh.exiting = true;
  } else sh.status = run_program(argv);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && answered_option(argv[1])) return 0;
  shell sh;
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) paths.push_back(default_plugin_path());
  for (const std::string &path : paths) {
    std::optional<plugin> p = load_plugin(path);
    if (!p) return 1;
    sh.plugins.push_back(*p);
  }
  for (const plugin &p : sh.plugins)
    if (p.descriptor->init_hook != nullptr) p.descriptor->init_hook(nullptr);

  bool interactive = isatty(STDIN_FILENO);
  char *line = nullptr;
  size_t capacity = 0;
  while (!sh.exiting) {
    if (interactive) {
      std::fputs("quorl> ", stdout);
      std::fflush(stdout);
    }
    if (getline(&line, &capacity, stdin) < 0) {
      if (interactive) std::fputc('\n', stdout);
      break;
    }
    run_line(sh, line);
  }
  std::free(line);
  return sh.status;
}
