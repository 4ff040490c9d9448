// The secrets' rules as a line meets them: for each rule, lines it must
// find with what is left of them, and near misses that must stay as they
// are; generated tokens of every kind inside commands, none left after the
// mask; ordinary command lines, which the mask must leave alone; the block
// scan, which must stop at every line that holds one; and the user's own
// rules, from their text and from their file, held to the rules of a
// history. The rules' state is the process's, so what adds user rules runs
// in a child.
#include "command_corpus.h"
#include "keywords.h"
#include "plugin_harness.h"
#include "secret_tokens.h"
#include "secrets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace
{

struct masked
{
  long count;
  std::string text;
  std::vector<std::string> rules;
};

masked
mask (const std::string &line)
{
  secret_spans spans{};
  long count = find_all_secrets (line.data (), line.size (), &spans);
  if (count < 0)
    return { count, line, {} };
  std::string out (masked_size (line.size (), (size_t) count, 3), '\0');
  out.resize (mask_secrets (line.data (), line.size (), spans.of,
                            (size_t) count, "***", 3, out.data ()));
  std::vector<std::string> rules;
  for (long i = 0; i < count; i++)
    rules.push_back (secret_rule_name (spans.of[(size_t) i].rule));
  free (spans.of);
  return { count, out, rules };
}

struct rule_case
{
  const char *line;
  const char *masked; // the line itself for a near miss
  const char *rule;   // of the first secret; "" for a near miss
};

const rule_case rule_cases[] = {
  { "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
    "export AWS_ACCESS_KEY_ID=***", "aws-access-key-id" },
  { "aws sts assume-role --serial ASIAY34FZKBOKMUTVV7A",
    "aws sts assume-role --serial ***", "aws-access-key-id" },
  { "echo AKIAIOSFODNN7EXAMPL", "echo AKIAIOSFODNN7EXAMPL", "" },
  { "echo AKIAIOSFODNN7EXAMPLE1", "echo AKIAIOSFODNN7EXAMPLE1", "" },
  { "aws configure set aws_secret_access_key "
    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "aws configure set aws_secret_access_key ***", "aws-secret-access-key" },
  { "echo wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY | pbcopy",
    "echo *** | pbcopy", "aws-secret-access-key" },
  { "git checkout 3f786850e387550fdab836ed7e6dc881de23001b",
    "git checkout 3f786850e387550fdab836ed7e6dc881de23001b", "" },
  { "cd /home/alice/Projects/Website2024/assets",
    "cd /home/alice/Projects/Website2024/assets", "" },
  { "vim src/main/java/com/acme/Billing/Invoice2.java",
    "vim src/main/java/com/acme/Billing/Invoice2.java", "" },
  { "git clone "
    "https://ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789@github.com/a/b",
    "git clone https://***@github.com/a/b", "github-token" },
  { "export GH=github_pat_11ABCDEFG0123456789abc_"
    "defghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg",
    "export GH=***", "github-token" },
  { "echo ghp_tooShort123", "echo ghp_tooShort123", "" },
  { "git push https://oauth2:glpat-Ab3dE5gH7jK9mN1pQ3sT@gitlab.com/a/b.git",
    "git push https://oauth2:***@gitlab.com/a/b.git", "gitlab-token" },
  { "export SLACK=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
    "export SLACK=***", "slack-token" },
  { "curl -d @m.json https://hooks.slack.com/services/T0ABCDEFG/B0ABCDEFG/"
    "aBcDeFgHiJkLmNoPqRsTuVwX",
    "curl -d @m.json https://hooks.slack.com/services/***", "slack-webhook" },
  { "stripe charges list --api-key sk_live_4eC39HqLyjWDarjtT1zdp7dc",
    "stripe charges list --api-key ***", "stripe-key" },
  { "pip install sk_learn_helpers", "pip install sk_learn_helpers", "" },
  { "curl 'https://maps.googleapis.com/maps/api/geocode/json?"
    "key=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY'",
    "curl 'https://maps.googleapis.com/maps/api/geocode/json?key=***'",
    "google-api-key" },
  { "gcloud auth print --client-secret GOCSPX-aB3dE5gH7jK9mN1pQ3sT5vX7z",
    "gcloud auth print --client-secret ***", "google-oauth" },
  { "curl -H 'x: ya29.a0AfH6SMBx3dE5gH7jK9mN1pQ3sT' https://x",
    "curl -H 'x: ***' https://x", "google-oauth" },
  { "twine upload -p pypi-AgEIcHlwaS5vcmcCJGI0ZTI4ZmE0LTQ0ZGYtNGJmMi1hYjQ5LWE2"
    "NDk0ZjA5MjAxMgACKlszLCJmMmU1 dist/*",
    "twine upload -p *** dist/*", "pypi-token" },
  { "echo dckr_pat_2b3e36beeb386dfdaacb9b46004ccb7c | docker login -u ann "
    "--password-stdin",
    "echo *** | docker login -u ann --password-stdin", "docker-hub-token" },
  { "OPENAI=sk-proj-aB3dE5gH7jK9mN1pQ3sT5vX7 python run.py",
    "OPENAI=*** python run.py", "ai-api-key" },
  { "pip install sk-video", "pip install sk-video", "" },
  { "vault login hvs.CAESIJ3dE5gH7jK9mN1pQ3sT5vX7zAbCd", "vault login ***",
    "vault-token" },
  { "echo npm_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 > ~/.token",
    "echo *** > ~/.token", "npm-token" },
  { "npm_config_cache=/tmp/npm npm ci", "npm_config_cache=/tmp/npm npm ci",
    "" },
  { "echo '-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXktdjEAAAAA"
    "\\n-----END OPENSSH PRIVATE KEY-----' > id",
    "echo '-----BEGIN OPENSSH PRIVATE KEY-----***-----END OPENSSH PRIVATE "
    "KEY-----' > id",
    "private-key" },
  { "grep -l 'BEGIN RSA PRIVATE KEY' -r .",
    "grep -l 'BEGIN RSA PRIVATE KEY' -r .", "" },
  { "http :8000/me x-jwt:eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.s1gNatur3",
    "http :8000/me x-jwt:***", "json-web-token" },
  { "psql postgres://admin:hunter2@db.example.com/shop",
    "psql postgres://admin:***@db.example.com/shop", "url-password" },
  { "redis-cli -u redis://:s3cr3t@cache:6379",
    "redis-cli -u redis://:***@cache:6379", "url-password" },
  { "curl http://localhost:8080/x@y", "curl http://localhost:8080/x@y", "" },
  { "git clone ssh://git@example.com:2222/repo.git",
    "git clone ssh://git@example.com:2222/repo.git", "" },
  { "psql postgres://app:$PGPASS@db/shop",
    "psql postgres://app:$PGPASS@db/shop", "" },
  { "curl -H 'Authorization: Basic YW5uOmh1bnRlcjI=' https://x",
    "curl -H 'Authorization: Basic ***' https://x", "authorization-header" },
  { "http GET :3000 Authorization:\"Bearer abc\"",
    "http GET :3000 Authorization:\"Bearer ***\"", "authorization-header" },
  { "curl -H \"Authorization: Bearer $TOKEN\" https://x",
    "curl -H \"Authorization: Bearer $TOKEN\" https://x", "" },
  { "curl -H 'X-Api-Key: 9f8e7d6c5b4a' https://x",
    "curl -H 'X-Api-Key: ***' https://x", "secret-header" },
  { "curl -H 'PRIVATE-TOKEN: hunter22' https://gitlab/api",
    "curl -H 'PRIVATE-TOKEN: ***' https://gitlab/api", "secret-header" },
  { "curl -H 'X-Token: Bearer Zm9vYmFyYmF6cXV4' https://x",
    "curl -H 'X-Token: Bearer ***' https://x", "secret-header" },
  { "wscat -c wss://x -H 'Proxy: Bearer 7Gh2kLm9Qx'",
    "wscat -c wss://x -H 'Proxy: Bearer ***'", "bearer-token" },
  { "git commit -m \"fix Bearer authentication for the token endpoint\"",
    "git commit -m \"fix Bearer authentication for the token endpoint\"", "" },
  { "mysql -u ann -ps3cr3t shop", "mysql -u ann -p*** shop",
    "mysql-password" },
  { "mysqldump -uroot --password='pa ss' shop > s.sql",
    "mysqldump -uroot --password=*** shop > s.sql", "mysql-password" },
  { "mysql -u ann -p shop", "mysql -u ann -p shop", "" },
  { "mysql -h db -P 3306 -u root -p", "mysql -h db -P 3306 -u root -p", "" },
  { "mysql -u root -p\"$DB_PASS\" shop", "mysql -u root -p\"$DB_PASS\" shop",
    "" },
  { "PGPASSWORD=hunter2 psql -h db -p 5432 -U app",
    "PGPASSWORD=*** psql -h db -p 5432 -U app", "secret-assignment" },
  { "psql -h db -p 5432 -U app shop", "psql -h db -p 5432 -U app shop", "" },
  { "mongosh -u admin -p Secr3t --authenticationDatabase admin",
    "mongosh -u admin -p *** --authenticationDatabase admin",
    "mongodb-password" },
  { "mongo --host db --port 27017", "mongo --host db --port 27017", "" },
  { "redis-cli -h cache -a Sup3rSecret ping", "redis-cli -h cache -a *** ping",
    "redis-password" },
  { "sqlcmd -S db -U sa -P 'Passw0rd!' -Q 'select 1'",
    "sqlcmd -S db -U sa -P *** -Q 'select 1'", "sqlcmd-password" },
  { "cqlsh db -u cassandra -p cassandra", "cqlsh db -u cassandra -p ***",
    "cqlsh-password" },
  { "influx -username admin -password hunter22",
    "influx -username admin -password ***", "influx-password" },
  { "ldapsearch -x -D cn=admin,dc=x -w hunter2 -b dc=x",
    "ldapsearch -x -D cn=admin,dc=x -w *** -b dc=x", "ldap-password" },
  { "sqlplus scott/tiger@orcl", "sqlplus scott/***@orcl", "sqlplus-password" },
  { "sqlplus / as sysdba", "sqlplus / as sysdba", "" },
  { "docker login -u ann -p Passw0rd registry.example.com",
    "docker login -u ann -p *** registry.example.com",
    "registry-login-password" },
  { "az login --service-principal -u app -p Pa55word --tenant t",
    "az login --service-principal -u app -p *** --tenant t",
    "registry-login-password" },
  { "docker login -u ann --password-stdin registry.example.com",
    "docker login -u ann --password-stdin registry.example.com", "" },
  { "docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx", "" },
  { "sshpass -p 'hunter2' ssh -p 22 ann@host",
    "sshpass -p *** ssh -p 22 ann@host", "sshpass-password" },
  { "sshpass -e ssh -p 22 ann@host", "sshpass -e ssh -p 22 ann@host", "" },
  { "ssh -p 22 ann@host", "ssh -p 22 ann@host", "" },
  { "curl -su ann:hunter2 https://example.com",
    "curl -su ann:*** https://example.com", "curl-user-password" },
  { "curl --user 'ann:pw 2' https://example.com",
    "curl --user 'ann:***' https://example.com", "curl-user-password" },
  { "curl -u ann https://example.com:8443/x",
    "curl -u ann https://example.com:8443/x", "" },
  { "curl -u \"$USER:$PASS\" https://x", "curl -u \"$USER:$PASS\" https://x",
    "" },
  { "zip -P hunter2 a.zip b", "zip -P *** a.zip b", "archive-password" },
  { "gzip -P 3 a", "gzip -P 3 a", "" },
  { "openssl enc -aes-256-cbc -pass pass:hunter2 -in a",
    "openssl enc -aes-256-cbc -pass pass:*** -in a", "openssl-password" },
  { "kubeadm join 10.0.0.1:6443 --token abcdef.0123456789abcdef",
    "kubeadm join 10.0.0.1:6443 --token ***", "password-option" },
  { "vault write auth/x --client-secret=c0ffee42",
    "vault write auth/x --client-secret=***", "password-option" },
  { "psql --no-password shop", "psql --no-password shop", "" },
  { "docker build --secret id=npmrc,src=.npmrc .",
    "docker build --secret id=npmrc,src=.npmrc .", "" },
  { "app --token-file ~/.token --password-file pw",
    "app --token-file ~/.token --password-file pw", "" },
  { "export GITHUB_TOKEN=abc123def456", "export GITHUB_TOKEN=***",
    "secret-assignment" },
  { "APP_SECRET='s p a c e' API_KEY=k3y5 ./run",
    "APP_SECRET=*** API_KEY=*** ./run", "secret-assignment" },
  { "kubectl create secret generic db --from-literal=password=s3cret",
    "kubectl create secret generic db --from-literal=password=***",
    "secret-assignment" },
  { "TOKEN=$TOKEN make", "TOKEN=$TOKEN make", "" },
  { "export API_KEY=\"$(cat ~/.key)\"", "export API_KEY=\"$(cat ~/.key)\"",
    "" },
  { "SKIP_TOKEN=true ./t", "SKIP_TOKEN=true ./t", "" },
  { "export PWD=/tmp OLDPWD=/ BYPASS=1", "export PWD=/tmp OLDPWD=/ BYPASS=1",
    "" },
  { "DB_PASS=abc1 MYSQL_PWD=xyz9 ./dump", "DB_PASS=*** MYSQL_PWD=*** ./dump",
    "secret-assignment" },
  { "curl -d '{\"user\":\"ann\",\"password\":\"hunter2\"}' https://x",
    "curl -d '{\"user\":\"ann\",\"password\":\"***\"}' https://x",
    "secret-in-json" },
  { "git commit -m \"token\"", "git commit -m \"token\"", "" },
  { "git commit -m \"rotate the password\"",
    "git commit -m \"rotate the password\"", "" },
};

TEST (SecretRules, EachRuleFindsItsSecretAndPassesItsNearMisses)
{
  for (const rule_case &c : rule_cases)
    {
      masked m = mask (c.line);
      EXPECT_EQ (m.text, c.masked) << c.line;
      if (*c.rule != '\0')
        EXPECT_EQ (m.rules.empty () ? "" : m.rules[0], c.rule) << c.line;
      else
        EXPECT_EQ (m.count, 0) << c.line;
    }
}

TEST (SecretRules, EveryRuleHasALineItFinds)
{
  std::set<std::string> fired;
  for (const rule_case &c : rule_cases)
    fired.insert (c.rule);
  for (unsigned rule = 0; rule < secret_rule_count (); rule++)
    EXPECT_TRUE (fired.count (secret_rule_name (rule)))
        << secret_rule_name (rule) << " is in no case";
}

TEST (SecretRules, SecretsThatOverlapAreOneMaskAndAMaskIsNone)
{
  // The URL's password and the token in it, one span: nothing of either is
  // left between two masks.
  masked m
      = mask ("git clone https://x:ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"
              "@github.com/a");
  EXPECT_EQ (m.text, "git clone https://x:***@github.com/a");
  EXPECT_EQ (m.count, 1);
  m = mask ("API_KEY=postgres://u:hunter2@db ./run");
  EXPECT_EQ (m.text, "API_KEY=*** ./run");
  EXPECT_EQ (m.count, 1);
  m = mask ("mysql -pa");
  EXPECT_EQ (m.text, "mysql -p***") << "a secret shorter than its mask";
  m = mask ("mysql -p*** && curl https://u:***@x && PASSWORD=****");
  EXPECT_EQ (m.count, 0) << "masked already";
}

TEST (SecretRules, BytesAfterANulAndInvalidUtf8AreSearchedToo)
{
  std::string line = std::string ("ls\0", 3) + "\xff\xfe TOKEN=abcdef12";
  masked m = mask (line);
  EXPECT_EQ (m.text, std::string ("ls\0", 3) + "\xff\xfe TOKEN=***");
}

TEST (SecretRules, GeneratedTokensOfEveryKindAreMasked)
{
  corpus::rng r{ 32 };
  for (const tokens::kind &kind : tokens::kinds)
    {
      int missed = 0;
      for (int i = 0; i < 500; i++)
        {
          tokens::planted p = kind.make (r);
          masked m = mask (p.line);
          bool kept_out = m.text.find (p.secret) == std::string::npos;
          if (!kept_out && missed++ < 3)
            ADD_FAILURE () << kind.name << ": " << p.line << " -> " << m.text;
        }
      EXPECT_EQ (missed, 0) << kind.name;
    }
}

TEST (SecretRules, OrdinaryCommandsAreLeftAsTheyAre)
{
  const size_t count = 300000;
  std::vector<std::string> lines = corpus::commands (count, 7);
  size_t changed = 0;
  for (const std::string &line : lines)
    {
      masked m = mask (line);
      if (m.text != line && changed++ < 10)
        std::cout << line << " -> " << m.text << "\n";
    }
  double share = (double) changed / (double) count;
  std::cout << "ordinary commands changed: " << changed << " of " << count
            << "\n";
  RecordProperty ("changed", (int) changed);
  // The corpus is seeded and gives the same two every run: long paths
  // whose folder names look random enough to be taken for a token.
  EXPECT_LE (changed, 2u) << "a share of " << share;
}

// The first position of TEXT where one of KEYWORDS starts, in any case, the
// plain way; SIZE when none does.
size_t
first_keyword (const std::vector<std::string> &keywords,
               const std::string &text)
{
  for (size_t at = 0; at < text.size (); at++)
    for (const std::string &k : keywords)
      if (text.size () - at >= k.size ()
          && std::equal (k.begin (), k.end (), text.begin () + (ptrdiff_t) at,
                         [] (char a, char b) {
                           return a == std::tolower ((unsigned char) b);
                         }))
        return at;
  return text.size ();
}

TEST (KeywordScan, EveryWidthFindsWhatThePlainWayFinds)
{
  const std::vector<std::string> words
      = { "token", "://", "ab", "eyj", "password", "glpat-", "x_y", "_pwd" };
  std::vector<keyword> keywords;
  for (const std::string &w : words)
    keywords.push_back (
        { w.c_str (), (unsigned) w.size (), (unsigned) keywords.size () });
  static keyword_set set;
  keywords_init (&set, keywords.data (), (unsigned) keywords.size ());
  std::vector<unsigned> widths = { 1 };
  for (unsigned w : { 16u, 32u })
    if (w <= keyword_scan_width ())
      widths.push_back (w);
  corpus::rng r{ 5 };
  const std::string bytes = "aAbBtToOkKeEnN:/_-yYjJxXpP \n\x80\xff";
  for (int i = 0; i < 20000; i++)
    {
      std::string text = r.from (bytes, r.below (90));
      // Now and then a keyword in another case, where it may be cut off.
      if (r.below (3) == 0)
        {
          std::string k = r.pick (words);
          for (char &c : k)
            c = r.below (2) ? (char) std::toupper ((unsigned char) c) : c;
          text.insert (r.below (text.size () + 1), k);
          text.resize (text.size () - r.below (3));
        }
      size_t expected = first_keyword (words, text);
      for (unsigned w : widths)
        {
          const char *found
              = next_keyword_by (&set, text.data (), text.size (), w);
          size_t at = found != nullptr ? (size_t) (found - text.data ())
                                       : text.size ();
          ASSERT_EQ (at, expected) << "width " << w << ": " << text;
        }
    }
}

// The lines that the block scan stops at, by number from 0.
std::set<size_t>
lines_stopped_at (const std::string &block)
{
  std::set<size_t> stops;
  const char *start = block.data (), *end = start + block.size ();
  const char *cursor = start;
  size_t number = 0;
  while (const char *line = next_secret_line (cursor, (size_t) (end - cursor)))
    {
      number += (size_t) std::count (cursor, line, '\n');
      stops.insert (number);
      const char *newline
          = (const char *) memchr (line, '\n', (size_t) (end - line));
      cursor = newline != nullptr ? newline + 1 : end;
      number += newline != nullptr ? 1 : 0;
    }
  return stops;
}

TEST (SecretRules, TheBlockScanStopsAtEveryLineThatHoldsOne)
{
  // Ordinary lines with planted ones among them, short lines at the end
  // where the scan takes a position at a time, and one without its newline.
  corpus::rng r{ 9 };
  std::vector<std::string> lines = corpus::commands (40000, 11);
  for (size_t i = 0; i < lines.size (); i += 1 + r.below (60))
    lines[i] = r.pick (tokens::kinds).make (r).line;
  for (const char *tail :
       { "ls", "TOKEN=abcd", "x", "cd", "AKIAIOSFODNN7EXAMPLE" })
    lines.push_back (tail);
  std::string block;
  for (const std::string &line : lines)
    block += line + "\n";
  block.pop_back ();
  std::set<size_t> stops = lines_stopped_at (block);
  size_t holding = 0;
  for (size_t i = 0; i < lines.size (); i++)
    if (mask (lines[i]).count != 0)
      {
        holding++;
        EXPECT_TRUE (stops.count (i)) << "line " << i << ": " << lines[i];
      }
  EXPECT_GT (holding, 600u);
}

// Runs BODY in a child, whose rules may change, and gives what it
// returned.
std::string
in_child (const std::function<std::string ()> &body)
{
  int pipe_fds[2];
  EXPECT_EQ (pipe (pipe_fds), 0);
  pid_t child = fork ();
  if (child == 0)
    {
      close (pipe_fds[0]);
      std::string answer = body ();
      ssize_t written = write (pipe_fds[1], answer.data (), answer.size ());
      _exit (written == (ssize_t) answer.size () ? 0 : 1);
    }
  close (pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = read (pipe_fds[0], buffer, sizeof buffer)) > 0)
    answer.append (buffer, (size_t) got);
  close (pipe_fds[0]);
  int status = 0;
  waitpid (child, &status, 0);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  return answer;
}

