// Parsing the query and matching one entry against it. The pool matches a
// whole segment at once (pool.cpp); this is the rule it must agree with.
#include "query.h"

#include <cstring>

namespace
{

bool
is_blank (char c)
{
  return c == ' ' || c == '\t';
}

// Where WORD first occurs in TEXT, or npos.
size_t
find_word (const query_word &word, std::string_view text)
{
  // A prefix word can only be found at offset 0, which is what mark_matches then starts marking
  // from.
  if (word.prefix)
    return text.starts_with (word.bytes) ? 0 : std::string_view::npos;
  return text.find (word.bytes);
}

} // namespace

void
fold_ascii (std::string_view text, char *out)
{
  for (size_t i = 0; i < text.size (); i++)
    {
      char c = text[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c;
    }
}

query
parse_query (std::string_view text)
{
  query q;
  // The whole query is scanned before any word is stored, because one capital decides for all:
  // "foo Bar" leaves both words unfolded.
  for (char c : text)
    q.exact = q.exact || (c >= 'A' && c <= 'Z');
  for (size_t at = 0; at < text.size ();)
    {
      size_t start = at;
      while (at < text.size () && !is_blank (text[at]))
        at++;
      std::string_view word = text.substr (start, at - start);
      while (at < text.size () && is_blank (text[at]))
        at++;
      // Only one caret is taken off, so "^^a" looks for "^a" at the start.
      bool prefix = word.starts_with ('^');
      if (prefix)
        word.remove_prefix (1);
      // Leading blanks also give an empty word here, as the first scan stops at once.
      if (word.empty ())
        continue;
      query_word w{ std::string (word), prefix };
      if (!q.exact)
        fold_ascii (word, w.bytes.data ());
      q.words.push_back (std::move (w));
    }
  return q;
}

bool
matches (const query &q, std::string_view text)
{
  for (const query_word &word : q.words)
    if (find_word (word, text) == std::string_view::npos)
      return false;
  return true;
}

void
mark_matches (const query &q, std::string_view text, std::vector<bool> &marked)
{
  marked.assign (text.size (), false);
  std::string folded (text);
  // Unlike matches, this takes unfolded text and folds a copy; equal lengths let offsets in the
  // copy index MARKED.
  if (!q.exact)
    fold_ascii (text, folded.data ());
  for (const query_word &word : q.words)
    {
      size_t at = find_word (word, folded);
      if (at == std::string_view::npos)
        continue;
      // Words may overlap: "ab bc" on "abc" marks bytes 0-1, then 1-2.
      for (size_t i = at; i < at + word.bytes.size (); i++)
        marked[i] = true;
    }
}
