// What the history file gets when the user asks for a filter in
// QUORL_HISTCONTROL and QUORL_HISTIGNORE: the real history.so in a child,
// the exact bytes of its file and of its listing, which keeps every line
// whole; and quorl itself fed generated secrets of every kind, none of
// which may reach the file.
#include "plugin_harness.h"
#include "secret_tokens.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>

using harness::banner;
using harness::listing;
using harness::loaded;
using harness::plugin;
using harness::read_file;
using harness::record;
using harness::run_in_child;
using harness::scenario;
using harness::write_file;

namespace
{

struct filter_case
{
  const char *name;
  std::optional<std::string> control, ignore; // none: unset
  std::string before;                         // the history at start
  std::vector<std::string> lines;
  std::string file; // the history afterwards
};

void
set_or_unset (const char *name, const std::optional<std::string> &value)
{
  if (value)
    setenv (name, value->c_str (), 1);
  else
    unsetenv (name);
}

const std::string token = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";

const filter_case filter_cases[] = {
  { "unset: every line as it is",
    std::nullopt,
    std::nullopt,
    "",
    { " ls", "ls", "ls", "mysql -u ann -ps3cr3t shop", "export T=" + token },
    " ls\nls\nls\nmysql -u ann -ps3cr3t shop\nexport T=" + token + "\n" },
  { "set but empty: the same",
    "",
    "",
    "",
    { " ls", "ls", "ls", "mysql -ps3cr3t" },
    " ls\nls\nls\nmysql -ps3cr3t\n" },
  { "ignorespace: a leading space only, not a tab",
    "ignorespace",
    std::nullopt,
    "",
    { " secret", "ls", "  two", "\tx", "" },
    "ls\n\tx\n\n" },
  { "ignoredups: the entry before, the loaded one first",
    "ignoredups",
    std::nullopt,
    "ls\n",
    { "ls", "pwd", "pwd", "ls", " ls", "ls -l" },
    "pwd\nls\n ls\nls -l\n" },
  { "ignoreboth: a line kept out is not the entry before",
    "ignoreboth",
    std::nullopt,
    "",
    { "ls", " x", "ls", "b", "b" },
    "ls\nb\n" },
  { "words it does not know are passed over",
    "erasedups:nonsense::",
    std::nullopt,
    "",
    { " a", "a", "a" },
    " a\na\na\n" },
  { "HISTIGNORE: whole-line globs, & and \\:",
    std::nullopt,
    "ls:cd *:&:*\\:*:[bf]g",
    "",
    { "ls", "ls -l", "cd /tmp", "echo a", "echo a", "a:b", "fg", "bg", "exit",
      "ls" },
    "ls -l\necho a\nexit\n" },
  { "& is the entry before, its glob characters as they are",
    std::nullopt,
    "&",
    "",
    { "echo *", "echo x", "echo [x]", "echo x" },
    "echo *\necho x\necho [x]\necho x\n" },
  { "& with no entry before matches nothing",
    std::nullopt,
    "&:x&y",
    "",
    { "ls", "ls" },
    "ls\n" },
  { "secrets: the secret only, the rest of the line kept",
    "secrets",
    std::nullopt,
    "",
    { "mysql -u ann -ps3cr3t shop", "export GITHUB_TOKEN=" + token, "ls",
      "TOKEN=$TOKEN make" },
    "mysql -u ann -p*** shop\nexport GITHUB_TOKEN=***\nls\nTOKEN=$TOKEN "
    "make\n" },
  { "secrets with ignorespace and a pattern",
    "ignorespace:secrets",
    "curl *",
    "",
    { " mysql -pX", "mysql -pY", "curl -u a:b x", "ls" },
    "mysql -p***\nls\n" },
};

TEST (HistoryFilter, TheFileGetsWhatTheFilterLetsThroughTheListingAll)
{
  for (const filter_case &c : filter_cases)
    {
      SCOPED_TRACE (c.name);
      scenario s;
      std::vector<std::string> listed;
      if (!c.before.empty ())
        {
          write_file (s.history_path (), c.before);
          listed.push_back (c.before.substr (0, c.before.size () - 1));
        }
      listed.insert (listed.end (), c.lines.begin (), c.lines.end ());
      std::string out
          = run_in_child (s, [&] (plugin &p) {
              set_or_unset ("QUORL_HISTCONTROL", c.control);
              set_or_unset ("QUORL_HISTIGNORE", c.ignore);
              p.check (p.init (), "init returns true");
              record (p, c.lines);
              p.check (p.builtin ({ "history" }), "history returns true");
            }).out;
      EXPECT_EQ (read_file (s.history_path ()), c.before + c.file);
      EXPECT_EQ (out, banner + (c.before.empty () ? "" : loaded (1))
                          + listing (listed));
    }
}

// The entry before the first line typed is the last one loaded, though the
// loaded entries are made only when the history is first listed, and though
// the file's last line lacks its newline.
TEST (HistoryFilter, IgnoredupsComparesWithTheLastLineLoaded)
{
  scenario s;
  write_file (s.history_path (), "a\nls");
  std::string out = run_in_child (s, [&] (plugin &p) {
                      setenv ("QUORL_HISTCONTROL", "ignoredups", 1);
                      p.init ();
                      record (p, { "ls\n", "pwd\n" });
                      p.builtin ({ "history" });
                    }).out;
  EXPECT_EQ (read_file (s.history_path ()), "a\nls\npwd\n");
  EXPECT_EQ (out, banner + loaded (2) + listing ({ "a", "ls", "ls", "pwd" }));
}

TEST (HistoryFilter, IsReadAgainForEachLine)
{
  scenario s;
  run_in_child (s, [] (plugin &p) {
    unsetenv ("QUORL_HISTIGNORE");
    unsetenv ("QUORL_HISTCONTROL");
    p.init ();
    record (p, { " a" });
    setenv ("QUORL_HISTCONTROL", "ignorespace:secrets", 1);
    record (p, { " b", "TOKEN=abcdefgh" });
    unsetenv ("QUORL_HISTCONTROL");
    record (p, { " c", "TOKEN=abcdefgh" });
  });
  EXPECT_EQ (read_file (s.history_path ()),
             " a\nTOKEN=***\n c\nTOKEN=abcdefgh\n");
}

TEST (HistoryFilter, TheUsersOwnSecretRulesAreUsed)
{
  scenario s;
  std::string config = s.root + "/config";
  std::filesystem::create_directories (config + "/quorl-history");
  chmod ((config + "/quorl-history").c_str (), 0700);
  write_file (config + "/quorl-history/secrets",
              "corp\tCORP-[0-9]{6}\nbroken\t(\n");
  chmod ((config + "/quorl-history/secrets").c_str (), 0600);
  run_in_child (s, [&] (plugin &p) {
    unsetenv ("QUORL_HISTIGNORE");
    setenv ("QUORL_HISTCONTROL", "secrets", 1);
    setenv ("XDG_CONFIG_HOME", config.c_str (), 1);
    p.init ();
    record (p, { "deploy CORP-123456", "mysql -pX" });
  });
  EXPECT_EQ (read_file (s.history_path ()), "deploy ***\nmysql -p***\n");
}

// quorl with QUORL_HISTCONTROL=secrets, and every command run failing at
// once: nothing on its PATH.
harness::quorl_result
quorl_with_secrets (const scenario &s, const std::string &input,
                    const std::string &library_path = "")
{
  std::string empty = s.root + "/nothing";
  std::filesystem::create_directories (empty);
  return harness::run_quorl (s, input, {}, [&] {
    setenv ("PATH", empty.c_str (), 1);
    setenv ("QUORL_HISTCONTROL", "secrets", 1);
    unsetenv ("QUORL_HISTIGNORE");
    unsetenv ("XDG_CONFIG_HOME");
    if (!library_path.empty ())
      setenv ("LD_LIBRARY_PATH", library_path.c_str (), 1);
  });
}

TEST (HistoryFilter, GeneratedSecretsTypedAtQuorlNeverReachTheFile)
{
  corpus::rng r{ 320 };
  std::vector<tokens::planted> planted;
  std::string input;
  for (const tokens::kind &kind : tokens::kinds)
    for (int i = 0; i < 40; i++)
      {
        planted.push_back (kind.make (r));
        input += planted.back ().line + "\n";
      }
  scenario s;
  quorl_with_secrets (s, input);
  std::string file = read_file (s.history_path ());
  EXPECT_EQ (std::count (file.begin (), file.end (), '\n'),
             (long) planted.size ());
  for (const tokens::planted &p : planted)
    EXPECT_EQ (file.find (p.secret), std::string::npos) << p.line;
}

TEST (HistoryFilter, ALineTheRulesCannotCheckIsNotWritten)
{
  // A libpcre2-8.so.0 without PCRE2's calls, found first: a line that needs
  // a pattern cannot be checked, and stays out; one that needs none goes.
  scenario s;
  quorl_with_secrets (s, "export TOKEN=abcdefgh\nls\n", FAKE_PCRE2_DIR);
  EXPECT_EQ (read_file (s.history_path ()), "ls\n");
  scenario t;
  quorl_with_secrets (t, "export TOKEN=abcdefgh\nls\n");
  EXPECT_EQ (read_file (t.history_path ()), "export TOKEN=***\nls\n");
}

} // namespace