// The problems told, a line each, then what each of LINES became.
std::string
problems_and_masks (const std::vector<secret_rule_problem> &problems,
                    size_t count, const std::vector<std::string> &lines)
{
  std::string answer;
  for (size_t i = 0; i < count && i < problems.size (); i++)
    answer += std::to_string (problems[i].line) + ": " + problems[i].message
              + "\n";
  for (const std::string &line : lines)
    {
      masked m = mask (line);
      answer
          += m.text + (m.rules.empty () ? "" : " [" + m.rules[0] + "]") + "\n";
    }
  return answer;
}

TEST (UserSecretRules, AreAddedBesideTheBuiltInOnesAndBadLinesAreTold)
{
  std::string answer = in_child ([] {
    const std::string text = "corp\tCORP-[0-9]{6}\n"
                             "# a comment\n"
                             "\n"
                             "broken\tab(c\n"
                             "no tab here\n"
                             "pin\tPIN=([0-9]{4})\n"
                             "empty\t";
    std::vector<secret_rule_problem> problems (8);
    size_t count = 0;
    bool added = add_secret_rules (text.data (), text.size (),
                                   problems.data (), problems.size (), &count);
    return std::string (added ? "added\n" : "not added\n")
           + problems_and_masks (problems, count,
                                 { "deploy CORP-123456 now", "PIN=1234 ./atm",
                                   "mysql -pxyz", "ls" });
  });
  EXPECT_EQ (answer, "added\n"
                     "4: missing closing parenthesis at byte 4\n"
                     "5: not a name, a tab and a pattern\n"
                     "7: not a name, a tab and a pattern\n"
                     "deploy *** now [corp]\n"
                     "PIN=*** ./atm [pin]\n"
                     "mysql -p*** [mysql-password]\n"
                     "ls\n");
}

