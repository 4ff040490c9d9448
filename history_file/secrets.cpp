/* The rules that find likely secrets, and what runs them. The workload is
   lines of about 30 bytes, nearly none of which hold a secret: a shell
   asks once a command, quorl-history a million times in a row. So a line
   is first scanned once for every rule's keywords together, two bytes at a
   time against a bitmap of the keywords' first two, and only the rules
   whose keywords are there run their patterns. A pattern is compiled the
   first time a line needs it, so a session that never meets a keyword
   never compiles one.

   The patterns are written from the formats as their issuers document
   them, and from what the usual clients take on their command lines. Each
   starts where a lookbehind pins it to the start of a word or at a fixed
   text, so that no line costs more than a pass or two over it. A secret is
   the pattern's first capturing group that takes part. */
#include "secrets.h"

#include "entries.h"
#include "keywords.h"
#include "pcre2_calls.h"

#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* One shell word, its quotes and backslashes kept. */
#define WORD                                                                  \
  "(?:'[^']*+'|\"(?:[^\"\\\\]|\\\\.)*+\"|\\\\.|[^\\s'\"\\\\;&|<>()`])++"
/* A value that a shell takes from a variable or a command is not the
   secret itself: $NAME, ${NAME}, $(command), `command`, also in double
   quotes; $'...' is a quoted text. */
#define NOT_REFERENCE "(?!\"?\\$(?!')|\"?`)"
#define VALUE NOT_REFERENCE WORD
/* An option's value, which is never another option. */
#define OPTION_VALUE "(?!-)" VALUE
/* One of the NAMES run as a command, then its words up to the first that
   OPTION matches, within the command: a word at a time and never back, so
   that a long line costs one pass. */
#define COMMAND(names, option)                                                \
  "(?<![\\w.-])(?:" names ")(?![\\w.-])" WORDS_BEFORE (option) option
#define WORDS_BEFORE(option) "(?:\\s++(?!" option ")[^\\s|;&]++)*+\\s++"
/* curl's -u user:password, quoted or not. */
#define CURL_USER                                                             \
  "(?:-[A-Za-z]*?u\\s*+|--user(?:=|\\s++)|-U\\s*+|--proxy-user(?:=|\\s++))"   \
  "(?:'[^':]*+:([^']++)'"                                                     \
  "|\"[^\":]*+:(" NOT_REFERENCE "(?:[^\"\\\\]|\\\\.)++)\""                    \
  "|[^\\s:'\"]*+:(" NOT_REFERENCE "[^\\s'\"]++))"
/* Names that say what they hold is secret, by how they end. */
#define SECRET_NAME_ENDS                                                      \
  "password|passwd|passphrase|token|secret|secret_key|secretkey|api_key|"     \
  "api-key|apikey|access_key|accesskey|auth_key"
#define SECRET_NAME_KEYWORDS                                                  \
  "password|passwd|passphrase|token|secret|api_key|api-key|apikey|"           \
  "access_key|accesskey|auth_key|_pass|-pass|.pass|_pwd"

/* 2 to the power -BITS, by its series, so that the table's floors are
   constants and nothing links the mathematics library for them. */
static constexpr double
two_to_minus (double bits)
{
  double x = -bits * 0.6931471805599453 / 64, term = 1, sum = 1;
  for (int k = 1; k < 16; k++)
    sum += term *= x / k;
  for (int i = 0; i < 6; i++)
    sum *= sum;
  return sum;
}

struct builtin_rule
{
  const char *name;
  /* Keywords, '|' between them, matched without case; null when the rule
     needs a run of TOKEN_RUN bytes of [A-Za-z0-9+/] instead, 31 at least,
     which next_long_run finds. */
  const char *keywords;
  unsigned token_run;
  const char *pattern;
  /* The floor of the secret's collision entropy (Rényi's of order 2) as
     the greatest share that two of its bytes drawn at random are the same
     byte: 1 when there is none. */
  double max_collision;
  unsigned min_length; /* of the secret, quotes and all */
};

/* The table is laid out by hand, a rule to a block: name, keywords, token
   run, pattern, entropy floor, least length. */
