// Writes a deterministic, realistic history file of N lines to stdout: short
// commands of about 30 bytes with many repeats, some UTF-8, and about 1.5% long
// lines of 100 to 2000 bytes (pipelines, loops, JSON bodies). The same N always
// gives the same bytes, so every run and every peer reads the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// splitmix64: fixed output on every platform, unlike the standard distributions.
struct rng
{
  // The only state there is: each draw depends on the seed and on how many draws came before it,
  // so adding, dropping or reordering one draw changes every draw after it.
  uint64_t state;
  uint64_t next ()
  {
    // The step is stored back into state, while the mixing below touches only the copy z; unsigned
    // overflow wraps, as the generator needs.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. N must not be 0, since the remainder would divide by zero.
  size_t below (size_t n) { return static_cast<size_t> (next () % n); }
  template <size_t N>
  const char *pick (const char *const (&items)[N])
  {
    return items[below (N)];
  }
};

// Length and order count, because pick takes an index modulo the length. Six of the 35 entries
// start with git, which gives the 17% or so noted at search_cases in history_bench.cpp; an entry
// with "kubectl delete" would spoil its no-hit case.
const char *const commands[] = { "ls",
                                 "ls -la",
                                 "cd ..",
                                 "git status",
                                 "git diff",
                                 "git log --oneline",
                                 "make -j8",
                                 "vim",
                                 "cat",
                                 "grep -rn",
                                 "less",
                                 "ssh",
                                 "docker ps",
                                 "kubectl get pods",
                                 "python3",
                                 "cargo build",
                                 "npm test",
                                 "htop",
                                 "top",
                                 "man",
                                 "rm -rf",
                                 "cp -r",
                                 "mv",
                                 "mkdir -p",
                                 "tail -f",
                                 "du -sh",
                                 "df -h",
                                 "git commit -m",
                                 "git push",
                                 "git pull --rebase",
                                 "ctest --output-on-failure",
                                 "cmake --build build",
                                 "journalctl -u",
                                 "systemctl status",
                                 "find . -name" };

const char *const arguments[] = { "src/list.cpp",
                                  "build",
                                  "README.md",
                                  "/var/log/syslog",
                                  "~/notes.txt",
                                  "origin main",
                                  "'fix the flaky test'",
                                  "*.cpp",
                                  "prod-db-01",
                                  "--help",
                                  "photos/été-2023",
                                  "docs/日本語.md",
                                  "résumé.pdf",
                                  "-v",
                                  "$HOME/.config",
                                  "nginx",
                                  "tests/",
                                  "\"wip: naïve façade\"",
                                  "Cargo.toml",
                                  "8080" };

const char *const words[] = { "alpha",  "beta",  "gamma", "delta",
                              "status", "value", "name",  "id",
                              "true",   "false", "ok",    "error",
                              "count",  "path",  "user",  "ключ" };

std::string
short_command (rng &r)
{
  std::string line = r.pick (commands);
  // The count is drawn once, 0 or 1, so about half of these lines are a bare command.
  for (size_t n = r.below (2); n > 0; n--)
    {
      line += ' ';
      line += r.pick (arguments);
    }
  return line;
}

// 100 to 2000 bytes: a pipeline, a for-loop or a curl with a JSON body.
std::string
long_command (rng &r)
{
  size_t target = 100 + r.below (1901);
  std::string line;
  switch (r.below (3))
    {
    case 0:
      line = "cat " + std::string (r.pick (arguments));
      // The size is tested before a piece is added, so the last piece may run past target.
      while (line.size () < target)
        line
            += std::string (" | grep ") + r.pick (words) + " | sort | uniq -c";
      break;
    case 1:
      line = "for f in";
      // The 40 bytes held back are for the 20-byte tail and about one more argument, so the line
      // ends near target, not exactly on it.
      while (line.size () + 40 < target)
        line += std::string (" ") + r.pick (arguments);
      line += "; do echo \"$f\"; done";
      break;
    default:
      line = "curl -X POST -d '{";
      // Every pair ends in a comma, and the fixed "end" member after the loop closes the object
      // without a trailing one.
      while (line.size () + 30 < target)
        line += std::string ("\"") + r.pick (words) + "\": \"" + r.pick (words)
                + "\", ";
      line += "\"end\": 1}' http://localhost:8080/api";
    }
  return line;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      std::fprintf (stderr, "usage: gen_history LINES > FILE\n");
      return 2;
    }
  // Text that is no number gives 0, and 0 lines make an empty file, which time_loads uses as its
  // baseline.
  size_t lines = std::strtoull (argv[1], nullptr, 10);
  rng r{ 42 };
  std::vector<std::string> recent;
  std::string out;
  // The count only bounds this loop, so a shorter history is a prefix of a longer one.
  for (size_t i = 0; i < lines; i++)
    {
      std::string line;
      // Of 1000 values, 0 to 14 give a long line, 15 to 499 a repeat and 500 to 999 a new short
      // one. While recent is empty a repeat becomes a short line, which also keeps below from
      // getting 0.
      size_t roll = r.below (1000);
      if (roll < 15)
        {
          line = long_command (r);
        }
      else if (roll < 500 && !recent.empty ())
        {
          line = recent[r.below (recent.size ())]; // people repeat themselves
        }
      else
        {
          line = short_command (r);
          // Only short commands enter, so long lines are not repeated from here. Once 64 are held,
          // a random slot is overwritten, not the oldest.
          if (recent.size () < 64)
            recent.push_back (line);
          else
            recent[r.below (64)] = line;
        }
      out += line;
      out += '\n';
      if (out.size () > (1 << 20))
        {
          std::fwrite (out.data (), 1, out.size (), stdout);
          out.clear ();
        }
    }
  std::fwrite (out.data (), 1, out.size (), stdout);
  // The stream's error flag stays set, so a write that failed inside the loop still gives status 1
  // here, on which the bench's run stops.
  return std::ferror (stdout) ? 1 : 0;
}