// A configuration folder under S's root with the user's rules in it, the
// folder and the file of the given modes.
std::string
plant_rules (const harness::scenario &s, mode_t folder_mode, mode_t file_mode)
{
  std::string config = s.root + "/config";
  std::filesystem::create_directories (config + "/quorl-history");
  harness::write_file (config + "/quorl-history/secrets",
                       "corp\tCORP-[0-9]{6}\n");
  chmod ((config + "/quorl-history").c_str (), folder_mode);
  chmod ((config + "/quorl-history/secrets").c_str (), file_mode);
  return config;
}

// What add_user_secret_rules says with the environment that SET_UP makes,
// and what it makes of a line with a user's secret in it.
std::string
user_file_verdict (const std::function<void ()> &set_up)
{
  return in_child ([&] {
    set_up ();
    size_t count = 0;
    enum history_verdict verdict = add_user_secret_rules (nullptr, 0, &count);
    return std::to_string ((int) verdict) + " "
           + mask ("echo CORP-123456").text;
  });
}

std::string
verdict_words (enum history_verdict verdict, const char *masked)
{
  return std::to_string ((int) verdict) + " " + masked;
}

TEST (UserSecretRules, AreReadFromTheUsersOwnFileOnly)
{
  harness::scenario s;
  std::string config = plant_rules (s, 0700, 0600);
  EXPECT_EQ (user_file_verdict (
                 [&] { setenv ("XDG_CONFIG_HOME", config.c_str (), 1); }),
             verdict_words (HISTORY_OPENED, "echo ***"));
  // $HOME/.config when XDG_CONFIG_HOME is unset, or not an absolute path.
  std::filesystem::create_directories (s.root + "/home");
  std::filesystem::rename (config, s.root + "/home/.config");
  EXPECT_EQ (user_file_verdict ([&] {
               setenv ("XDG_CONFIG_HOME", "config", 1);
               setenv ("HOME", (s.root + "/home").c_str (), 1);
             }),
             verdict_words (HISTORY_OPENED, "echo ***"));
  // A relative HOME would be found from the working folder.
  EXPECT_EQ (user_file_verdict ([&] {
               unsetenv ("XDG_CONFIG_HOME");
               setenv ("HOME", "home", 1);
               chdir (s.root.c_str ());
             }),
             verdict_words (HISTORY_NO_FOLDER, "echo CORP-123456"));
}

