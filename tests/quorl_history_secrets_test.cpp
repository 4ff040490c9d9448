// quorl-history's secrets, run as a user runs it: the listing of the
// entries that hold likely secrets, masked, in one history and under a
// root; redact --secrets, with the exact bytes of the history before and
// after; check's count; and the user's own rules, with what is wrong in
// them said. Every run has a configuration folder of its own.
#include "tool_harness.h"

#include <filesystem>

using harness::read_file;
using harness::run_tool;
using harness::scenario;
using harness::write_file;

namespace
{

const std::string token = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";

const std::string history
    = "ls\n"
      "mysql -u ann -ps3cr3t shop\n"
      "git clone https://x:"
      + token
      + "@github.com/a\n"
        "TOKEN=$TOKEN make\n"
        "export API_KEY=k3y5k3y5 AWS=AKIAIOSFODNN7EXAMPLE\n";

void
plant (const scenario &s, const std::string &bytes)
{
  write_file (s.history_path (), bytes);
  chmod (s.history_path ().c_str (), 0600);
}

std::string
config_of (const scenario &s)
{
  return s.root + "/config";
}

// The tool with ARGS in S, its configuration under S's root.
harness::quorl_result
tool (const scenario &s, const std::vector<std::string> &args)
{
  std::string config = config_of (s);
  return run_tool (
      s, args, [config] { setenv ("XDG_CONFIG_HOME", config.c_str (), 1); });
}

// The user's rules of S, of BYTES, the file of MODE.
std::string
plant_rules (const scenario &s, const std::string &bytes, mode_t mode = 0600)
{
  std::string folder = config_of (s) + "/quorl-history";
  std::filesystem::create_directories (folder);
  chmod (folder.c_str (), 0700);
  write_file (folder + "/secrets", bytes);
  chmod ((folder + "/secrets").c_str (), mode);
  return folder + "/secrets";
}

const std::string listed
    = "2]\tmysql-password\tmysql -u ann -p*** shop\n"
      "3]\tgithub-token\tgit clone https://x:***@github.com/a\n"
      "5]\tsecret-assignment,aws-access-key-id\texport API_KEY=*** AWS=***\n";

TEST (QuorlHistorySecrets, ListsTheEntriesThatHoldOneMasked)
{
  scenario s;
  plant (s, history);
  harness::quorl_result r = tool (s, { "secrets" });
  EXPECT_EQ (r.out, listed);
  EXPECT_EQ (r.err, "");
  EXPECT_EQ (r.status, 1);
  r = tool (s, { "secrets", s.work () });
  EXPECT_EQ (r.out, listed);

  scenario clean;
  plant (clean, "ls\nTOKEN=$TOKEN make\nmysql -u ann -p shop\n");
  r = tool (clean, { "secrets" });
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.status, 0);
}

TEST (QuorlHistorySecrets, UnderARootEachLineAfterItsFolder)
{
  scenario s;
  std::string a = s.root + "/home/a", b = s.root + "/home/b";
  harness::plant_history (a, "ls\nmysql -pX\n");
  harness::plant_history (b, "curl -u ann:pw x\n");
  harness::plant_history (s.root + "/home/c", "ls\n");
  harness::quorl_result r
      = tool (s, { "secrets", "--all", "--root", s.root + "/home" });
  EXPECT_EQ (r.out, a + "\t2]\tmysql-password\tmysql -p***\n" + b
                        + "\t1]\tcurl-user-password\tcurl -u ann:*** x\n");
  EXPECT_EQ (r.status, 1);
}

TEST (QuorlHistorySecrets, UsageErrors)
{
  scenario s;
  plant (s, history);
  for (const std::vector<std::string> &args :
       { std::vector<std::string>{ "secrets", "--root", "/" },
         std::vector<std::string>{ "secrets", "--all", "." },
         std::vector<std::string>{ "secrets", "a", "b" },
         std::vector<std::string>{ "redact", "--secrets", "x" },
         std::vector<std::string>{ "redact", "--secrets", "--regex" } })
    EXPECT_EQ (tool (s, args).status, 2) << args.back ();
}

