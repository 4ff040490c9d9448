// Reading command lines: edited with libedit at a terminal, with recall of
// the history saved before the start and of the lines typed since, the
// picker on Ctrl-R, and completion of command and file names; otherwise
// read as they come, of any length and with any bytes. Either way a line
// holds the bytes typed, in any locale.
#include "shell.h"
#include "typed_text.h"

#include "entries.h"
#include "picker.h"

#include <dirent.h>
#include <fcntl.h>
#include <histedit.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>

struct line_reader
{
  EditLine *editor = nullptr; // null when the input is not a terminal
  HistoryW *recall = nullptr;
  bool interrupted = false;
  std::vector<std::string> builtins; // command names that are no program
  std::string listing_due; // cursor and line at a Tab that found several
  std::vector<std::string> typed; // this session's lines, for the picker
  history_cache rules{};          // what the history's rules remember
  char *buffer = nullptr;         // getline's, when not editing
  size_t capacity = 0;
  char pending[MB_LEN_MAX]; // bytes read that are not yet a whole character
  size_t pending_count = 0;
};

namespace
{

const char prompt_text[] = "quorl> ";

const char *
prompt (EditLine *)
{
  return prompt_text;
}

// Ctrl-C: the terminal sends no signal while a line is edited, so that the
// key reaches us here; ending the read discards the line.
unsigned char
interrupt_line (EditLine *editor, int)
{
  line_reader *reader = nullptr;
  el_get (editor, EL_CLIENTDATA, &reader);
  reader->interrupted = true;
  return CC_EOF;
}

// The next character typed, for libedit: its bytes read one at a time, as
// libedit reads them, but a byte that starts no character is kept as one
// of its own (typed_text.h). 1 with a character, 0 at the end of the
// input, -1 on an error.
int
read_character (EditLine *editor, wchar_t *c)
{
  line_reader *reader = nullptr;
  el_get (editor, EL_CLIENTDATA, &reader);
  char *bytes = reader->pending;
  size_t &count = reader->pending_count;
  bool cleared_nonblocking = false, more_may_come = true;
  for (;;)
    {
      size_t taken
          = count > 0 ? take_character (bytes, count, more_may_come, c) : 0;
      if (taken > 0)
        {
          count -= taken;
          std::memmove (bytes, bytes + taken, count);
          return 1;
        }
      ssize_t got = read (STDIN_FILENO, bytes + count, 1);
      if (got == 1)
        count++;
      else if (got < 0 && errno == EINTR)
        continue;
      // A program may leave the terminal non-blocking.
      else if (got < 0 && errno == EAGAIN && !cleared_nonblocking)
        {
          cleared_nonblocking = true;
          fcntl (STDIN_FILENO, F_SETFL,
                 fcntl (STDIN_FILENO, F_GETFL) & ~O_NONBLOCK);
        }
      // The input ended, or failed, within a character.
      else if (count > 0)
        more_may_come = false;
      else
        return got == 0 ? 0 : -1;
    }
}

// The edited line, as bytes.
std::string
line_bytes (EditLine *editor, bool to_cursor)
{
  const LineInfoW *info = el_wline (editor);
  return bytes_of (
      { info->buffer, to_cursor ? info->cursor : info->lastchar });
}

// Command names that start with PREFIX: the builtins, and the files in
// PATH's folders that the user may run.
std::set<std::string>
command_names (const std::string &prefix,
               const std::vector<std::string> &builtins)
{
  std::set<std::string> names;
  for (const std::string &name : builtins)
    if (name.starts_with (prefix))
      names.insert (name);
  for (const std::string &folder : program_folders ())
    {
      DIR *dir = opendir (folder.c_str ());
      if (dir == nullptr)
        continue;
      while (const dirent *entry = readdir (dir))
        {
          struct stat st;
          if (std::string_view (entry->d_name).starts_with (prefix)
              && fstatat (dirfd (dir), entry->d_name, &st, 0) == 0
              && S_ISREG (st.st_mode)
              && faccessat (dirfd (dir), entry->d_name, X_OK, 0) == 0)
            names.insert (entry->d_name);
        }
      closedir (dir);
    }
  return names;
}

// NAME as one word of a line, whatever characters it holds.
std::string
escaped (const std::string &name)
{
  std::string out;
  for (char c : name)
    {
      if (std::string_view (" \t\\'\"$`|&;<>(){}*?[").find (c)
          != std::string_view::npos)
        out += '\\';
      out += c;
    }
  return out;
}

// The names in columns below the line, which libedit then draws again.
void
list_names (const std::set<std::string> &names)
{
  size_t widest = 0;
  for (const std::string &name : names)
    widest = std::max (widest, name.size ());
  winsize size{};
  size_t columns
      = ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
            ? size.ws_col
            : 80;
  size_t per_line = std::max<size_t> (1, columns / (widest + 2));
  std::string out = "\n";
  size_t count = 0;
  for (const std::string &name : names)
    {
      out += name;
      bool last = ++count % per_line == 0 || count == names.size ();
      out += last ? std::string ("\n")
                  : std::string (widest + 2 - name.size (), ' ');
    }
  std::fputs (out.c_str (), stderr);
}

// The first word completed as bash completes it: the one name that fits and
// a space, or the longest start that all the names share; with nothing to
// add, a first Tab beeps and a second one lists the names.
unsigned char
complete_command (line_reader *reader, const std::string &word)
{
  std::set<std::string> names = command_names (word, reader->builtins);
  if (names.empty ())
    return CC_REFRESH_BEEP;
  const std::string &first = *names.begin (), &last = *names.rbegin ();
  std::string common (
      first.begin (),
      std::mismatch (first.begin (), first.end (), last.begin ()).first);
  if (common.size () > word.size () || names.size () == 1)
    {
      std::string rest = escaped (common.substr (word.size ()));
      el_winsertstr (
          reader->editor,
          wide_of (names.size () == 1 ? rest + ' ' : rest).c_str ());
      return CC_REFRESH;
    }
  const LineInfoW *info = el_wline (reader->editor);
  std::string line = std::to_string (info->cursor - info->buffer) + ':'
                     + line_bytes (reader->editor, false);
  if (reader->listing_due != line)
    {
      reader->listing_due = line;
      return CC_REFRESH_BEEP;
    }
  list_names (names);
  return CC_REDISPLAY;
}

// Tab: a command name for the first word, a file name for a later word and
// for a first word that is a path or quoted, as libedit completes it.
unsigned char
complete (EditLine *editor, int key)
{
  line_reader *reader = nullptr;
  el_get (editor, EL_CLIENTDATA, &reader);
  std::string before = line_bytes (editor, true);
  size_t start = before.find_first_not_of (" \t");
  if (start == std::string::npos)
    return CC_REFRESH_BEEP;
  std::string word = before.substr (start);
  if (word.find_first_of (" \t/\\'\"$`~") != std::string::npos)
    return _el_fn_complete (editor, key);
  return complete_command (reader, word);
}

// The columns libedit gives the wide characters [FROM, TO): a control
// character shows as ^X, and one that cannot be shown, such as a byte of
// no character (typed_text.h), as \U+DCFF.
int
shown_columns (const wchar_t *from, const wchar_t *to)
{
  int columns = 0;
  for (const wchar_t *c = from; c < to; c++)
    {
      int width = wcwidth (*c);
      columns += *c < 0x20 || *c == 0x7f ? 2
                 : width >= 0            ? width
                 : *c > 0xffff           ? 8
                                         : 7;
    }
  return columns;
}

// Where the picker draws: below the rows of the line, which may wrap, and
// the cursor's column, where it comes back.
void
place_picker (EditLine *editor, picker_request &request)
{
  const LineInfoW *line = el_wline (editor);
  winsize size{};
  int columns
      = ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
            ? size.ws_col
            : 80;
  int prompt_columns = static_cast<int> (sizeof prompt_text - 1);
  int cursor = prompt_columns + shown_columns (line->buffer, line->cursor);
  int end = prompt_columns + shown_columns (line->buffer, line->lastchar);
  request.rows_below = end / columns - cursor / columns;
  request.column = cursor % columns;
}

// The edited line replaced by TEXT; false, with the line as it was, when
// libedit cannot take TEXT.
bool
replace_line (EditLine *editor, const std::string &text)
{
  const LineInfoW *line = el_wline (editor);
  std::wstring was (line->buffer, line->lastchar);
  el_cursor (editor, static_cast<int> (line->lastchar - line->cursor));
  el_deletestr (editor, static_cast<int> (was.size ()));
  if (el_winsertstr (editor, wide_of (text).c_str ()) == 0)
    return true;
  el_winsertstr (editor, was.c_str ());
  return false;
}

// BYTES, read from the terminal past what libedit has read, given back to
// it: the whole characters to read next, and the start of one cut short
// to be read on from the terminal.
void
give_back (line_reader *reader, const std::string &bytes)
{
  std::wstring text;
  size_t at = 0;
  for (wchar_t c; at < bytes.size ();)
    {
      size_t taken
          = take_character (bytes.data () + at, bytes.size () - at, true, &c);
      if (taken == 0)
        break;
      text += c;
      at += taken;
    }
  size_t rest = std::min (bytes.size () - at,
                          sizeof reader->pending - reader->pending_count);
  std::memcpy (reader->pending + reader->pending_count, bytes.data () + at,
               rest);
  reader->pending_count += rest;
  if (!text.empty ())
    el_wpush (reader->editor, text.c_str ());
}

// Ctrl-R: the picker, with the line typed so far as its first query. Enter
// runs the entry as if it had been typed: it goes on the line, and a
// newline is read next.
unsigned char
pick_from_history (EditLine *editor, int)
{
  line_reader *reader = nullptr;
  el_get (editor, EL_CLIENTDATA, &reader);
  picker_request request;
  request.in = STDIN_FILENO;
  request.out = STDERR_FILENO;
  request.query = line_bytes (editor, false);
  const char *scope = std::getenv ("QUORL_PICKER_SCOPE");
  if (scope != nullptr)
    parse_scope (scope, request.scope);
  place_picker (editor, request);
  request.session_lines = reader->typed;
  picker_result result = run_picker (request);
  if (result.resized)
    el_resize (editor);
  // What was typed after the key that closed the picker is libedit's.
  give_back (reader, result.unread);
  if (result.choice == picker_choice::failed)
    return CC_REFRESH_BEEP;
  if (result.choice == picker_choice::cancel)
    return CC_REFRESH;
  if (!replace_line (editor, result.text))
    return CC_REFRESH_BEEP;
  if (result.choice == picker_choice::run)
    el_push (editor, "\n");
  return CC_REFRESH;
}

// Keys that terminals send in more than one way, bound to what people expect
// of them whatever the terminal description says.
void
bind_keys (EditLine *editor)
{
  const char *bindings[][2] = {
    { "\\e[A", "ed-prev-history" },      { "\\e[B", "ed-next-history" },
    { "\\eOA", "ed-prev-history" },      { "\\eOB", "ed-next-history" },
    { "\\e[C", "ed-next-char" },         { "\\e[D", "ed-prev-char" },
    { "\\eOC", "ed-next-char" },         { "\\eOD", "ed-prev-char" },
    { "\\e[H", "ed-move-to-beg" },       { "\\e[F", "ed-move-to-end" },
    { "\\eOH", "ed-move-to-beg" },       { "\\eOF", "ed-move-to-end" },
    { "\\e[1~", "ed-move-to-beg" },      { "\\e[4~", "ed-move-to-end" },
    { "\\e[3~", "ed-delete-next-char" }, { "^W", "ed-delete-prev-word" },
    { "^U", "vi-kill-line-prev" },       { "^R", "quorl-pick" },
    { "^I", "quorl-complete" },          { "^C", "quorl-interrupt" },
  };
  for (auto &b : bindings)
    el_set (editor, EL_BIND, b[0], b[1], nullptr);
}

// What is worth recalling: a line with more than blanks.
bool
worth_recalling (const std::string &text)
{
  return text.find_first_not_of (" \t\n") != std::string::npos;
}

// The newest NEWEST entries of the history of the working folder, read as
// the plug-in reads it, oldest first, so that Up meets the newest.
void
recall_history (line_reader *reader, size_t newest)
{
  char *bytes = nullptr;
  size_t length = 0;
  const history_place working = { AT_FDCWD, nullptr, nullptr, &reader->rules };
  if (newest == 0
      || read_history_tail (&working, newest, &bytes, &length)
             != HISTORY_OPENED)
    return;
  HistoryW *recall = reader->recall;
  const char *cursor = bytes, *end = bytes + length;
  history_line line;
  HistEventW event;
  while (next_history_line (&cursor, end, &line))
    {
      std::string text (line.text, history_entry_length (&line));
      if (worth_recalling (text))
        history_w (recall, &event, H_ENTER, wide_of (text).c_str ());
    }
  std::free (bytes);
}

line_reader *
open_editor (line_reader *reader, size_t recall)
{
  // Typed characters beyond ASCII are the terminal's encoding's.
  std::setlocale (LC_CTYPE, "");
  reader->editor = el_init ("quorl", stdin, stderr, stderr);
  reader->recall = history_winit ();
  if (reader->editor == nullptr || reader->recall == nullptr)
    return reader;
  HistEventW event;
  history_w (reader->recall, &event, H_SETSIZE,
             static_cast<int> (std::clamp<size_t> (recall, 1000, INT_MAX)));
  recall_history (reader, recall);
  el_set (reader->editor, EL_CLIENTDATA, reader);
  el_set (reader->editor, EL_EDITOR, "emacs");
  el_set (reader->editor, EL_PROMPT, prompt);
  el_wset (reader->editor, EL_HIST, history_w, reader->recall);
  el_set (reader->editor, EL_GETCFN, read_character);
  el_set (reader->editor, EL_SETTY, "-d", "-isig", nullptr);
  // Through the wide interface: the narrow one copies the names, and el_end
  // never frees the copies.
  el_wset (reader->editor, EL_ADDFN, L"quorl-interrupt", L"discard the line",
           interrupt_line);
  el_wset (reader->editor, EL_ADDFN, L"quorl-complete",
           L"complete a command or file name", complete);
  el_wset (reader->editor, EL_ADDFN, L"quorl-pick",
           L"pick a line of the history", pick_from_history);
  bind_keys (reader->editor);
  return reader;
}

read_result
read_edited (line_reader *reader, std::string &line)
{
  reader->interrupted = false;
  reader->listing_due.clear ();
  int count = 0;
  // libedit draws the prompt before it sets the terminal's mode: keys typed
  // as soon as the prompt shows, Ctrl-D among them, must meet that mode.
  el_set (reader->editor, EL_PREP_TERM, 1);
  const wchar_t *text = el_wgets (reader->editor, &count);
  el_set (reader->editor, EL_PREP_TERM, 0);
  if (reader->interrupted)
    {
      std::fputs ("^C\n", stderr);
      return read_result::interrupted;
    }
  if (text == nullptr || count <= 0)
    {
      std::fputc ('\n', stderr);
      return read_result::end;
    }
  std::wstring_view edited (text, static_cast<size_t> (count));
  line = bytes_of (edited);
  if (line.empty () || line.back () != '\n')
    line += '\n';
  if (worth_recalling (line))
    {
      HistEventW event;
      reader->typed.push_back (line.substr (0, line.size () - 1));
      if (edited.back () == L'\n')
        edited.remove_suffix (1);
      history_w (reader->recall, &event, H_ENTER,
                 std::wstring (edited).c_str ());
    }
  return read_result::line;
}

} // namespace

line_reader *
open_line_reader (bool interactive, size_t recall,
                  const std::vector<std::string> &builtins)
{
  auto *reader = new line_reader;
  reader->builtins = builtins;
  return interactive ? open_editor (reader, recall) : reader;
}

read_result
read_line (line_reader *reader, std::string &line)
{
  if (reader->editor != nullptr && reader->recall != nullptr)
    return read_edited (reader, line);
  ssize_t n = getline (&reader->buffer, &reader->capacity, stdin);
  if (n < 0)
    return read_result::end;
  line.assign (reader->buffer, static_cast<size_t> (n));
  return read_result::line;
}

void
close_line_reader (line_reader *reader)
{
  if (reader->editor != nullptr)
    el_end (reader->editor);
  if (reader->recall != nullptr)
    history_wend (reader->recall);
  std::free (reader->buffer);
  delete reader;
}
