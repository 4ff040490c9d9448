// Records every line of LINES, one at a time, into plugins/.history under DIR
// (which the parent empties first), timed inside a fresh process; the
// nanoseconds go to descriptor 3.
//
//   record_child ours DIR LINES HISTORY_SO   the plug-in's raw-line hook
//   record_child open_write_close DIR LINES  open, one write, close per line
//   record_child kept_open DIR LINES         one open, one write per line
#include "child.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

int record_ours(const std::vector<std::string> &lines, const char *so) {
  plugin_descriptor *module = bench::start_plugin(so);
  if (module == nullptr)
    return 1;
  long long start = bench::now_ns();
  for (const std::string &line : lines) {
    char *text = const_cast<char *>(line.c_str());
    module->raw_cmdline_hook(&text);
  }
  bench::report(bench::now_ns() - start);
  return 0;
}

// The texts with their newlines, so that each costs exactly one write.
std::vector<std::string> terminated(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines)
    out.push_back(line + "\n");
  return out;
}

int record_open_write_close(const std::vector<std::string> &lines) {
  std::vector<std::string> texts = terminated(lines);
  long long start = bench::now_ns();
  for (const std::string &text : texts) {
    int fd = open("plugins/.history", append_flags, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) < 0)
      return 1;
    close(fd);
  }
  bench::report(bench::now_ns() - start);
  return 0;
}

int record_kept_open(const std::vector<std::string> &lines) {
  std::vector<std::string> texts = terminated(lines);
  long long start = bench::now_ns();
  int fd = open("plugins/.history", append_flags, 0600);
  if (fd < 0)
    return 1;
  for (const std::string &text : texts)
    if (write(fd, text.data(), text.size()) < 0)
      return 1;
  close(fd);
  bench::report(bench::now_ns() - start);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4)
    return 2;
  std::vector<std::string> lines;
  std::ifstream in(argv[3], std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  if (chdir(argv[2]) != 0)
    return 2;
  std::string mode = argv[1];
  if (mode == "ours" && argc == 5)
    return record_ours(lines, argv[4]);
  if (mode == "open_write_close")
    return record_open_write_close(lines);
  if (mode == "kept_open")
    return record_kept_open(lines);
  return 2;
}
