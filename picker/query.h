// The picker's query: the words a person types, each of which an entry must
// hold somewhere, in any order ("^word" at its start). Case is ignored
// unless the query holds an upper-case letter, as with smart case in less.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct query_word
{
  std::string bytes; // folded to lower case when the query ignores case
  bool prefix;       // written "^word": the entry must start with it
};

struct query
{
  std::vector<query_word> words; // none: every entry matches
  bool exact = false; // an upper-case letter was typed: bytes as they are
};

// The query that TEXT types: words split at blanks, "^" alone a word that
// asks for nothing. Only ASCII letters are folded, so that an entry's bytes
// and their folded copy always have the same length.
query parse_query (std::string_view text);

// TEXT with ASCII A-Z made a-z, into OUT (TEXT.size () bytes).
void fold_ascii (std::string_view text, char *out);

// Whether TEXT, folded when Q ignores case, holds every word of Q.
bool matches (const query &q, std::string_view text);

// Sets MARKED[i] for each byte of TEXT (as it is, not folded) that the
// first occurrence of a word covers, for the highlighting. MARKED is
// resized to TEXT.size ().
void mark_matches (const query &q, std::string_view text,
                   std::vector<bool> &marked);
