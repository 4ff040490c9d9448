// Patterns looked for in entries: memmem for exact bytes, PCRE2 compiled
// by its JIT where it can for the rest.
#include "matcher.h"
#include "histories.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

matcher::~matcher ()
{
  pcre2_match_data_free (data);
  pcre2_match_data_free (whole_data);
  pcre2_match_context_free (context);
  pcre2_jit_stack_free (stack);
  pcre2_code_free (code);
  pcre2_code_free (whole);
}

namespace
{

// A byte that every match of CODE holds, so that lines without it need no
// match: the first or the last code unit that PCRE2 itself looks for before
// it matches. PCRE2 does not tell whether that unit is caseless, as (?i) in
// the pattern makes it, so a unit with a case, or that may be part of a
// character with one, is taken only where no case can be ignored. -1 when
// there is no such byte.
int
required_byte (bool caseless, const std::string &pattern,
               const pcre2_code *code)
{
  bool cased = caseless || pattern.find ("(?") != std::string::npos;
  const uint32_t infos[][2] = {
    { PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT },
    { PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT },
  };
  for (const auto &[type_info, unit_info] : infos)
    {
      uint32_t type = 0, unit = 0;
      pcre2_pattern_info (code, type_info, &type);
      pcre2_pattern_info (code, unit_info, &unit);
      bool has_case = unit >= 0x80 || std::isalpha ((int) unit);
      if (type == 1 && unit != '\n' && (!cased || !has_case))
        return (int) unit;
    }
  return -1;
}

bool
compile (matcher &m, bool caseless, std::string &error)
{
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless)
    flags |= PCRE2_CASELESS;
  if (m.how != syntax::regex)
    flags |= PCRE2_LITERAL;
  if (m.how == syntax::prefix)
    flags |= PCRE2_ANCHORED;
  int code;
  PCRE2_SIZE offset;
  m.code = pcre2_compile ((PCRE2_SPTR) m.pattern.data (), m.pattern.size (),
                          flags, &code, &offset, nullptr);
  if (m.code == nullptr)
    {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message (code, message, sizeof message);
      error = std::string ((const char *) message) + " at offset "
              + std::to_string (offset) + " of the pattern";
      return false;
    }
  m.required = required_byte (caseless, m.pattern, m.code);
  m.data = pcre2_match_data_create_from_pattern (m.code, nullptr);
  m.context = pcre2_match_context_create (nullptr);
  // A JIT stack of the default 32 KiB runs out on long lines.
  m.jit = pcre2_jit_compile (m.code, PCRE2_JIT_COMPLETE) == 0;
  if (m.jit)
    {
      m.stack = pcre2_jit_stack_create (32 << 10, 16 << 20, nullptr);
      pcre2_jit_stack_assign (m.context, nullptr, m.stack);
    }
  return true;
}

// Whether every match that the regular expression PATTERN has in an entry
// is also found when the whole block is searched at once in multiline
// mode. Literals, '.', classes that are not negated, \d \w \b \B \t,
// escaped punctuation, groups, alternatives, greedy and lazy quantifiers
// and ^ $ qualify: none of them matches a newline, so no match runs on into
// the next line, and the edges of a line look to them as the edges of an
// entry do, but for '$' before a NUL that ends an entry early (*DOLLAR).
// Anything else (lookaround, \A \z, a negated class, \s, possessive or
// atomic parts, options, verbs, back references) may tell the block from
// the entry, and is matched entry by entry.
bool
stays_in_line (std::string_view pattern, bool *dollar)
{
  bool in_class = false, quantified = false;
  *dollar = false;
  for (size_t i = 0; i < pattern.size (); i++)
    {
      unsigned char c = (unsigned char) pattern[i];
      bool was_quantified = quantified;
      quantified = false;
      if (c < 0x20 || c == 0x7f)
        return false;
      if (c == '\\')
        {
          if (++i == pattern.size ())
            return false;
          unsigned char e = (unsigned char) pattern[i];
          if (std::isalnum (e) && std::strchr ("dwbBt", e) == nullptr)
            return false;
        }
      else if (in_class)
        {
          if (c == '[' && i + 1 < pattern.size () && pattern[i + 1] == ':')
            return false;
          in_class = c != ']';
        }
      else if (c == '[')
        {
          if (i + 1 < pattern.size () && pattern[i + 1] == '^')
            return false;
          in_class = true;
          // A ']' first in a class is one of its characters.
          if (i + 1 < pattern.size () && pattern[i + 1] == ']')
            i++;
        }
      else if (c == '(' && i + 1 < pattern.size ()
               && (pattern[i + 1] == '?' || pattern[i + 1] == '*'))
        {
          if (pattern.substr (i + 1, 2) != "?:")
            return false;
        }
      else if (c == '+' && was_quantified)
        return false;
      else
        {
          quantified = c == '*' || c == '+' || c == '?' || c == '}';
          *dollar = *dollar || c == '$';
        }
    }
  return !in_class;
}