// clang-format off
static constexpr struct builtin_rule builtin_rules[] = {
  { "aws-access-key-id", "akia|asia|abia|acca", 0,
    "(?<![A-Za-z0-9])((?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16})(?![A-Za-z0-9])",
    1, 0 },
  { "aws-secret-access-key", "secret", 0,
    "(?i:secret[_-]?(?:access[_-]?)?key)[\"']?\\s*+[:=]?\\s*+[\"']?"
    "([A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])",
    1, 0 },
  /* Without a name beside it, only a word of exactly 40 such bytes, both
     cases among them and as random as a generated key: of a million
     generated keys none falls below 3.7 bits, while paths and words mostly
     do. Nor after a ~, or with six slashes or more, where it is a path: a
     generated key has as many one time in 20,000. */
  { "aws-secret-access-key", nullptr, 40,
    "(?<![A-Za-z0-9/+_.~-])(?!(?:[A-Za-z0-9+]*+/){6})"
    "(?=[A-Za-z0-9/+]{0,39}[A-Z])(?=[A-Za-z0-9/+]{0,39}[a-z])"
    "([A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=_.-])",
    two_to_minus (3.7), 0 },
  { "github-token", "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_", 0,
    "(?<![A-Za-z0-9_])"
    "(gh[pousr]_[A-Za-z0-9]{36,}+|github_pat_[A-Za-z0-9_]{60,}+)"
    "(?![A-Za-z0-9_])",
    1, 0 },
  { "gitlab-token",
    "glpat-|gldt-|glrt-|glptt-|glft-|glsoat-|gloas-|glcbt-|glimt-|glagent-"
    "|glffct-|gr1348941", 0,
    "(?<![A-Za-z0-9_-])"
    "((?:gl(?:pat|dt|rt|ptt|ft|soat|oas|cbt|imt|agent|ffct)-|GR1348941)"
    "[A-Za-z0-9_.-]{20,}+)",
    1, 0 },
  { "slack-token", "xoxa|xoxb|xoxe|xoxo|xoxp|xoxr|xoxs|xapp-", 0,
    "(?<![A-Za-z0-9_-])"
    "((?:xox[abeoprs]|xoxe\\.xox[bp])-[A-Za-z0-9-]{10,}+"
    "|xapp-[0-9]-[A-Za-z0-9-]{10,}+)",
    1, 0 },
  { "slack-webhook", "hooks.slack.com", 0,
    "hooks\\.slack\\.com/(?:services|workflows|triggers)/"
    "([A-Za-z0-9_/-]{16,}+)",
    1, 0 },
  { "stripe-key", "sk_live_|sk_test_|rk_live_|rk_test_|whsec_", 0,
    "(?<![A-Za-z0-9_])"
    "((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}+|whsec_[A-Za-z0-9+/=]{24,}+)",
    1, 0 },
  { "google-api-key", "aiza", 0,
    "(?<![A-Za-z0-9_-])(AIza[0-9A-Za-z_-]{35})(?![A-Za-z0-9_-])",
    1, 0 },
  { "google-oauth", "gocspx-|ya29.", 0,
    "(?<![A-Za-z0-9_-])"
    "(GOCSPX-[A-Za-z0-9_-]{24,}+|ya29\\.[0-9A-Za-z_-]{20,}+)",
    1, 0 },
  { "npm-token", "npm_", 0,
    "(?<![A-Za-z0-9_])(npm_[A-Za-z0-9]{36})(?![A-Za-z0-9_])",
    1, 0 },
  { "pypi-token", "pypi-age", 0,
    "(?<![A-Za-z0-9_-])(pypi-AgE[A-Za-z0-9_-]{50,}+)",
    1, 0 },
  { "docker-hub-token", "dckr_pat_", 0,
    "(dckr_pat_[A-Za-z0-9_-]{20,}+)",
    1, 0 },
  { "vault-token", "hvs.|hvb.|hvr.", 0,
    "(?<![A-Za-z0-9_-])(hv[sbr]\\.[A-Za-z0-9_-]{24,}+)",
    1, 0 },
  { "ai-api-key", "sk-ant-|sk-proj-", 0,
    "(?<![A-Za-z0-9_-])(sk-(?:ant|proj)-[A-Za-z0-9_-]{20,}+)",
    1, 0 },
  /* The body between the markers, or up to a quote or the line's end. */
  { "private-key", "private key", 0,
    "-----BEGIN (?:[A-Z0-9]+ )*?PRIVATE KEY(?: BLOCK)?-----"
    "((?:(?!-----END)[^'\"]){16,}+)",
    1, 0 },
  { "json-web-token", "eyj", 0,
    "(?<![A-Za-z0-9_-])"
    "(eyJ[A-Za-z0-9_-]{8,}+\\.[A-Za-z0-9_-]{8,}+\\.[A-Za-z0-9_-]*+)",
    1, 0 },
  /* scheme://user:password@, the user maybe empty. */
  { "url-password", "://", 0,
    "(?<![A-Za-z0-9+.-])[A-Za-z][A-Za-z0-9+.-]*+://[^\\s/:@'\"]*+:"
    "((?!\\$)[^\\s/@'\"]++)@",
    1, 0 },
  /* The credentials after the scheme, whichever the scheme. */
  { "authorization-header", "authorization", 0,
    "(?i:authorization)[\"']?\\s*+:\\s*+[\"']?"
    "(?:(?i:bearer|basic|token|bot|digest|negotiate|apikey|sso-key"
    "|aws4-hmac-sha256)\\s++)?"
    "(" NOT_REFERENCE "(?!(?i:bearer|basic|token)(?:[\\s'\"]|$))"
    "[^\\s'\"]++)",
    1, 0 },
  { "secret-header", "-token|-key|-secret|apikey", 0,
    "(?i)(?<![\\w-])(?:(?:[\\w-]*-)?api-?key|[\\w-]*-(?:token|secret))"
    "\\s*+:\\s*+[\"']?(?:(?:bearer|basic|token)\\s++)?"
    "(" NOT_REFERENCE "[^\\s'\"]++)",
    1, 0 },
  /* A word after Bearer that looks like a token, not like English: a
     digit or a sign in it, or both cases and 16 letters at least. */
  { "bearer-token", "bearer", 0,
    "(?<![A-Za-z])(?i:bearer)\\s++(" NOT_REFERENCE
    "(?:(?=[A-Za-z]*+[0-9._~+/-])[A-Za-z0-9._~+/-]{8,}+"
    "|(?=[a-z]*+[A-Z])(?=[A-Z]*+[a-z])[A-Za-z]{16,}+)=*+)"
    "(?![A-Za-z0-9._~+/-])",
    1, 0 },
  /* -pSECRET, attached: -p alone asks, and the next word is a database. */
  { "mysql-password", "mysql|mariadb", 0,
    COMMAND ("mysql\\w*+|mariadb(?:-\\w++)?",
             "(?:-p|--password=)(" VALUE ")"),
    1, 0 },
  { "mongodb-password", "mongo", 0,
    COMMAND ("mongo(?:sh|dump|restore|export|import|stat|top|files)?+",
             "(?:-p\\s*+|--password(?:=|\\s++))(" OPTION_VALUE ")"),
    1, 0 },
  { "redis-password", "redis-cli", 0,
    COMMAND ("redis-cli",
             "(?:-a\\s*+|--pass(?:=|\\s++))(" OPTION_VALUE ")"),
    1, 0 },
  { "sqlcmd-password", "sqlcmd|bcp", 0,
    COMMAND ("sqlcmd|bcp", "-P\\s*+(" OPTION_VALUE ")"),
    1, 0 },
  { "cqlsh-password", "cqlsh", 0,
    COMMAND ("cqlsh",
             "(?:-p\\s*+|--password(?:=|\\s++))(" OPTION_VALUE ")"),
    1, 0 },
  { "influx-password", "influx", 0,
    COMMAND ("influx", "--?password(?:=|\\s++)(" OPTION_VALUE ")"),
    1, 0 },
  { "ldap-password", "ldap", 0,
    COMMAND ("ldap\\w++", "-w\\s*+(" OPTION_VALUE ")"),
    1, 0 },
  /* sqlplus user/password@service */
  { "sqlplus-password", "sqlplus", 0,
    "(?<![\\w.-])sqlplus(?![\\w.-])(?:\\s++-\\S++)*+\\s++[\\w$#.]++/"
    "((?!\\$)[^\\s@/'\"]++)",
    1, 0 },
  { "registry-login-password", "login", 0,
    COMMAND ("docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|regctl"
             "|az|oc", "login(?![\\w-])")
    WORDS_BEFORE ("(?:-p\\s*+|--password(?:=|\\s++))(" OPTION_VALUE ")")
    "(?:-p\\s*+|--password(?:=|\\s++))(" OPTION_VALUE ")",
    1, 0 },
  /* Options before -p, none of which takes a word after it. */
  { "sshpass-password", "sshpass", 0,
    "(?<![\\w.-])sshpass(?![\\w.-])(?:\\s++-[A-Za-oq-z]\\S*+)*+\\s++-p\\s*+"
    "(" OPTION_VALUE ")",
    1, 0 },
  /* -u user:password, the user maybe empty: a user alone asks. */
  { "curl-user-password", "curl", 0,
    COMMAND ("curl", CURL_USER),
    1, 0 },
  { "archive-password", "zip |zipcloak", 0,
    COMMAND ("zip|unzip|zipcloak", "-P\\s*+(" OPTION_VALUE ")"),
    1, 0 },
  { "openssl-password", "pass:", 0,
    "\\s-pass(?:in|out)?\\s++[\"']?pass:(" NOT_REFERENCE "[^\\s'\"]++)",
    1, 0 },
  /* --password VALUE and the like, for any command; not --no-password,
     and --secret alone names a secret rather than holding one. */
  { "password-option", SECRET_NAME_KEYWORDS, 0,
    "(?i)(?<![\\w-])--?(?!no-)"
    "(?:(?:[a-z0-9]++[-_])*?(?:password|passwd|passphrase|token|api[-_]?key"
    "|secret[-_]key|access[-_]key)|(?:[a-z0-9]++[-_])++secret)"
    "(?:=|\\s++)(" OPTION_VALUE ")",
    1, 0 },
  /* NAME=VALUE where the name ends as a secret's does; placeholders, and
     values too short to be a secret, are not. */
  { "secret-assignment", SECRET_NAME_KEYWORDS, 0,
    "(?i)(?<![\\w.-])[a-z_][\\w.-]*+"
    "(?<=" SECRET_NAME_ENDS "|_pass|-pass|\\.pass|_pwd)="
    "(" NOT_REFERENCE "(?![\"']?(?:true|false|null|none|yes|no)\\b)" WORD ")",
    1, 4 },
  /* "name": "value", also with its quotes escaped for a shell. */
  { "secret-in-json", SECRET_NAME_KEYWORDS "|private_key", 0,
    "(?i)\\\\?\"[\\w.-]*+(?<=" SECRET_NAME_ENDS "|private_key)\\\\?\""
    "\\s*+:\\s*+\\\\?\"((?!\\$)[^\"\\\\]{3,}+)\\\\?\"",
    1, 0 },
};
// clang-format on

