// Making a line's words as a POSIX shell does, with the C library's
// wordexp: quotes, backslashes, parameters, tildes and globs. Before that,
// this file substitutes $? (which wordexp leaves alone), drops a comment, and
// refuses the operators this shell does not run, naming them, since wordexp
// would only say that some character was bad.
#include "shell.h"

#include <wordexp.h>

#include <algorithm>
#include <cstring>

namespace
{

struct unsupported
{
  const char *token;
  const char *what;
};

// Longest tokens first, so that "&&" is named rather than "&".
const unsupported operators[] = {
  { "&&", "command lists are not supported" },
  { "||", "command lists are not supported" },
  { ";;", "command lists are not supported" },
  { ";", "command lists are not supported" },
  { "|&", "pipes are not supported" },
  { "|", "pipes are not supported" },
  { "&", "background jobs are not supported" },
  { ">>", "redirections are not supported" },
  { "<<", "redirections are not supported" },
  { ">&", "redirections are not supported" },
  { "<&", "redirections are not supported" },
  { "<>", "redirections are not supported" },
  { ">|", "redirections are not supported" },
  { ">", "redirections are not supported" },
  { "<", "redirections are not supported" },
  { "(", "subshells are not supported" },
  { ")", "subshells are not supported" },
  { "{", "brace groups and brace expansion are not supported" },
  { "}", "brace groups and brace expansion are not supported" },
};

std::string
refusal (const char *token, const char *what)
{
  return std::string ("quorl: '") + token + "': " + what + "\n";
}

std::string
operator_at (const std::string &line, size_t i)
{
  for (const unsupported &op : operators)
    if (line.compare (i, std::strlen (op.token), op.token) == 0)
      return refusal (op.token, op.what);
  return "";
}

// Where the bracket opened at OPEN closes, counting nested ones; npos when
// it never does.
size_t
closing (const std::string &line, size_t open, char left, char right)
{
  int depth = 0;
  for (size_t i = open; i < line.size (); i++)
    {
      if (line[i] == left)
        depth++;
      else if (line[i] == right && --depth == 0)
        return i;
    }
  return std::string::npos;
}

// What follows a '$' at I: appends it to OUT and returns where the scan goes
// on, or sets ERROR.
size_t
dollar (const std::string &line, size_t i, const std::string &status,
        std::string &out, std::string &error)
{
  if (line.compare (i, 2, "$?") == 0 || line.compare (i, 4, "${?}") == 0)
    {
      out += status;
      return i + (line[i + 1] == '?' ? 2 : 4);
    }
  char left = i + 1 < line.size () ? line[i + 1] : 0;
  if (left == '(' && line.compare (i, 3, "$((") != 0)
    {
      error = refusal ("$(", "command substitution is not supported");
      return i;
    }
  if (left != '(' && left != '{')
    {
      out += '$';
      return i + 1;
    }
  // ${...} and $((...)) are wordexp's, braces and parentheses included; one
  // left open is its syntax error.
  size_t end = closing (line, i + 1, left, left == '{' ? '}' : ')');
  if (end == std::string::npos)
    end = line.size () - 1;
  out.append (line, i, end - i + 1);
  return end + 1;
}

// The line as wordexp should see it, or an error.
bool
prepare (const std::string &line, const std::string &status, std::string &out,
         std::string &error)
{
  char quote = 0;
  bool in_word = false;
  for (size_t i = 0; i < line.size () && error.empty ();)
    {
      char c = line[i];
      if (quote == '\'')
        {
          out += c;
          if (c == '\'')
            quote = 0;
          i++;
        }
      else if (c == '\\')
        {
          if (i + 1 == line.size ())
            error = refusal ("\\",
                             "lines continued on the next are not supported");
          out.append (line, i, 2);
          i += 2;
          in_word = true;
        }
      else if (c == '$')
        {
          i = dollar (line, i, status, out, error);
          in_word = true;
        }
      else if (c == '`')
        {
          error = refusal ("`", "command substitution is not supported");
        }
      else if (quote == '"')
        {
          out += c;
          if (c == '"')
            quote = 0;
          i++;
        }
      else if (c == '#' && !in_word)
        {
          break;
        }
      else if (std::strchr ("|&;<>(){}", c) != nullptr)
        {
          error = operator_at (line, i);
        }
      else
        {
          if (c == '\'' || c == '"')
            quote = c;
          in_word = !(c == ' ' || c == '\t');
          out += c;
          i++;
        }
    }
  if (error.empty () && quote != 0)
    error = "quorl: unmatched quote\n";
  return error.empty ();
}

std::string
expansion_error (int code)
{
  switch (code)
    {
    case WRDE_NOSPACE:
      return "quorl: out of memory\n";
    case WRDE_CMDSUB:
      return refusal ("$(", "command substitution is not supported");
    case WRDE_BADCHAR:
      return "quorl: a character in the line is not supported\n";
    default:
      return "quorl: bad substitution\n";
    }
}

// Words of a line with nothing for wordexp to expand are its blank-separated
// fields. Split here, since glibc's wordexp grows each word a few bytes at a
// time, which is slow for a word of megabytes where realloc copies.
bool
plain_fields (const std::string &text, std::vector<std::string> &words)
{
  if (text.find_first_of ("$`\\'\"~*?[") != std::string::npos)
    return false;
  for (size_t start = 0;
       (start = text.find_first_not_of (" \t", start)) != std::string::npos;)
    {
      size_t end = std::min (text.find_first_of (" \t", start), text.size ());
      words.push_back (text.substr (start, end - start));
      start = end;
    }
  return true;
}

} // namespace

bool
make_words (const std::string &line, int last_status,
            std::vector<std::string> &words, std::string &error)
{
  std::string text = line;
  // The raw line's own newline ends it; it is no operator.
  if (!text.empty () && text.back () == '\n')
    text.pop_back ();
  std::string prepared;
  if (!prepare (text, std::to_string (last_status), prepared, error))
    return false;
  if (plain_fields (prepared, words))
    return true;
  wordexp_t expansion;
  int code = wordexp (prepared.c_str (), &expansion, WRDE_NOCMD);
  if (code == 0)
    for (size_t i = 0; i < expansion.we_wordc; i++)
      words.push_back (expansion.we_wordv[i]);
  if (code == 0 || code == WRDE_NOSPACE)
    wordfree (&expansion);
  if (code != 0)
    error = expansion_error (code);
  return code == 0;
}
