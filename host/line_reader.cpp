// Reading command lines: edited with libedit at a terminal, with recall of
// the lines typed since the start; otherwise read as they come, of any
// length and with any bytes.
#include "shell.h"

#include <histedit.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

struct line_reader
{
  EditLine *editor = nullptr; // null when the input is not a terminal
  History *recall = nullptr;
  bool interrupted = false;
  char *buffer = nullptr; // getline's, when not editing
  size_t capacity = 0;
};

namespace
{

const char *
prompt (EditLine *)
{
  return "quorl> ";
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

// Keys that terminals send in more than one way, bound to what people expect
// of them whatever the terminal description says.
void
bind_keys (EditLine *editor)
{
  const char *bindings[][2] = {
    { "\\e[A", "ed-prev-history" },
    { "\\e[B", "ed-next-history" },
    { "\\eOA", "ed-prev-history" },
    { "\\eOB", "ed-next-history" },
    { "\\e[C", "ed-next-char" },
    { "\\e[D", "ed-prev-char" },
    { "\\eOC", "ed-next-char" },
    { "\\eOD", "ed-prev-char" },
    { "\\e[H", "ed-move-to-beg" },
    { "\\e[F", "ed-move-to-end" },
    { "\\eOH", "ed-move-to-beg" },
    { "\\eOF", "ed-move-to-end" },
    { "\\e[1~", "ed-move-to-beg" },
    { "\\e[4~", "ed-move-to-end" },
    { "\\e[3~", "ed-delete-next-char" },
    { "^W", "ed-delete-prev-word" },
    { "^U", "em-kill-line" },
    { "^R", "em-inc-search-prev" },
    { "^I", "quorl-complete" },
    { "^C", "quorl-interrupt" },
  };
  for (auto &b : bindings)
    el_set (editor, EL_BIND, b[0], b[1], nullptr);
}

line_reader *
open_editor (line_reader *reader)
{
  // Typed characters beyond ASCII are the terminal's encoding's.
  std::setlocale (LC_CTYPE, "");
  reader->editor = el_init ("quorl", stdin, stderr, stderr);
  reader->recall = history_init ();
  if (reader->editor == nullptr || reader->recall == nullptr)
    return reader;
  HistEvent event;
  history (reader->recall, &event, H_SETSIZE, 1000);
  el_set (reader->editor, EL_CLIENTDATA, reader);
  el_set (reader->editor, EL_EDITOR, "emacs");
  el_set (reader->editor, EL_PROMPT, prompt);
  el_set (reader->editor, EL_HIST, history, reader->recall);
  el_set (reader->editor, EL_SETTY, "-d", "-isig", nullptr);
  // Through the wide interface: the narrow one copies the names, and el_end
  // never frees the copies.
  el_wset (reader->editor, EL_ADDFN, L"quorl-interrupt", L"discard the line",
           interrupt_line);
  el_wset (reader->editor, EL_ADDFN, L"quorl-complete",
           L"complete a file name", _el_fn_complete);
  bind_keys (reader->editor);
  return reader;
}

read_result
read_edited (line_reader *reader, std::string &line)
{
  reader->interrupted = false;
  int count = 0;
  // libedit draws the prompt before it sets the terminal's mode: keys typed
  // as soon as the prompt shows, Ctrl-D among them, must meet that mode.
  el_set (reader->editor, EL_PREP_TERM, 1);
  const char *text = el_gets (reader->editor, &count);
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
  line.assign (text, static_cast<size_t> (count));
  if (line.back () != '\n')
    line += '\n';
  if (line.find_first_not_of (" \t\n") != std::string::npos)
    {
      HistEvent event;
      history (reader->recall, &event, H_ENTER,
               line.substr (0, line.size () - 1).c_str ());
    }
  return read_result::line;
}

} // namespace

line_reader *
open_line_reader (bool interactive)
{
  auto *reader = new line_reader;
  return interactive ? open_editor (reader) : reader;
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
    history_end (reader->recall);
  std::free (reader->buffer);
  delete reader;
}
