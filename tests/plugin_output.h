// The exact bytes the history plug-in prints and the lines it reads from its
// file, for the tests and for the fuzzer, which has no GoogleTest.
#ifndef TESTS_PLUGIN_OUTPUT_H
#define TESTS_PLUGIN_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace harness
{

// What the plug-in prints: its banner, its count line and its listing.
inline const std::string banner = "Plugin 'history' initialized...\n";

inline std::string
loaded (size_t count)
{
  return "Loaded " + std::to_string (count) + " history entries\n";
}

// The listing of TEXTS, numbered from 1.
inline std::string
listing (const std::vector<std::string> &texts)
{
  std::string out;
  for (size_t i = 0; i < texts.size (); i++)
    out += std::to_string (i + 1) + "]\t" + texts[i] + " \n";
  return out;
}

// The lines of BYTES without their newlines, as the plug-in loads a history
// file: a last line without its newline is a line too, so a torn last line
// shows up as a line of its own.
inline std::vector<std::string>
split_lines (const std::string &bytes)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = bytes.find ('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back (bytes.substr (start, nl - start));
  if (start < bytes.size ())
    lines.push_back (bytes.substr (start));
  return lines;
}

} // namespace harness

#endif
