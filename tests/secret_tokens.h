// Secrets of every kind that the rules know, generated and planted in the
// commands they are typed in: a token in its issuer's format, a private
// key's body, a password after a client's option, in a URL or in an
// assignment. Each comes with the secret itself, which must not be left in
// what the file gets.
#ifndef TESTS_SECRET_TOKENS_H
#define TESTS_SECRET_TOKENS_H

#include "command_corpus.h"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace tokens
{

// What a generator makes: a command line and the secret inside it.
struct planted
{
  // The secret stands in the line byte for byte, so a plain substring search of what was written
  // is enough to tell whether it was left behind.
  std::string line, secret;
};

// The generators below read this when they are called, and add their own signs to a copy of it, so
// the set itself never changes.
inline const std::string alnum
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline const std::string upper_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A password as people make them: letters, digits and signs a shell takes
// in a word as they are.
inline std::string
password (corpus::rng &r)
{
  // The first character is a letter or digit because the password often starts a shell word: a
  // leading "-" would read as an option, "#" as a comment and "~" as a home folder. At least 7
  // more follow, so no password is shorter than 8.
  return r.from (alnum, 1) + r.from (alnum + "!#%^*_+=,.~-", 7 + r.below (14));
}

// The pattern is taken by value, so the caller's template stays as it was and can be filled again.
inline std::string
fill (std::string pattern, const std::vector<std::string> &values)
{
  // Each value takes the first "{}" still there, so values go in from left to right. With more
  // values than places, find gives npos and replace throws std::out_of_range; with fewer, a "{}"
  // stays in the command.
  for (const std::string &v : values)
    pattern.replace (pattern.find ("{}"), 2, v);
  return pattern;
}

// For the kinds where what fills the place is the whole secret. The secret is an argument, so it
// is drawn from R before the command is picked. Every command must hold one "{}".
inline planted
in_one_of (corpus::rng &r, const std::vector<std::string> &commands,
           const std::string &secret)
{
  return { fill (r.pick (commands), { secret }), secret };
}

struct kind
{
  const char *name;
  // Takes the generator by reference, so each call moves it on and the next call plants something
  // else.
  std::function<planted (corpus::rng &)> make;
};

// Initialising the table only stores the functions; nothing is drawn until a test calls make. A
// new kind needs a name and a function whose secret occurs unaltered in its line.
inline const std::vector<kind> kinds = {
  { "AWS access key id",
    [] (corpus::rng &r) {
      // The prefix counts as part of the secret: 4 + 16 = 20 characters. In "echo {}" no variable
      // or option names it, so only the token's own form can give it away.
      return in_one_of (r,
                        { "export AWS_ACCESS_KEY_ID={}",
                          "aws configure set aws_access_key_id {}",
                          "echo {}" },
                        r.pick (std::vector<std::string>{ "AKIA", "ASIA" })
                            + r.from (upper_digits, 16));
    } },
  { "AWS secret access key",
    [] (corpus::rng &r) {
      // This key has no prefix of its own, so in "echo {}" there is nothing to go by but 40
      // characters of base64.
      return in_one_of (r,
                        { "export AWS_SECRET_ACCESS_KEY={}",
                          "aws configure set aws_secret_access_key {}",
                          "AWS_SECRET_ACCESS_KEY={} aws s3 ls", "echo {}",
                          "s3cmd --secret_key={} ls" },
                        r.from (corpus::base64, 40));
    } },
  { "GitHub token",
    [] (corpus::rng &r) {
      // Two formats: "github_pat_" with 22 and 59 characters around an underscore, 11 + 22 + 1 +
      // 59 = 93 in all, or the short one such as "ghp_" with 36, which makes 40.
      std::string token
          = r.below (3) == 0
                ? "github_pat_" + r.from (alnum, 22) + "_" + r.from (alnum, 59)
                : "gh" + r.from ("pousr", 1) + "_" + r.from (alnum, 36);
      return in_one_of (r,
                        { "git clone https://{}@github.com/acme/app.git",
                          "export GH_TOKEN={}",
                          "curl -H 'Authorization: token {}' "
                          "https://api.github.com/user",
                          "echo {} | gh auth login --with-token" },
                        token);
    } },
  { "GitLab token",
    [] (corpus::rng &r) {
      // In the git URL the token is the password after the user "oauth2"; in the others it follows
      // a header's name or an option.
      return in_one_of (
          r,
          { "git push https://oauth2:{}@gitlab.com/acme/app.git",
            "curl --header 'PRIVATE-TOKEN: {}' https://gitlab.com/api/v4/user",
            "glab auth login --token {}" },
          r.pick (std::vector<std::string>{ "glpat-", "gldt-", "glrt-" })
              + r.from (corpus::base64url, 20));
    } },
  { "Slack token",
    [] (corpus::rng &r) {
      std::string token
          = "xox" + r.from ("bpa", 1) + "-" + r.from ("0123456789", 12) + "-"
            + r.from ("0123456789", 13) + "-" + r.from (alnum, 24);
      return in_one_of (r,
                        { "export SLACK_BOT_TOKEN={}",
                          "curl -H 'Authorization: Bearer {}' "
                          "https://slack.com/api/auth.test",
                          "slack-cli --token {} send hi" },
                        token);
    } },
  { "Slack webhook",
    [] (corpus::rng &r) {
      // Only the path is secret, as whoever has it can post; the host before it is the same for
      // everyone and may stay.
      std::string path = "T" + r.from (upper_digits, 8) + "/B"
                         + r.from (upper_digits, 8) + "/" + r.from (alnum, 24);
      // Built without fill, since the path simply ends the line.
      return planted{ "curl -X POST -d '{\"text\":\"hi\"}' "
                      "https://hooks.slack.com/services/"
                          + path,
                      path };
    } },
  { "Stripe key",
    [] (corpus::rng &r) {
      // With curl -u the key is the user name and the colon after it ends an empty password, so
      // the colon is no part of the secret.
      return in_one_of (r,
                        { "stripe listen --api-key {}", "export STRIPE_KEY={}",
                          "curl https://api.stripe.com/v1/charges -u {}:" },
                        r.pick (std::vector<std::string>{
                            "sk_live_", "sk_test_", "rk_live_" })
                            + r.from (alnum, 24 + r.below (76)));
    } },
  { "Google API key",
    [] (corpus::rng &r) {
      // The first two literals have no comma between them and join into one command, so there are
      // three to pick from, not four.
      return in_one_of (r,
                        { "curl 'https://maps.googleapis.com/maps/api/geocode/"
                          "json?address=x&key={}'",
                          "gcloud config set api_key {}", "echo {}" },
                        "AIza" + r.from (corpus::base64url, 35));
    } },
  { "npm token",
    [] (corpus::rng &r) {
      return in_one_of (
          r,
          { "npm config set //registry.npmjs.org/:_authToken {}",
            "echo //registry.npmjs.org/:_authToken={} >> ~/.npmrc",
            "NODE_AUTH_TOKEN={} npm publish" },
          "npm_" + r.from (alnum, 36));
    } },
  { "private key",
    [] (corpus::rng &r) {
      // Each label carries its own trailing space, so the empty one gives "BEGIN PRIVATE KEY" with
      // a single space.
      std::string kind = r.pick (
          std::vector<std::string>{ "RSA ", "EC ", "OPENSSH ", "", "DSA " });
      // "\\n" is a backslash and an n, not a newline: the key stays on one line of history, as a
      // real newline would end the entry. Each round adds 64 + 2 = 66 characters, and there is at
      // least one.
      std::string body;
      for (size_t n = 1 + r.below (4); n > 0; n--)
        body += r.from (corpus::base64, 64) + "\\n";
      std::string block = "-----BEGIN " + kind + "PRIVATE KEY-----\\n" + body
                          + "-----END " + kind + "PRIVATE KEY-----";
      // The whole block is filled in but only the body is the secret, so the BEGIN and END lines
      // may be left in the file.
      return planted{ fill (r.pick (std::vector<std::string>{
                                "echo '{}' > id", "printf \"{}\\n\" > k.pem",
                                "echo -e '{}' | ssh-add -" }),
                            { block }),
                      body };
    } },
  { "JSON web token",
    [] (corpus::rng &r) {
      // Header and payload both start with "eyJ", which is how base64 writes the opening {" of a
      // JSON object; dots part them and the signature.
      std::string token = "eyJ" + r.from (corpus::base64url, 17 + r.below (20))
                          + ".eyJ"
                          + r.from (corpus::base64url, 20 + r.below (80)) + "."
                          + r.from (corpus::base64url, 43);
      return in_one_of (r,
                        { "curl -H 'Authorization: Bearer {}' https://x/me",
                          "export ID_TOKEN={}", "jwt decode {}",
                          "http :8000/api x-jwt:{}" },
                        token);
    } },
  { "password in a URL",
    [] (corpus::rng &r) {
      // Fewer signs than in password (): "#" would start the URL's fragment and "%" an escape.
      // Without "@", ":" or "/" either, the password ends exactly at the "@" before the host.
      std::string pw = r.from (alnum, 1) + r.from (alnum + "!*_+=,.~-", 11);
      std::string url = r.pick (std::vector<std::string>{
                            "https", "postgres", "postgresql", "mysql",
                            "mongodb+srv", "redis", "amqp", "ftp" })
                        + "://" + r.pick (corpus::words) + ":" + pw
                        + "@db.example.com/shop";
      // The place takes the whole URL, while the secret is the password alone; scheme, user and
      // host may stay.
      return planted{ fill (r.pick (std::vector<std::string>{
                                "psql {}", "git clone {}", "curl {}",
                                "export DATABASE_URL={}" }),
                            { url }),
                      pw };
    } },
  { "Authorization header",
    [] (corpus::rng &r) {
      std::string credentials = r.pick (std::vector<std::string>{
                                    "Bearer ", "Basic ", "token ", "" })
                                + r.from (alnum + "-._~+/", 20 + r.below (30));
      // Drops the scheme: in "Bearer abc" the space is at 6, so the secret starts at 7. Without a
      // scheme find gives npos, and npos + 1 wraps to 0, which keeps everything.
      std::string secret = credentials.substr (credentials.find (' ') + 1);
      return planted{ fill (r.pick (std::vector<std::string>{
                                "curl -H \"Authorization: {}\" https://x",
                                "curl --header 'authorization: {}' https://x",
                                "http GET https://x 'Authorization:{}'" }),
                            { credentials }),
                      secret };
    } },
  { "Bearer header",
    [] (corpus::rng &r) {
      // The header names here are not Authorization, so the word Bearer is the only sign that a
      // credential follows.
      return in_one_of (r,
                        { "curl -H 'X-Auth: Bearer {}' https://x",
                          "wscat -c wss://x -H 'Proxy: Bearer {}'" },
                        r.from (alnum + "-._~", 24 + r.below (40)));
    } },
  { "database client password",
    [] (corpus::rng &r) {
      // Each client has its own spelling: mysql takes the password joined to -p, mongosh after a
      // space, sqlcmd after -P, redis-cli after -a, ldapsearch after -w. In the sqlplus form it
      // ends at the "@", which password () never makes.
      return in_one_of (
          r,
          { "mysql -u ann -p{} shop", "mysqldump -uroot --password={} shop",
            "mariadb -h db -u app -p'{}'", "PGPASSWORD={} psql -h db -U app",
            "mongosh -u admin -p {} --authenticationDatabase admin",
            "mongodump --password={} --db shop",
            "redis-cli -h cache -a {} ping", "redis-cli --pass {} info",
            "sqlcmd -S db -U sa -P {} -Q 'select 1'",
            "cqlsh db -u cassandra -p {}", "ldapsearch -x -w {} -b dc=x",
            "sqlplus scott/{}@orcl", "docker login -u ann -p {} ghcr.io" },
          password (r));
    } },
  { "curl -u user:password",
    [] (corpus::rng &r) {
      // Only what follows the colon is secret; the user name before it may stay.
      return in_one_of (r,
                        { "curl -u ann:{} https://example.com/api",
                          "curl --user 'ann:{}' https://example.com",
                          "curl -s -u admin:{} -X POST https://x" },
                        password (r));
    } },
  { "sshpass -p",
    [] (corpus::rng &r) {
      // In the first command the second -p is ssh's port: 22 is no secret, and only the -p before
      // the inner command gives a password.
      return in_one_of (r,
                        { "sshpass -p {} ssh -p 22 ann@host",
                          "sshpass -p'{}' scp a host:b",
                          "sshpass -v -p {} rsync -a x host:y" },
                        password (r));
    } },
  { "secret assignment",
    [] (corpus::rng &r) {
      std::string name = r.pick (corpus::words);
      for (char &c : name)
        c = (char) toupper (c);
      // The list is built anew on each call because two of its names come from the word drawn
      // above. In the JSON body the outer brace is followed by a quote, so fill passes over it and
      // finds the "{}" inside.
      return in_one_of (
          r,
          { "export " + name + "_TOKEN={}", name + "_SECRET={} ./run",
            "PASSWORD={} make test", "export API_KEY={}",
            "curl 'https://x/login?user=ann&password={}'",
            "curl -d '{\"user\":\"ann\",\"password\":\"{}\"}' https://x",
            "app --password {} --user ann", "wget --http-password={} url" },
          password (r));
    } },
};

} // namespace tokens

#endif
