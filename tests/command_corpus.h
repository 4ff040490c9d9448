// Ordinary command lines, generated: what a history holds where nobody typed
// a secret. Git, make, ssh, docker, kubectl, curl without credentials, the
// database clients asked for a password at their prompt, paths, git SHAs,
// sha256 sums, UUIDs, base64 file names, assignments that hold no secret or
// take one from a variable, and prose in commit messages that names
// passwords and tokens. The secrets' rules must leave every one of them as
// it is. The same seed gives the same lines.
#ifndef TESTS_COMMAND_CORPUS_H
#define TESTS_COMMAND_CORPUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace corpus
{

// splitmix64: the same numbers on every platform.
struct rng
{
  // The whole of the generator's state, set from the seed. Functions here take rng by reference
  // because a copy would hand out the same draws again.
  uint64_t state;
  uint64_t next ()
  {
    // The step is odd and the sum wraps modulo 2^64, so the state passes through all 64-bit values
    // before it repeats, and a seed of 0 works like any other.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, so below (6) is 0 to 5. N must not be 0, since the remainder would then be
  // undefined. The slight lean of the remainder towards small values does not matter for lists
  // this short.
  size_t below (size_t n) { return static_cast<size_t> (next () % n); }
  template <typename T>
  const T &pick (const std::vector<T> &items)
  {
    // ITEMS must not be empty. The result refers into ITEMS, so it is good only as long as that
    // list lives.
    return items[below (items.size ())];
  }
  std::string from (const std::string &alphabet, size_t length)
  {
    std::string s;
    // Costs one draw a character, so a changed length shifts all the draws that come after it. A
    // length of 0 gives an empty string and draws nothing.
    for (size_t i = 0; i < length; i++)
      s += alphabet[below (alphabet.size ())];
    return s;
  }
};

// Lower case, as git and sha256sum print their digests; the one line that wants upper-case digits
// passes an alphabet of its own.
inline const std::string hex = "0123456789abcdef";
// Has no "=" in it: a caller that wants padding appends it.
inline const std::string base64
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// With "-" and "_" in place of "+" and "/", a random name from it stays one component of a path.
inline const std::string base64url
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline const std::string lower_alnum = "abcdefghijklmnopqrstuvwxyz0123456789";

// Plain names that go unquoted into commands, so an entry should need no quoting. Some, such as
// "auth", "login" and "token", are also words that stand near secrets, and they turn up here as
// branches, hosts' users, pods and files: "git push origin feature/token-login".
inline const std::vector<std::string> words
    = { "api",    "auth",     "billing", "cache",  "config",  "core",
        "db",     "deploy",   "docs",    "events", "front",   "gateway",
        "infra",  "jobs",     "login",   "mail",   "metrics", "notify",
        "orders", "payments", "proxy",   "queue",  "search",  "session",
        "shop",   "storage",  "token",   "users",  "web",     "worker" };

// Messages that put the words of secrets in harmless places, some in the very shape of an
// assignment or a header: "token: refresh before expiry" has a name, a colon and a text after it,
// and "add Bearer authentication" a word where a token would stand.
inline const std::vector<std::string> prose
    = { "fix the login redirect",
        "rotate the token refresh logic",
        "handle an expired password reset link",
        "add Bearer authentication to the client",
        "move secrets to the vault",
        "password field must not autocomplete",
        "the API key is read from the environment now",
        "bump version",
        "WIP",
        "review comments",
        "drop the unused secret mount",
        "token: refresh before expiry",
        "use authorization header from config",
        "merge branch 'main' into feature",
        "Revert \"cache the session token\"",
        "docs: how to set PASSWORD in .env" };

// Bare hosts, with no user, port or scheme, because callers put "@" before them and ":" or "/"
// after them.
inline const std::vector<std::string> hosts
    = { "web01",       "db-primary.internal", "10.0.3.17",    "bastion",
        "example.com", "ci.example.org",      "192.168.1.20", "build-7",
        "localhost",   "prod-cache-2" };

// With and without a tag or a registry. docker_line may put a digest after a tag, as in
// "redis:7-alpine@sha256:...".
inline const std::vector<std::string> images
    = { "nginx",       "postgres:16",     "redis:7-alpine",
        "python:3.12", "node:20-slim",    "ubuntu:22.04",
        "mysql:8",     "mongo:7",         "ghcr.io/acme/api",
        "alpine",      "grafana/grafana", "registry.example.com/shop/web" };

// A path as people type them: relative and absolute, dotted and deep.
inline std::string
path (rng &r)
{
  // Static, so the three lists are built on the first call only. A root that is not empty ends in
  // "/", because the first part is joined straight to it.
  static const std::vector<std::string> roots
      = { "",           "./",    "../",
          "~/",         "/etc/", "/var/log/",
          "/tmp/",      "src/",  "/usr/local/lib/",
          "~/Projects/" };
  static const std::vector<std::string> parts
      = { "main",    "java",   "com",         "acme", "Billing",
          "service", "lib",    "tests",       "app",  "config",
          "Models",  "utils",  "build",       "cmd",  "internal",
          "pkg",     "assets", "Website2024", "docs", "scripts" };
  // The empty entry gives a name without an extension, and "/" a folder.
  static const std::vector<std::string> exts
      = { ".py",   ".cpp",  ".h",    ".go",  ".js",  ".ts", ".rs", ".md",
          ".yaml", ".json", ".conf", ".log", ".txt", ".sh", "",    "/" };
  std::string p = r.pick (roots);
  // One to five parts, with n counting down so that the last, at n == 1, gets no slash. With the
  // root "src/", n starting at 3 and the extension ".py", the result may be "src/lib/app/main.py".
  for (size_t n = 1 + r.below (5); n > 0; n--)
    p += r.pick (parts) + (n > 1 ? "/" : "");
  return p + r.pick (exts);
}

inline std::string
uuid (rng &r)
{
  // The shape of a random (version 4) UUID: the third group starts with 4, and the fourth with 8,
  // 9, a or b. The groups have 8, 4, 4, 4 and 12 digits, 36 characters with the hyphens.
  return r.from (hex, 8) + "-" + r.from (hex, 4) + "-4" + r.from (hex, 3) + "-"
         + r.from ("89ab", 1) + r.from (hex, 3) + "-" + r.from (hex, 12);
}

inline std::string
git_line (rng &r)
{
  // The bound must match the cases: 0 to 14 are named and default takes only 15, so each form is
  // equally likely. A case added without raising the bound would not be reached. The same holds
  // for the switches below.
  switch (r.below (16))
    {
    case 0:
      return "git status";
    case 1:
      return "git log --oneline -n " + std::to_string (1 + r.below (50));
    case 2:
      return "git checkout " + r.from (hex, 40);
    case 3:
      // An abbreviated SHA of 7 to 12 digits, beside the full ones of 40.
      return "git show " + r.from (hex, 7 + r.below (6));
    case 4:
      return "git commit -m \"" + r.pick (prose) + "\"";
    case 5:
      return "git commit -am '" + r.pick (prose) + "'";
    case 6:
      return "git push origin feature/" + r.pick (words) + "-"
             + r.pick (words);
    case 7:
      return "git clone https://github.com/" + r.pick (words) + "/"
             + r.pick (words) + ".git";
    case 8:
      return "git clone git@github.com:" + r.pick (words) + "/"
             + r.pick (words) + ".git";
    case 9:
      return "git rebase -i HEAD~" + std::to_string (2 + r.below (9));
    case 10:
      return "git cherry-pick " + r.from (hex, 40);
    case 11:
      return "git diff " + r.from (hex, 8) + ".." + r.from (hex, 8) + " -- "
             + path (r);
    case 12:
      return "git remote add upstream https://gitlab.com/" + r.pick (words)
             + "/" + r.pick (words) + ".git";
    // Here "password" is the pattern searched for, and what follows it is no value of it.
    case 13:
      return "git grep -n password -- '*.py'";
    case 14:
      return "git log --author=\"" + r.pick (words) + "\" --since=2.weeks";
    default:
      return "git tag -a v" + std::to_string (r.below (4)) + "."
             + std::to_string (r.below (20)) + ".0 -m \"" + r.pick (prose)
             + "\"";
    }
}

inline std::string
build_line (rng &r)
{
  switch (r.below (8))
    {
    case 0:
      return "make -j" + std::to_string (1 + r.below (16));
    case 1:
      return "make " + r.pick (words) + " V=1";
    case 2:
      // Assignments given as arguments, with plain settings for values.
      return "make CC=clang CFLAGS=-O2 PREFIX=/usr/local install";
    case 3:
      return "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release";
    case 4:
      return "cargo test --release -p " + r.pick (words);
    case 5:
      return "go test ./... -run Test" + r.pick (words);
    case 6:
      return "./gradlew test --tests com.acme." + r.pick (words)
             + ".ServiceIntegrationTest";
    default:
      return "npm run build -- --mode production";
    }
}

inline std::string
ssh_line (rng &r)
{
  switch (r.below (8))
    {
    case 0:
      return "ssh " + r.pick (words) + "@" + r.pick (hosts);
    case 1:
      // Ports from 22 to 3021.
      return "ssh -p " + std::to_string (22 + r.below (3000)) + " "
             + r.pick (words) + "@" + r.pick (hosts);
    case 2:
      return "ssh -i ~/.ssh/id_ed25519 -L 8080:localhost:80 " + r.pick (hosts);
    case 3:
      return "scp -P 2222 " + path (r) + " " + r.pick (hosts) + ":" + path (r);
    case 4:
      return "rsync -avz --delete " + path (r) + " " + r.pick (hosts) + ":"
             + path (r);
    case 5:
      return "ssh-keygen -t ed25519 -C \"" + r.pick (words) + "@example.com\"";
    case 6:
      return "ssh-copy-id -i ~/.ssh/id_rsa.pub " + r.pick (hosts);
    default:
      // With -f sshpass reads the password from a file, so the line holds only the file's name.
      // The form with -p would put a password in the line and has no place here.
      return "sshpass -f ~/.pw ssh " + r.pick (hosts);
    }
}

inline std::string
docker_line (rng &r)
{
  switch (r.below (10))
    {
    case 0:
      return "docker ps -a";
    case 1:
      return "docker run -it --rm -p 8080:80 " + r.pick (images);
    case 2:
      return "docker run -d --name " + r.pick (words)
             + " -e TZ=UTC -v $PWD:/app " + r.pick (images);
    case 3:
      return "docker exec -it " + r.from (hex, 12) + " bash";
    case 4:
      // 64 hex digits, the length of a SHA-256 digest: a long random run that is public.
      return "docker pull " + r.pick (images) + "@sha256:" + r.from (hex, 64);
    case 5:
      return "docker build -t " + r.pick (words) + ":" + r.from (hex, 7)
             + " .";
    case 6:
      // The option is called --secret, but its value is an id and a path.
      return "docker build --secret id=npmrc,src=$HOME/.npmrc -t web .";
    case 7:
      return "docker login registry.example.com";
    case 8:
      // The variable's name contains PASSWORD while its value is the path of a file, so a rule
      // that goes by the name alone would wrongly change this line.
      return "docker run -e POSTGRES_PASSWORD_FILE=/run/secrets/db "
             "postgres:16";
    default:
      return "docker compose logs -f " + r.pick (words);
    }
}

inline std::string
kubectl_line (rng &r)
{
  // Made before the switch, so its 16 draws are spent even when the chosen form has no pod in it.
  // Moving it into the cases would change the lines that a seed gives.
  std::string pod = r.pick (words) + "-" + r.from (lower_alnum, 10) + "-"
                    + r.from (lower_alnum, 5);
  switch (r.below (10))
    {
    case 0:
      return "kubectl get pods -n " + r.pick (words);
    case 1:
      return "kubectl describe pod " + pod;
    case 2:
      return "kubectl logs -f " + pod + " --tail=100";
    case 3:
      return "kubectl apply -f k8s/" + r.pick (words) + ".yaml";
    case 4:
      return "kubectl port-forward svc/" + r.pick (words) + " 8080:80";
    case 5:
      // Names a secret object of the cluster; what the object holds is not in the line.
      return "kubectl get secret " + r.pick (words) + "-tls -o yaml";
    case 6:
      return "kubectl create secret generic " + r.pick (words)
             + " --from-file=./creds.json";
    case 7:
      return "kubectl exec -it " + pod + " -- sh";
    case 8:
      return "kubectl get pod --selector=controller-uid=" + uuid (r);
    default:
      return "kubectl rollout restart deployment/" + r.pick (words);
    }
}

inline std::string
curl_line (rng &r)
{
  // Shared by most of the forms below, and drawn even for those that leave it out. The version is
  // v1 to v3.
  std::string url = "https://" + r.pick (hosts) + "/api/v"
                    + std::to_string (1 + r.below (3)) + "/" + r.pick (words);
  switch (r.below (9))
    {
    case 0:
      return "curl -s " + url + "?page=" + std::to_string (r.below (40))
             + "&per_page=50";
    case 1:
      return "curl -X POST -H \"Content-Type: application/json\" -d "
             "'{\"name\":\""
             + r.pick (words) + "\",\"count\":3}' " + url;
    case 2:
      return "curl -I " + url;
    case 3:
      return "curl -fsSL https://get.example.sh | sh";
    case 4:
      return "curl -o " + r.pick (words) + ".tar.gz " + url + "/"
             + r.from (hex, 40);
    case 5:
      return "curl -H \"Accept: application/vnd.github+json\" " + url;
    case 6:
      return "curl localhost:" + std::to_string (3000 + r.below (6000))
             + "/health";
    case 7:
      // The dollar sign is literal text here: the line holds the variable's name after "Bearer",
      // not a token.
      return "curl -H \"Authorization: Bearer $TOKEN\" " + url;
    default:
      return "wget -q " + url + "/" + uuid (r) + ".zip";
    }
}

inline std::string
file_line (rng &r)
{
  switch (r.below (14))
    {
    case 0:
      return "cd " + path (r);
    case 1:
      return "vim " + path (r);
    case 2:
      return "ls -la " + path (r);
    case 3:
      return "tail -f /var/log/nginx/access.log";
    case 4:
      return "find . -name \"*.py\" -mtime -1";
    case 5:
      return "grep -rn \"TODO\" " + path (r);
    case 6:
      return "sha256sum " + path (r);
    case 7:
      // The digest, two spaces and the file's name make up the line that sha256sum -c reads from
      // its input.
      return "echo " + r.from (hex, 64) + "  " + r.pick (words)
             + ".iso | sha256sum -c";
    case 8:
      // A random name of 16 to 45 characters, which by its looks alone could be taken for a key.
      return "cat uploads/" + r.from (base64url, 16 + r.below (30)) + ".json";
    case 9:
      return "mv " + r.from (base64url, 22) + ".png thumbs/"
             + r.from (base64url, 22) + ".png";
    case 10:
      return "tar xzf " + r.pick (words) + "-" + std::to_string (r.below (9))
             + ".2.3.tar.gz";
    case 11:
      return "cp " + path (r) + " " + path (r);
    case 12:
      return "echo " + r.from (base64, 12) + "== | base64 -d";
    default:
      return "rm -rf build/ dist/ " + path (r);
    }
}

inline std::string
database_line (rng &r)
{
  switch (r.below (9))
    {
    case 0:
      return "mysql -u root -p";
    case 1:
      // The space after -p matters. The mysql client takes a password only when it is joined to
      // -p, so the word at the end is the database, and "-porders" would be a password instead.
      return "mysql -h " + r.pick (hosts) + " -P 3306 -u app -p "
             + r.pick (words);
    case 2:
      // For psql -p is the port, so what follows it is no password either.
      return "psql -h " + r.pick (hosts) + " -p 5432 -U postgres "
             + r.pick (words);
    case 3:
      return "pg_dump -Fc " + r.pick (words) + " > " + r.pick (words)
             + ".dump";
    case 4:
      return "redis-cli -h " + r.pick (hosts) + " -p 6379 ping";
    case 5:
      return "mongosh --host " + r.pick (hosts) + " --port 27017";
    case 6:
      return "mysqldump -u root -p --single-transaction " + r.pick (words)
             + " > backup.sql";
    case 7:
      // With -E sqlcmd logs in by the Windows account, and no password is given.
      return "sqlcmd -S " + r.pick (hosts) + " -E -Q \"SELECT 1\"";
    default:
      return "psql \"$DATABASE_URL\" -c 'select count(*) from "
             + r.pick (words) + "'";
    }
}

inline std::string
env_line (rng &r)
{
  switch (r.below (16))
    {
    case 0:
      return "export PATH=$PATH:~/bin";
    case 1:
      return "export EDITOR=vim";
    case 2:
      return "NODE_ENV=production npm start";
    case 3:
      return "DEBUG=1 ./run.sh";
    case 4:
      // The value is a command's output, so the history holds the command and not the token. The
      // backquotes and the quoted $(...) below do the same in other spellings.
      return "export GITHUB_TOKEN=$(gh auth token)";
    case 5:
      return "TOKEN=$TOKEN make deploy";
    case 6:
      // A quoted expansion with an empty default: the characters ":-" belong to the shell's syntax
      // and are no part of a value.
      return "export API_KEY=\"${API_KEY:-}\"";
    case 7:
      return "echo $AWS_SECRET_ACCESS_KEY | wc -c";
    case 8:
      // Names of secrets as plain arguments, with no "=" and no value.
      return "unset AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN";
    case 9:
      return "export PASSWORD_STORE_DIR=~/.password-store";
    case 10:
      return "export AWS_PROFILE=" + r.pick (words) + " AWS_REGION=eu-west-1";
    case 11:
      return "export VAULT_TOKEN=`vault print token`";
    case 12:
      return "export GOOGLE_APPLICATION_CREDENTIALS=~/keys/" + r.pick (words)
             + ".json";
    case 13:
      // TOKEN stands inside the name, and the value is only a switch.
      return "SKIP_TOKEN_CHECK=true ./test.sh";
    case 14:
      return "export KUBECONFIG=~/.kube/" + r.pick (words);
    default:
      return "export DB_PASSWORD=\"$(pass show db/" + r.pick (words) + ")\"";
    }
}

inline std::string
misc_line (rng &r)
{
  switch (r.below (18))
    {
    case 0:
      return "python3 -m venv .venv && . .venv/bin/activate";
    case 1:
      return "pip install -r requirements.txt";
    case 2:
      return "npm install --save-dev " + r.pick (words);
    case 3:
      return "sudo systemctl restart " + r.pick (words);
    case 4:
      return "journalctl -u " + r.pick (words) + " --since \"1 hour ago\"";
    case 5:
      return "pass show email/" + r.pick (words);
    case 6:
      return "passwd";
    case 7:
      // The key goes to the output; the line itself has just its length.
      return "openssl rand -hex 32";
    case 8:
      return "openssl req -new -key server.key -out server.csr";
    case 9:
      return "aws s3 cp " + path (r) + " s3://" + r.pick (words) + "-bucket/"
             + r.from (hex, 8);
    case 10:
      return "aws sts get-caller-identity";
    case 11:
      return "terraform plan -var-file=prod.tfvars";
    case 12:
      return "ansible-playbook -i inventory site.yml --ask-vault-pass";
    case 13:
      return "vault kv get secret/" + r.pick (words);
    case 14:
      return "gh pr create --title \"" + r.pick (prose) + "\"";
    case 15:
      return "history | grep ssh";
    case 16:
      // 40 upper-case digits, the form of a key's fingerprint, which is public.
      return "gpg --recv-keys " + r.from ("0123456789ABCDEF", 40);
    default:
      return "man " + r.pick (words);
    }
}

// One ordinary command line.
inline std::string
command (rng &r)
{
  // Git and file lines have two of the eleven numbers each, so they come twice as often as the
  // other kinds with a number of their own. Of 2200 lines about 400 are git's.
  switch (r.below (11))
    {
    case 0:
    case 1:
      return git_line (r);
    case 2:
      return build_line (r);
    case 3:
      return ssh_line (r);
    case 4:
      return docker_line (r);
    case 5:
      return kubectl_line (r);
    case 6:
      return curl_line (r);
    case 7:
    case 8:
      return file_line (r);
    case 9:
      // Database and environment lines share one number and a second draw parts them, so each
      // comes about once in 22 lines.
      return r.below (2) == 0 ? database_line (r) : env_line (r);
    default:
      return misc_line (r);
    }
}

inline std::vector<std::string>
commands (size_t count, uint64_t seed)
{
  // One generator runs through all the lines, so with the same seed a smaller COUNT gives the
  // beginning of a larger one's list. Adding a draw or a list entry anywhere above changes what a
  // seed gives. Lines may repeat, since fixed ones such as "git status" are drawn again; a COUNT
  // of 0 gives an empty list.
  rng r{ seed };
  std::vector<std::string> lines;
  lines.reserve (count);
  for (size_t i = 0; i < count; i++)
    lines.push_back (command (r));
  return lines;
}

} // namespace corpus

#endif
