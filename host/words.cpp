// Making a line's words as a POSIX shell does, with the C library's
// wordexp: quotes, backslashes, parameters, tildes and globs. Before that,
// this file substitutes $? (which wordexp leaves alone), drops a comment, and
// refuses the operators this shell does not run, naming them, since wordexp
// would only say that some character was bad; so too a first word that a
// shell would take for an assignment, a reserved word, an alias's builtin or
// a function's definition, which would otherwise run as a program's name. It also refuses ${NAME:=word},
// which glibc's wordexp would carry out in the shell's own environment, and
// decides ${NAME:?word} itself, which glibc reports but does not stop at.
#include "shell.h"

#include <wordexp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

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

const char control_flow[] = "control flow is not supported";

// The words a POSIX shell reserves where a command's name stands, with those
// that bash and ksh add, and the builtins that make aliases.
const unsupported first_words[] = {
  { "if", control_flow },
  { "then", control_flow },
  { "else", control_flow },
  { "elif", control_flow },
  { "fi", control_flow },
  { "case", control_flow },
  { "esac", control_flow },
  { "in", control_flow },
  { "for", control_flow },
  { "select", control_flow },
  { "while", control_flow },
  { "until", control_flow },
  { "do", control_flow },
  { "done", control_flow },
  { "!", "negation is not supported" },
  { "[[", "conditional commands are not supported" },
  { "]]", "conditional commands are not supported" },
  { "function", "functions are not supported" },
  { "alias", "aliases are not supported" },
  { "unalias", "aliases are not supported" },
};