enum
{
  BUILTIN_COUNT = sizeof builtin_rules / sizeof builtin_rules[0],
};
static_assert (BUILTIN_COUNT <= 64, "a line's candidates are one bit a rule");

/* A rule compiled, or not yet. */
struct compiled_rule
{
  pcre2_code *code;
  pcre2_match_data *data;
  bool jit;
  bool tried; /* a built-in rule is compiled once, whatever the result */
};

struct user_rule
{
  char *name;
  struct compiled_rule compiled;
};

static struct compiled_rule builtin_compiled[BUILTIN_COUNT];
static struct user_rule *user_rules;
static size_t user_count;
static bool user_file_read; /* by the first add_user_secret_rules */

static struct keyword_set keyword_index;
static bool indexed;

static pcre2_match_context *context;

/* Spans as the rules find them, before they are put in order. */
static struct secret_span *found;
static size_t found_count;
static size_t found_capacity;

static inline bool
is_token_byte (unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
         || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/* Every keyword of the table is two bytes at least, and they fit in
   KEYWORDS_MAX. */
static void
index_keywords (void)
{
  struct keyword all[KEYWORDS_MAX];
  unsigned count = 0;
  for (unsigned rule = 0; rule < BUILTIN_COUNT; rule++)
    for (const char *k = builtin_rules[rule].keywords; k != nullptr;)
      {
        const char *bar = strchr (k, '|');
        size_t length = bar != nullptr ? (size_t) (bar - k) : strlen (k);
        if (count < KEYWORDS_MAX)
          all[count++] = { k, (unsigned) length, rule };
        k = bar != nullptr ? bar + 1 : nullptr;
      }
  keywords_init (&keyword_index, all, count);
  indexed = true;
}

/* The token bytes among the 16 at P, one bit each. */
static inline __attribute__ ((always_inline)) unsigned
token_mask (const unsigned char *p)
{
  __m128i bytes = _mm_loadu_si128 ((const __m128i *) p);
  __m128i folded = _mm_or_si128 (bytes, _mm_set1_epi8 (0x20));
  /* Bytes past 0x7f are negative here, below every bound. */
  __m128i letter
      = _mm_and_si128 (_mm_cmpgt_epi8 (folded, _mm_set1_epi8 ('a' - 1)),
                       _mm_cmplt_epi8 (folded, _mm_set1_epi8 ('z' + 1)));
  __m128i digit
      = _mm_and_si128 (_mm_cmpgt_epi8 (bytes, _mm_set1_epi8 ('0' - 1)),
                       _mm_cmplt_epi8 (bytes, _mm_set1_epi8 ('9' + 1)));
  __m128i sign = _mm_or_si128 (_mm_cmpeq_epi8 (bytes, _mm_set1_epi8 ('+')),
                               _mm_cmpeq_epi8 (bytes, _mm_set1_epi8 ('/')));
  return (unsigned) _mm_movemask_epi8 (
      _mm_or_si128 (_mm_or_si128 (letter, digit), sign));
}

/* The first run of RUN token bytes or more, 31 at least, in the SIZE bytes
   at TEXT, which start a line; null when there is none. Every such run
   holds one of the 16-byte pieces that TEXT is cut into whole, and those
   are rare, so only the word around a piece of token bytes alone is
   measured. */
static inline __attribute__ ((always_inline)) const char *
long_run (const char *text, size_t size, size_t run)
{
  const unsigned char *t = (const unsigned char *) text;
  for (size_t i = 0; i + 16 <= size; i += 16)
    {
      if (token_mask (t + i) != 0xffff)
        continue;
      size_t start = i, end = i + 16;
      while (start > 0 && is_token_byte (t[start - 1]))
        start--;
      while (end < size && is_token_byte (t[end]))
        end++;
      if (end - start >= run)
        return text + start;
      /* On past the piece that holds the byte that ended the run. */
      i = end & ~(size_t) 15;
    }
  return nullptr;
}

static const char *
long_run_sse2 (const char *text, size_t size, size_t run)
{
  return long_run (text, size, run);
}

/* The same in AVX2's encoding, which runs after the keyword scan's AVX2
   code at full speed: SSE2's own encoding runs at a fraction of it there on
   processors that keep the upper halves of the registers apart. */
__attribute__ ((target ("avx2"))) static const char *
long_run_avx2 (const char *text, size_t size, size_t run)
{
  return long_run (text, size, run);
}

static const char *
next_long_run (const char *text, size_t size, size_t run)
{
  return keyword_scan_width () == 32 ? long_run_avx2 (text, size, run)
                                     : long_run_sse2 (text, size, run);
}

/* The built-in rules that may find something in the line: those whose
   keywords it holds, and those that need a run of token bytes it has. */
static uint64_t
candidates (const char *text, size_t length)
{
  if (!indexed)
    index_keywords ();
  uint64_t rules = keywords_in (&keyword_index, text, length);
  for (unsigned rule = 0; rule < BUILTIN_COUNT; rule++)
    if (builtin_rules[rule].keywords == nullptr
        && next_long_run (text, length, builtin_rules[rule].token_run)
               != nullptr)
      rules |= (uint64_t) 1 << rule;
  return rules;
}

static bool
ready_context (const struct pcre2_calls *pcre2)
{
  if (context != nullptr)
    return true;
  /* The JIT's own stack of 32 KiB runs out on a long line; this one grows
     as it is used, to 1 MiB at most. */
  pcre2_jit_stack *stack
      = pcre2->jit_stack_create (32 << 10, 1 << 20, nullptr);
  context = pcre2->match_context_create (nullptr);
  if (context != nullptr && stack != nullptr)
    pcre2->jit_stack_assign (context, nullptr, stack);
  return context != nullptr;
}

/* Compiles PATTERN into C with OPTIONS; false, with PCRE2's error code in
   *ERROR and its offset in *OFFSET, when it cannot be. */
static bool
compile (const struct pcre2_calls *pcre2, const char *pattern, size_t length,
         uint32_t options, struct compiled_rule *c, int *error,
         PCRE2_SIZE *offset)
{
  c->tried = true;
  c->code = pcre2->compile ((PCRE2_SPTR) pattern, length, options, error,
                            offset, nullptr);
  if (c->code == nullptr)
    return false;
  c->data = pcre2->match_data_create (c->code, nullptr);
  if (c->data == nullptr)
    {
      pcre2->code_free (c->code);
      c->code = nullptr;
      *error = PCRE2_ERROR_NOMEMORY;
      *offset = 0;
      return false;
    }
  c->jit = pcre2->jit_compile (c->code, PCRE2_JIT_COMPLETE) == 0;
  return true;
}

static bool
add_found (size_t start, size_t end, unsigned rule)
{
  if (found_count == found_capacity)
    {
      size_t capacity = found_capacity > 0 ? 2 * found_capacity : 16;
      void *grown = realloc (found, capacity * sizeof *found);
      if (grown == nullptr)
        return false;
      found = (struct secret_span *) grown;
      found_capacity = capacity;
    }
  found[found_count++] = { start, end, rule };
  return true;
}

/* The share of pairs of the LENGTH bytes at TEXT that are the same byte. */
static double
collision_share (const unsigned char *text, size_t length)
{
  size_t counts[256] = {};
  for (size_t i = 0; i < length; i++)
    counts[text[i]]++;
  double same = 0;
  for (size_t count : counts)
    same += (double) count * (double) count;
  return same / ((double) length * (double) length);
}

/* Whether the LENGTH bytes at TEXT are stars alone: a secret masked
   already, which must not be found again. */
static bool
is_mask (const char *text, size_t length)
{
  for (size_t i = 0; i < length; i++)
    if (text[i] != '*')
      return false;
  return true;
}

/* Adds what the compiled rule C finds in the line; false when a match met
   one of PCRE2's limits or memory is short. */
static bool
run_rule (const struct pcre2_calls *pcre2, const struct compiled_rule *c,
          unsigned rule, double max_collision, unsigned min_length,
          const char *text, size_t length)
{
  size_t from = 0;
  while (from <= length)
    {
      int got = c->jit ? pcre2->jit_match (c->code, (PCRE2_SPTR) text, length,
                                           from, 0, c->data, context)
                       : pcre2->match (c->code, (PCRE2_SPTR) text, length,
                                       from, 0, c->data, context);
      if (got == PCRE2_ERROR_NOMATCH)
        return true;
      if (got < 0)
        return false;
      const PCRE2_SIZE *v = pcre2->ovector_pointer (c->data);
      int group = 0;
      for (int g = 1; g < got && group == 0; g++)
        if (v[2 * g] != PCRE2_UNSET)
          group = g;
      size_t start = v[2 * group], end = v[2 * group + 1];
      if (end > start && end - start >= min_length
          && !is_mask (text + start, end - start)
          && (max_collision >= 1
              || collision_share ((const unsigned char *) text + start,
                                  end - start)
                     <= max_collision)
          && !add_found (start, end, rule))
        return false;
      from = v[1] > v[0] ? v[1] : v[0] + 1;
    }
  return true;
}

static bool
run_builtin (const struct pcre2_calls *pcre2, unsigned rule, const char *text,
             size_t length)
{
  const struct builtin_rule *r = &builtin_rules[rule];
  struct compiled_rule *c = &builtin_compiled[rule];
  int error;
  PCRE2_SIZE offset;
  if (!c->tried)
    compile (pcre2, r->pattern, PCRE2_ZERO_TERMINATED, 0, c, &error, &offset);
  if (c->code == nullptr)
    return false;
  return run_rule (pcre2, c, rule, r->max_collision, r->min_length, text,
                   length);
}

/* Puts FOUND in order and makes those that overlap or touch one. */
static void
merge_found (void)
{
  for (size_t i = 1; i < found_count; i++)
    for (size_t j = i; j > 0 && found[j].start < found[j - 1].start; j--)
      {
        struct secret_span s = found[j];
        found[j] = found[j - 1];
        found[j - 1] = s;
      }
  size_t kept = 0;
  for (size_t i = 0; i < found_count; i++)
    if (kept > 0 && found[i].start <= found[kept - 1].end)
      {
        if (found[i].end > found[kept - 1].end)
          found[kept - 1].end = found[i].end;
      }
    else
      found[kept++] = found[i];
  found_count = kept;
}

unsigned
secret_rule_count (void)
{
  return (unsigned) (BUILTIN_COUNT + user_count);
}

const char *
secret_rule_name (unsigned rule)
{
  return rule < BUILTIN_COUNT ? builtin_rules[rule].name
                              : user_rules[rule - BUILTIN_COUNT].name;
}

/* The LENGTH bytes at TEXT in a block of their own, with zeros around them:
   the JIT's code reads whole words at the subject's edges, which are the
   caller's bytes, maybe never written, and memory checkers would say so.
   Null when memory is short. */
static const char *
padded_copy (const char *text, size_t length)
{
  enum
  {
    PAD = 64
  };
  static char *block;
  static size_t capacity;
  if (length + 2 * PAD > capacity)
    {
      size_t size
          = length + 2 * PAD > 2 * capacity ? length + 2 * PAD : 2 * capacity;
      char *grown = (char *) realloc (block, size);
      if (grown == nullptr)
        return nullptr;
      block = grown;
      capacity = size;
      memset (block, 0, capacity);
    }
  memcpy (block + PAD, text, length);
  memset (block + PAD + length, 0, PAD);
  return block + PAD;
}

long
find_secrets (const char *text, size_t length, struct secret_span *spans,
              size_t max)
{
  uint64_t rules = candidates (text, length);
  if (rules == 0 && user_count == 0)
    return 0;
  const struct pcre2_calls *pcre2 = pcre2_calls ();
  if (pcre2 == nullptr || !ready_context (pcre2))
    return -1;
  text = padded_copy (text, length);
  if (text == nullptr)
    return -1;
  found_count = 0;
  for (unsigned rule = 0; rule < BUILTIN_COUNT; rule++)
    if ((rules >> rule & 1) != 0 && !run_builtin (pcre2, rule, text, length))
      return -1;
  for (size_t u = 0; u < user_count; u++)
    if (!run_rule (pcre2, &user_rules[u].compiled,
                   (unsigned) (BUILTIN_COUNT + u), 1, 0, text, length))
      return -1;
  merge_found ();
  size_t stored = found_count < max ? found_count : max;
  if (stored > 0)
    memcpy (spans, found, stored * sizeof *spans);
  return (long) found_count;
}

long
find_all_secrets (const char *text, size_t length, struct secret_spans *spans)
{
  long count = find_secrets (text, length, spans->of, spans->room);
  if (count <= (long) spans->room)
    return count;
  /* FOUND still holds them all: no second run of the rules. */
  void *grown = realloc (spans->of, (size_t) count * sizeof *spans->of);
  if (grown == nullptr)
    return -1;
  spans->of = (struct secret_span *) grown;
  spans->room = (size_t) count;
  memcpy (spans->of, found, (size_t) count * sizeof *spans->of);
  return count;
}

static const char *
line_start (const char *text, const char *at)
{
  const char *newline
      = (const char *) memrchr (text, '\n', (size_t) (at - text));
  return newline != nullptr ? newline + 1 : text;
}

/* The end of the piece of TEXT, before END, that next_secret_line looks at
   next: whole lines of about 64 KiB, so that the two passes over it find
   it in the cache, and a line longer than that whole. */
static const char *
piece_end (const char *text, const char *end)
{
  const size_t piece = (size_t) 64 << 10;
  if ((size_t) (end - text) <= piece)
    return end;
  const char *newline = (const char *) memrchr (text, '\n', piece);
  if (newline == nullptr)
    newline = (const char *) memchr (text + piece, '\n',
                                     (size_t) (end - text - piece));
  return newline != nullptr ? newline + 1 : end;
}

/* The first line of the LENGTH bytes at PIECE, whole lines, that may hold
   a secret: one with a keyword, or before it one with a long run. */
static const char *
next_in_piece (const char *piece, size_t length, size_t shortest)
{
  const char *keyword = next_keyword (&keyword_index, piece, length);
  /* A run in a line before the keyword's ends before that line does. */
  const char *before
      = keyword != nullptr ? line_start (piece, keyword) : piece + length;
  const char *run = next_long_run (piece, (size_t) (before - piece), shortest);
  if (run != nullptr)
    return line_start (piece, run);
  return keyword != nullptr ? before : nullptr;
}

const char *
next_secret_line (const char *text, size_t size)
{
  if (user_count > 0)
    return size > 0 ? text : nullptr;
  if (!indexed)
    index_keywords ();
  size_t shortest = SIZE_MAX;
  for (const struct builtin_rule &r : builtin_rules)
    if (r.keywords == nullptr && r.token_run < shortest)
      shortest = r.token_run;
  const char *end = text + size;
  for (const char *piece = text; piece < end;)
    {
      const char *stop = piece_end (piece, end);
      const char *line
          = next_in_piece (piece, (size_t) (stop - piece), shortest);
      if (line != nullptr)
        return line;
      piece = stop;
    }
  return nullptr;
}

size_t
masked_size (size_t length, size_t count, size_t with_length)
{
  return length + with_length * count;
}

size_t
mask_secrets (const char *text, size_t length, const struct secret_span *spans,
              size_t count, const char *with, size_t with_length, char *out)
{
  size_t written = 0, kept = 0;
  for (size_t i = 0; i < count; i++)
    {
      memcpy (out + written, text + kept, spans[i].start - kept);
      written += spans[i].start - kept;
      memcpy (out + written, with, with_length);
      written += with_length;
      kept = spans[i].end;
    }
  memcpy (out + written, text + kept, length - kept);
  return written + length - kept;
}

/* Tells PROBLEM about LINE, when there is room for it. */
static void
tell (struct secret_rule_problem *problems, size_t max, size_t *count,
      unsigned line, const char *message, size_t length)
{
  if (*count < max)
    {
      struct secret_rule_problem *p = &problems[*count];
      p->line = line;
      if (length >= sizeof p->message)
        length = sizeof p->message - 1;
      memcpy (p->message, message, length);
      p->message[length] = '\0';
    }
  ++*count;
}

static void
tell_pcre2 (const struct pcre2_calls *pcre2,
            struct secret_rule_problem *problems, size_t max, size_t *count,
            unsigned line, int error, size_t offset)
{
  char message[128], text[sizeof message + 48];
  if (pcre2->error_message (error, (PCRE2_UCHAR *) message, sizeof message)
      < 0)
    strcpy (message, "the pattern is refused");
  /* "..., at byte N of the pattern", without stdio. */
  char digits[24], *d = digits + sizeof digits;
  *--d = '\0';
  do
    *--d = (char) ('0' + offset % 10);
  while ((offset /= 10) > 0);
  size_t length = strlen (message);
  memcpy (text, message, length);
  const char *at = " at byte ";
  memcpy (text + length, at, strlen (at));
  length += strlen (at);
  memcpy (text + length, d, strlen (d) + 1);
  length += strlen (d);
  tell (problems, max, count, line, text, length);
}

static bool
add_user_rule (const struct pcre2_calls *pcre2, const char *name,
               size_t name_length, const char *pattern, size_t pattern_length,
               unsigned line, struct secret_rule_problem *problems, size_t max,
               size_t *count)
{
  struct compiled_rule c = {};
  int error;
  PCRE2_SIZE offset;
  if (!compile (pcre2, pattern, pattern_length,
                PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &c, &error, &offset))
    {
      if (error == PCRE2_ERROR_NOMEMORY)
        return false;
      tell_pcre2 (pcre2, problems, max, count, line, error, offset);
      return true;
    }
  char *copy = (char *) malloc (name_length + 1);
  void *grown
      = copy != nullptr
            ? realloc (user_rules, (user_count + 1) * sizeof *user_rules)
            : nullptr;
  if (grown == nullptr)
    {
      free (copy);
      pcre2->match_data_free (c.data);
      pcre2->code_free (c.code);
      return false;
    }
  memcpy (copy, name, name_length);
  copy[name_length] = '\0';
  user_rules = (struct user_rule *) grown;
  user_rules[user_count++] = { copy, c };
  return true;
}

bool
add_secret_rules (const char *text, size_t length,
                  struct secret_rule_problem *problems, size_t max,
                  size_t *count)
{
  *count = 0;
  const struct pcre2_calls *pcre2 = pcre2_calls ();
  if (pcre2 == nullptr || !ready_context (pcre2))
    return false;
  const char *cursor = text, *end = text + length;
  for (unsigned line = 1; cursor < end; line++)
    {
      const char *newline
          = (const char *) memchr (cursor, '\n', (size_t) (end - cursor));
      const char *stop = newline != nullptr ? newline : end;
      const char *tab
          = (const char *) memchr (cursor, '\t', (size_t) (stop - cursor));
      bool passed_over = stop == cursor || *cursor == '#';
      bool formed = tab != nullptr && tab != cursor && tab + 1 != stop;
      if (!passed_over && !formed)
        {
          const char *form = "not a name, a tab and a pattern";
          tell (problems, max, count, line, form, strlen (form));
        }
      else if (!passed_over
               && !add_user_rule (pcre2, cursor, (size_t) (tab - cursor),
                                  tab + 1, (size_t) (stop - tab - 1), line,
                                  problems, max, count))
        return false;
      cursor = newline != nullptr ? newline + 1 : end;
    }
  return true;
}

/* Appends TEXT to the LENGTH bytes of PATH, of SIZE bytes; false when it
   does not fit. */
static bool
append (char *path, size_t size, size_t *length, const char *text)
{
  size_t more = strlen (text);
  if (*length + more + 1 > size)
    return false;
  memcpy (path + *length, text, more + 1);
  *length += more;
  return true;
}

/* The folder that holds the user's configuration, in PATH. */
static bool
config_home (char *path, size_t size, size_t *length)
{
  const char *xdg = getenv ("XDG_CONFIG_HOME");
  const char *home = getenv ("HOME");
  *length = 0;
  if (xdg != nullptr && xdg[0] == '/')
    return append (path, size, length, xdg);
  return home != nullptr && home[0] == '/' && append (path, size, length, home)
         && append (path, size, length, "/.config");
}

bool
user_secret_rules_path (char *path, size_t size)
{
  size_t length;
  return config_home (path, size, &length)
         && append (path, size, &length, "/quorl-history/secrets");
}

enum history_verdict
add_user_secret_rules (struct secret_rule_problem *problems, size_t max,
                       size_t *count)
{
  *count = 0;
  if (user_file_read)
    return HISTORY_OPENED;
  user_file_read = true;
  char path[PATH_MAX];
  size_t length;
  if (!config_home (path, sizeof path, &length))
    return HISTORY_NO_FOLDER;
  int home = open (path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (home < 0)
    return HISTORY_NO_FOLDER;
  struct history_cache cache = {};
  struct history_request request
      = { { home, "quorl-history", "secrets", &cache }, O_RDONLY, 0, false };
  struct history_hold hold;
  enum history_verdict verdict = hold_history_file (&request, &hold);
  close (home);
  if (verdict != HISTORY_OPENED)
    return verdict;
  char *bytes;
  bool read = read_whole_file (hold.fd, &bytes, &length);
  int saved_errno = errno;
  release_history_file (&hold);
  if (!read)
    {
      errno = saved_errno;
      return HISTORY_NO_FILE;
    }
  add_secret_rules (bytes, length, problems, max, count);
  free (bytes);
  return HISTORY_OPENED;
}
