// A pattern as the commands look for it in entries: exact bytes by
// themselves, or text and regular expressions through PCRE2 and its JIT.
#ifndef TOOL_MATCHER_H
#define TOOL_MATCHER_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <string>
#include <string_view>

enum class syntax
{
  fixed,
  prefix,
  regex
};

// A pattern ready to be looked for: a fixed one of exact bytes by itself,
// anything else through PCRE2.
struct matcher
{
  syntax how = syntax::fixed;
  std::string pattern;
  const char *command = ""; // whose failures a match reports
  pcre2_code *code = nullptr;
  pcre2_match_data *data = nullptr;
  pcre2_match_context *context = nullptr;
  pcre2_jit_stack *stack = nullptr;
  bool jit = false;
  // The pattern for a whole block at once (multiline, so that ^ and $ meet
  // each line's edges), where it finds every entry's match; and whether it
  // holds a $, which a NUL that ends an entry early hides from it.
  pcre2_code *whole = nullptr;
  pcre2_match_data *whole_data = nullptr;
  bool whole_dollar = false;
  int required = -1;   // a byte that every match holds, when one is known
  bool failed = false; // a match ran into one of PCRE2's limits

  matcher () = default;
  matcher (const matcher &) = delete;
  matcher &operator= (const matcher &) = delete;
  ~matcher ();
};

// Makes M look for PATTERN as HOW says, ignoring case when CASELESS, for
// COMMAND: a fixed pattern of exact bytes needs nothing more; anything else
// is compiled for PCRE2, as UTF-8 that may meet invalid bytes in an entry
// and then simply does not match them there. False, with the reason in
// ERROR, when the pattern is wrong.
bool prepare (matcher &m, const char *command, syntax how, bool caseless,
              const std::string &pattern, std::string &error);

// Looks for M in the LENGTH bytes at TEXT from FROM on; true with the first
// match at [*START, *END). A match that fails on one of PCRE2's limits is
// reported once, and sets M.failed.
bool find_in (matcher &m, const char *text, size_t length, size_t from,
              size_t *start, size_t *end);

// Where at or after CURSOR, before END, the next match of M may be: the next
// match of a fixed pattern, the next byte that every match must hold, or
// else CURSOR itself; null when there is none.
const char *next_candidate (const matcher &m, const char *cursor,
                            const char *end);

// Sets M, prepared, up to look for its pattern in a whole block at once,
// compiled by the JIT: a fixed pattern always, a regular expression where
// every match it has in an entry is also found in the block, and never a
// prefix, which is anchored to each entry's start. M.whole stays null where
// that cannot be.
void prepare_whole (matcher &m, bool caseless);

// Whether M's whole-block pattern finds every entry's match in BYTES: a $
// in it misses the end of an entry that a NUL cuts short.
bool whole_fits (const matcher &m, std::string_view bytes);

// next_candidate for CURSOR at the start of a line, by one match in the
// rest of the block while WHOLE; WHOLE turns false, for the rest of the
// block, once that match meets one of PCRE2's limits.
const char *next_block_candidate (matcher &m, bool &whole, const char *cursor,
                                  const char *end);

// Where the UTF-8 character after the one at AT starts, or AT + 1 in bytes
// that are not UTF-8: where to look again after an empty match.
size_t next_character (const char *text, size_t length, size_t at);

#endif