// The JIT-compiled code that looks for M's pattern in a whole block at
// once, as prepare_whole says; null where there is none.
pcre2_code *
whole_block_code (const matcher &m, bool caseless, bool *dollar)
{
  if (m.how == syntax::prefix)
    return nullptr;
  if (m.how == syntax::regex && !stays_in_line (m.pattern, dollar))
    return nullptr;
  uint32_t flags = m.how == syntax::regex ? PCRE2_MULTILINE : PCRE2_LITERAL;
  // A fixed pattern is bytes, as memmem takes it, unless case is ignored.
  if (m.how == syntax::regex || caseless)
    flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless)
    flags |= PCRE2_CASELESS;
  int error;
  PCRE2_SIZE offset;
  pcre2_code *code
      = pcre2_compile ((PCRE2_SPTR) m.pattern.data (), m.pattern.size (),
                       flags, &error, &offset, nullptr);
  uint32_t newline = 0;
  if (code != nullptr)
    pcre2_pattern_info (code, PCRE2_INFO_NEWLINE, &newline);
  // Only a newline of LF alone keeps '.' and '$' to a line as they are kept
  // to an entry.
  if (code != nullptr
      && (newline != PCRE2_NEWLINE_LF
          || pcre2_jit_compile (code, PCRE2_JIT_COMPLETE) != 0))
    {
      pcre2_code_free (code);
      code = nullptr;
    }
  return code;
}

} // namespace

void
prepare_whole (matcher &m, bool caseless)
{
  m.whole = whole_block_code (m, caseless, &m.whole_dollar);
  if (m.whole != nullptr)
    m.whole_data = pcre2_match_data_create_from_pattern (m.whole, nullptr);
}

bool
whole_fits (const matcher &m, std::string_view bytes)
{
  return m.whole != nullptr
         && !(m.whole_dollar
              && memchr (bytes.data (), '\0', bytes.size ()) != nullptr);
}

const char *
next_block_candidate (matcher &m, bool &whole, const char *cursor,
                      const char *end)
{
  if (whole)
    {
      int got = pcre2_jit_match (m.whole, (PCRE2_SPTR) cursor,
                                 (size_t) (end - cursor), 0, 0, m.whole_data,
                                 m.context);
      if (got >= 0)
        return cursor + pcre2_get_ovector_pointer (m.whole_data)[0];
      if (got == PCRE2_ERROR_NOMATCH)
        return nullptr;
      // One of PCRE2's limits, met in a subject as long as the rest of the
      // history: entry by entry, each is within the limits of its own.
      whole = false;
    }
  return next_candidate (m, cursor, end);
}

bool
prepare (matcher &m, const char *command, syntax how, bool caseless,
         const std::string &pattern, std::string &error)
{
  m.how = how;
  m.pattern = pattern;
  m.command = command;
  return (how == syntax::fixed && !caseless) || compile (m, caseless, error);
}

bool
find_in (matcher &m, const char *text, size_t length, size_t from,
         size_t *start, size_t *end)
{
  if (m.code == nullptr)
    {
      const void *found = memmem (text + from, length - from,
                                  m.pattern.data (), m.pattern.size ());
      if (found == nullptr)
        return false;
      *start = (size_t) ((const char *) found - text);
      *end = *start + m.pattern.size ();
      return true;
    }
  int got = m.jit ? pcre2_jit_match (m.code, (PCRE2_SPTR) text, length, from,
                                     0, m.data, m.context)
                  : pcre2_match (m.code, (PCRE2_SPTR) text, length, from, 0,
                                 m.data, m.context);
  if (got > 0)
    {
      const PCRE2_SIZE *vector = pcre2_get_ovector_pointer (m.data);
      *start = vector[0];
      *end = vector[1];
      return true;
    }
  if (got != PCRE2_ERROR_NOMATCH && !m.failed)
    {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message (got, message, sizeof message);
      report (m.command, (const char *) message);
      m.failed = true;
    }
  return false;
}

const char *
next_candidate (const matcher &m, const char *cursor, const char *end)
{
  if (m.code == nullptr)
    return (const char *) memmem (cursor, end - cursor, m.pattern.data (),
                                  m.pattern.size ());
  if (m.required >= 0)
    return (const char *) memchr (cursor, m.required, end - cursor);
  return cursor;
}

size_t
next_character (const char *text, size_t length, size_t at)
{
  do
    at++;
  while (at < length && (text[at] & 0xc0) == 0x80);
  return at;
}