// The first call reads the user's rules; a later one, as each caller makes
// before it needs them, adds none again and tells of nothing.
TEST (UserSecretRules, AreReadByTheFirstCallAlone)
{
  harness::scenario s;
  std::string config = plant_rules (s, 0700, 0600);
  harness::write_file (config + "/quorl-history/secrets",
                       "corp\tCORP-[0-9]{6}\nbad\t(\n");
  std::string answer = in_child ([&] {
    setenv ("XDG_CONFIG_HOME", config.c_str (), 1);
    std::string said;
    for (int call = 0; call < 2; call++)
      {
        size_t count = 9;
        enum history_verdict verdict
            = add_user_secret_rules (nullptr, 0, &count);
        said += std::to_string ((int) verdict) + " " + std::to_string (count)
                + " " + std::to_string (secret_rule_count ()) + "\n";
      }
    return said + mask ("echo CORP-123456").text;
  });
  std::string rules = std::to_string (secret_rule_count () + 1);
  std::string opened = std::to_string ((int) HISTORY_OPENED);
  EXPECT_EQ (answer, opened + " 1 " + rules + "\n" + opened + " 0 " + rules
                         + "\necho ***");
}

TEST (UserSecretRules, AFileOrFolderOthersMayWriteIsRefused)
{
  struct refusal
  {
    mode_t folder, file;
    enum history_verdict verdict;
  };
  for (const refusal &r : { refusal{ 0777, 0600, HISTORY_FOLDER_SHARED },
                            refusal{ 0700, 0602, HISTORY_FILE_SHARED } })
    {
      harness::scenario s;
      std::string config = plant_rules (s, r.folder, r.file);
      EXPECT_EQ (user_file_verdict (
                     [&] { setenv ("XDG_CONFIG_HOME", config.c_str (), 1); }),
                 verdict_words (r.verdict, "echo CORP-123456"));
    }
}

TEST (UserSecretRules, AnotherAccountsFileIsRefused)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "only root can give a file away";
  harness::scenario s;
  std::string config = plant_rules (s, 0700, 0600);
  ASSERT_EQ (chown ((config + "/quorl-history/secrets").c_str (), 4242, 4242),
             0);
  EXPECT_EQ (user_file_verdict (
                 [&] { setenv ("XDG_CONFIG_HOME", config.c_str (), 1); }),
             verdict_words (HISTORY_FILE_OTHERS, "echo CORP-123456"));
}

} // namespace