TEST (QuorlHistorySecrets, RedactTakesEachOutInOneRewrite)
{
  scenario s;
  const std::string after = "ls\n"
                            "mysql -u ann -p*** shop\n"
                            "git clone https://x:***@github.com/a\n"
                            "TOKEN=$TOKEN make\n"
                            "export API_KEY=*** AWS=***\n";
  plant (s, history);
  harness::quorl_result r = tool (s, { "redact", "--secrets", "--dry-run" });
  EXPECT_EQ (r.out, "-2]\tmysql -u ann -ps3cr3t shop\n"
                    "+2]\tmysql -u ann -p*** shop\n"
                    "-3]\tgit clone https://x:"
                        + token
                        + "@github.com/a\n"
                          "+3]\tgit clone https://x:***@github.com/a\n"
                          "-5]\texport API_KEY=k3y5k3y5 "
                          "AWS=AKIAIOSFODNN7EXAMPLE\n"
                          "+5]\texport API_KEY=*** AWS=***\n"
                          "plugins/.history: would redact 3 of 5 entries\n");
  EXPECT_EQ (read_file (s.history_path ()), history);
  r = tool (s, { "redact", "--secrets" });
  EXPECT_EQ (r.out, "plugins/.history: redacted 3 of 5 entries\n");
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (read_file (s.history_path ()), after);
  r = tool (s, { "redact", "--secrets" });
  EXPECT_EQ (r.out, "plugins/.history: redacted 0 of 5 entries\n");
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (tool (s, { "secrets" }).status, 0);
}

TEST (QuorlHistorySecrets, RedactWithATextAndPastANul)
{
  scenario s;
  plant (s, std::string ("echo\0 TOKEN=abcdefgh\n", 21) + "mysql -pX\n");
  harness::quorl_result r
      = tool (s, { "redact", "--secrets", "--with", "[gone]" });
  EXPECT_EQ (r.out, "plugins/.history: redacted 2 of 2 entries\n");
  EXPECT_EQ (read_file (s.history_path ()),
             std::string ("echo\0 TOKEN=[gone]\n", 19) + "mysql -p[gone]\n");
}

TEST (QuorlHistorySecrets, CheckSaysHowManyEntriesHoldOne)
{
  scenario s;
  plant (s, history);
  harness::quorl_result r = tool (s, { "check" });
  EXPECT_EQ (r.out, "plugins/.history: used by the plug-in, 5 entries\n"
                    "plugins/.history: 3 entries hold likely secrets: "
                    "quorl-history secrets lists them, redact --secrets "
                    "takes them out\n");
  EXPECT_EQ (r.status, 1);
}

TEST (QuorlHistorySecrets, TheUsersRulesAreAddedAndTheirBadLinesSaid)
{
  scenario s;
  plant (s, "deploy CORP-123456\nmysql -pX\n");
  std::string rules = plant_rules (s, "corp\tCORP-[0-9]{6}\n"
                                      "bad\tCORP-(\n"
                                      "no tab\n");
  harness::quorl_result r = tool (s, { "secrets" });
  EXPECT_EQ (r.out, "1]\tcorp\tdeploy ***\n2]\tmysql-password\tmysql -p***\n");
  EXPECT_EQ (r.err, "quorl-history: " + rules
                        + ":2: missing closing parenthesis at byte 6\n"
                          "quorl-history: "
                        + rules + ":3: not a name, a tab and a pattern\n");
  EXPECT_EQ (r.status, 1);
}

TEST (QuorlHistorySecrets, RulesOthersMayWriteAreNotRead)
{
  scenario s;
  plant (s, "deploy CORP-123456\nmysql -pX\n");
  std::string rules = plant_rules (s, "corp\tCORP-[0-9]{6}\n", 0602);
  harness::quorl_result r = tool (s, { "secrets" });
  EXPECT_EQ (r.out, "2]\tmysql-password\tmysql -p***\n");
  EXPECT_NE (r.err.find ("quorl-history: " + rules + ": not read: "),
             std::string::npos)
      << r.err;
}

} // namespace