std::string
operator_at (const std::string &line, size_t i)
{
  for (const unsupported &op : operators)
    if (line.compare (i, std::strlen (op.token), op.token) == 0)
      return refusal (op.token, op.what);
  return "";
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

// What a scan of the line found. A refusal ends the scan; a name that had to
// be set and is not lets it go on, so that what this shell does not run is
// named first, as a shell reports its syntax before it expands anything.
struct scan
{
  const std::string &line;
  const std::string &status; // $?, which wordexp leaves alone
  std::string refused;
  std::optional<std::string> unset; // the first ${NAME:?word}'s message
  int depth = 0;                    // of the ${...} and $((...)) being read
};

// Each level of nesting is a few calls deep on the stack, and glibc's wordexp
// takes time quadratic in it: no line a person writes comes near.
const int deepest = 100;

// The text of a ${...}'s word: as wordexp is to see it, and as one
// double-quoted field for an error message, which bash neither splits nor
// globs, after the tilde prefix it expands.
struct word_text
{
  std::string raw, tilde, quoted;
};

size_t dollar (scan &s, size_t i, bool evaluated, std::string &out);

bool
name_start (char c)
{
  return std::isalpha (static_cast<unsigned char> (c)) || c == '_';
}

bool
name_char (char c)
{
  return name_start (c) || std::isdigit (static_cast<unsigned char> (c));
}

// Where the parameter starting at I ends: a name, digits, or one of the
// special parameters.
size_t
parameter_end (const std::string &line, size_t i)
{
  if (i == line.size ())
    return i;
  if (name_start (line[i])
      || std::isdigit (static_cast<unsigned char> (line[i])))
    {
      bool digits = !name_start (line[i]);
      while (i < line.size ()
             && (digits ? std::isdigit (static_cast<unsigned char> (line[i]))
                        : name_char (line[i])))
        i++;
      return i;
    }
  return std::strchr ("@*#?-$!", line[i]) != nullptr ? i + 1 : i;
}

// C as a character inside double quotes.
std::string
quoted_char (char c)
{
  if (std::strchr ("$`\"\\", c) != nullptr)
    return std::string ("\\") + c;
  return std::string (1, c);
}

std::string
quoted_text (const std::string &text)
{
  std::string out;
  for (char c : text)
    out += quoted_char (c);
  return out;
}

// A leading ~, its user name and the slash after them, which bash expands in
// the word: a quote right after a tilde would keep wordexp from expanding it.
size_t
tilde_prefix (const std::string &line, size_t i, word_text &w)
{
  if (i == line.size () || line[i] != '~')
    return i;
  size_t end = i + 1;
  while (end < line.size ()
         && (name_char (line[end]) || line[end] == '.' || line[end] == '-'))
    end++;
  if (end < line.size () && line[end] == '/')
    end++;
  w.tilde = line.substr (i, end - i);
  w.raw += w.tilde;
  return end;
}

// A backslash and what it escapes, at I of a word.
void
escaped (const std::string &line, size_t i, char quote, word_text &w)
{
  std::string pair = line.substr (i, 2);
  w.raw += pair;
  if (quote == '"')
    w.quoted += pair;
  else if (quote == '\'')
    w.quoted += quoted_text (pair);
  else if (pair.size () == 2)
    w.quoted += quoted_char (pair[1]);
}

// The word of the ${...} whose word starts at I, up to its closing brace,
// which is returned (npos when there is none). wordexp lets quotes and
// backslashes hide a brace, but expands what is in single quotes as well, so
// every '$' not escaped is checked.
size_t
braced_word (scan &s, size_t i, bool evaluated, word_text &w)
{
  const std::string &line = s.line;
  char quote = 0;
  int depth = 0;
  for (i = tilde_prefix (line, i, w); i < line.size () && s.refused.empty ();)
    {
      char c = line[i];
      if (c == '\\')
        {
          escaped (line, i, quote, w);
          i += 2;
          continue;
        }
      if (c == '$')
        {
          std::string inner;
          i = dollar (s, i, evaluated, inner);
          w.raw += inner;
          w.quoted += quote == '\'' ? quoted_text (inner) : inner;
          continue;
        }
      if (quote == 0 && c == '}' && depth-- == 0)
        return i;
      if (quote == 0 && c == '{')
        depth++;
      if (c == quote)
        quote = 0;
      else if (quote == 0 && (c == '\'' || c == '"'))
        quote = c;
      else
        w.quoted += quoted_char (c);
      w.raw += c;
      i++;
    }
  return std::string::npos;
}

// The parameter of a ${...} and the operator after it.
struct parameter_form
{
  std::string name;
  bool colon = false;
  char op = 0;        // '-', '+', '?', '%', '#', or 0: none or another form
  bool known = false; // a variable, not a special parameter
  const char *value = nullptr;
};

// Whether the word of FORM is expanded: a shell expands that of ${NAME:-word}
// only when NAME is unset or empty, and so on.
bool
word_expanded (const parameter_form &f, bool evaluated)
{
  bool unset = f.value == nullptr;
  bool null = unset || (f.colon && *f.value == 0);
  if (!evaluated || !f.known)
    return evaluated;
  if (f.op == '-' || f.op == '?')
    return f.colon ? null : unset;
  if (f.op == '+')
    return !(f.colon ? null : unset);
  return true;
}

// Reads the parameter and operator of the ${ at I; returns where the word
// starts.
size_t
parameter_operator (const std::string &line, size_t i, parameter_form &f)
{
  size_t j = parameter_end (line, i + 2);
  f.name = line.substr (i + 2, j - i - 2);
  f.known = !f.name.empty () && name_start (f.name[0]);
  f.value = f.known ? std::getenv (f.name.c_str ()) : nullptr;
  if (j + 1 < line.size () && line[j] == ':'
      && std::strchr ("-=?+", line[j + 1]) != nullptr)
    {
      f.colon = true;
      j++;
    }
  if (j < line.size () && std::strchr ("-=?+%#", line[j]) != nullptr)
    f.op = line[j++];
  return j;
}

// The message for a ${NAME:?word} that failed, with its word as bash
// prints it.
void
report_unset (scan &s, const parameter_form &f, const word_text &w)
{
  std::string text;
  if (w.raw.empty ())
    text = f.colon ? "parameter null or not set" : "parameter not set";
  else
    {
      wordexp_t expansion;
      std::string field = w.tilde;
      if (w.tilde.empty () || !w.quoted.empty ())
        field += "\"" + w.quoted + "\"";
      int code = wordexp (field.c_str (), &expansion, WRDE_NOCMD);
      if (code == 0)
        for (size_t k = 0; k < expansion.we_wordc; k++)
          text += (k > 0 ? " " : "") + std::string (expansion.we_wordv[k]);
      if (code == 0 || code == WRDE_NOSPACE)
        wordfree (&expansion);
      if (code != 0)
        {
          s.refused = expansion_error (code);
          return;
        }
    }
  s.unset = "quorl: " + f.name + ": " + text + "\n";
}

// A ${...} at I. Assigning forms are refused wherever they are, expanded or
// not. ${NAME:?word} and ${NAME?word} are decided here and given to wordexp
// as ${NAME}, since for an unset name glibc's wordexp prints its own message
// and goes on without the word, or crashes when the word is empty.
size_t
braced (scan &s, size_t i, bool evaluated, std::string &out)
{
  const std::string &line = s.line;
  parameter_form f;
  size_t j = parameter_operator (line, i, f);
  if (f.op == '=')
    {
      s.refused = refusal (line.substr (i, j - i).c_str (),
                           "assignments are not supported");
      return j;
    }
  bool expanded = word_expanded (f, evaluated);
  word_text w;
  size_t end = braced_word (s, j, expanded, w);
  if (!s.refused.empty ())
    return end;
  if (end == std::string::npos)
    {
      s.refused = "quorl: bad substitution\n";
      return line.size ();
    }
  if (f.op == '?' && f.known)
    {
      if (expanded && !s.unset)
        report_unset (s, f, w);
      out += "${" + f.name + "}";
    }
  else
    out += line.substr (i, j - i) + w.raw + "}";
  return end + 1;
}

// A $((...)) at I, whose own ${...} are checked as any other.
size_t
arithmetic (scan &s, size_t i, bool evaluated, std::string &out)
{
  out += "$((";
  int depth = 2;
  for (i += 3; i < s.line.size () && s.refused.empty ();)
    {
      char c = s.line[i];
      if (c == '$')
        {
          i = dollar (s, i, evaluated, out);
          continue;
        }
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      out += c;
      i++;
      if (depth == 0)
        break;
    }
  return i;
}

// A ${...} or $((...)) at I, refused when nested too deep.
size_t
nested (scan &s, size_t i, bool evaluated, std::string &out,
        bool arithmetic_here)
{
  if (s.depth == deepest)
    {
      std::string what = "expansions nested more than "
                         + std::to_string (deepest)
                         + " deep are not supported";
      s.refused = refusal (arithmetic_here ? "$((" : "${", what.c_str ());
      return i;
    }
  s.depth++;
  size_t end = arithmetic_here ? arithmetic (s, i, evaluated, out)
                               : braced (s, i, evaluated, out);
  s.depth--;
  return end;
}

// What follows a '$' at I: appends it to OUT as wordexp should see it and
// returns where the scan goes on. EVALUATED says whether a shell would expand
// it: a word that is not is still checked, but cannot fail for a name unset.
size_t
dollar (scan &s, size_t i, bool evaluated, std::string &out)
{
  const std::string &line = s.line;
  if (line.compare (i, 2, "$?") == 0 || line.compare (i, 4, "${?}") == 0)
    {
      out += s.status;
      return i + (line[i + 1] == '?' ? 2 : 4);
    }
  bool arithmetic_here = line.compare (i, 3, "$((") == 0;
  if (!arithmetic_here && line.compare (i, 2, "$(") == 0)
    {
      s.refused = refusal ("$(", "command substitution is not supported");
      return i;
    }
  if (arithmetic_here || line.compare (i, 2, "${") == 0)
    return nested (s, i, evaluated, out, arithmetic_here);
  // $$ is one parameter: the brace after it opens no ${...}.
  size_t end = line.compare (i, 2, "$$") == 0 ? i + 2 : i + 1;
  out.append (line, i, end - i);
  return end;
}

// The refusal of the line's first word, or "" when a program or builtin may
// have its name. Only a word as typed counts: a quoted "if" or "x=1" is a
// name, as in a shell.
std::string
first_word_refusal (const std::string &line)
{
  size_t start = line.find_first_not_of (" \t");
  if (start == std::string::npos)
    return "";
  size_t name_end = start;
  while (name_end < line.size () && name_char (line[name_end]))
    name_end++;
  if (name_end > start && name_start (line[start]) && name_end < line.size ()
      && line[name_end] == '=')
    return refusal (line.substr (start, name_end + 1 - start).c_str (),
                    "assignments are not supported");
  size_t end = std::min (line.find_first_of (" \t|&;<>()'\"\\$`", start),
                         line.size ());
  std::string word = line.substr (start, end - start);
  for (const unsupported &reserved : first_words)
    if (word == reserved.token)
      return refusal (reserved.token, reserved.what);
  size_t open = line.find_first_not_of (" \t", end);
  size_t close = open == std::string::npos
                     ? open
                     : line.find_first_not_of (" \t", open + 1);
  if (!word.empty () && word[0] != '#' && close != std::string::npos
      && line[open] == '(' && line[close] == ')')
    return refusal ((word + "()").c_str (), "functions are not supported");
  return "";
}

// The line as wordexp should see it, or the status and message that stop it.
int
prepare (const std::string &line, const std::string &status, std::string &out,
         std::string &error)
{
  scan s{ line, status, first_word_refusal (line), std::nullopt };
  char quote = 0;
  bool in_word = false;
  for (size_t i = 0; i < line.size () && s.refused.empty ();)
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
            s.refused = refusal (
                "\\", "lines continued on the next are not supported");
          out.append (line, i, 2);
          i += 2;
          in_word = true;
        }
      else if (c == '$')
        {
          i = dollar (s, i, true, out);
          in_word = true;
        }
      else if (c == '`')
        {
          s.refused = refusal ("`", "command substitution is not supported");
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
          s.refused = operator_at (line, i);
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
  if (s.refused.empty () && quote != 0)
    s.refused = "quorl: unmatched quote\n";
  error = !s.refused.empty () ? s.refused : s.unset.value_or ("");
  return !s.refused.empty () ? 2 : s.unset ? 1 : 0;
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

int
make_words (const std::string &line, int last_status,
            std::vector<std::string> &words, std::string &error)
{
  std::string text = line;
  // The raw line's own newline ends it; it is no operator.
  if (!text.empty () && text.back () == '\n')
    text.pop_back ();
  std::string prepared;
  int stop = prepare (text, std::to_string (last_status), prepared, error);
  if (stop != 0)
    return stop;
  if (plain_fields (prepared, words))
    return 0;
  wordexp_t expansion;
  int code = wordexp (prepared.c_str (), &expansion, WRDE_NOCMD);
  if (code == 0)
    for (size_t i = 0; i < expansion.we_wordc; i++)
      words.push_back (expansion.we_wordv[i]);
  if (code == 0 || code == WRDE_NOSPACE)
    wordfree (&expansion);
  if (code != 0)
    error = expansion_error (code);
  return code == 0 ? 0 : 2;
}
