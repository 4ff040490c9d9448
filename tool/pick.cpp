// quorl-history pick: the Ctrl-R picker of quorl for other shells. It draws
// on the terminal itself (/dev/tty), so that standard output, which a shell
// reads the choice from, is free for the chosen entry alone.
#include "commands.h"
#include "histories.h"

#include "picker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

int
run_pick (const arguments &args)
{
  picker_request request;
  const char *start = std::getenv ("QUORL_PICKER_SCOPE");
  if (start != nullptr)
    parse_scope (start, request.scope);
  for (const auto &[name, value] : args.options)
    if (name == "--scope" && !parse_scope (value, request.scope))
      return usage_error ("pick",
                          "--scope: not a scope: " + value
                              + " (session, folder, machine or everywhere)");
    else if (name == "--query")
      request.query = value;
  if (!args.operands.empty ())
    return usage_error ("pick", "no operand is taken: " + args.operands[0]);
  int tty = open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    {
      report ("pick", std::string ("/dev/tty: ") + std::strerror (errno));
      return STATUS_NONE;
    }
  // Widths of what is shown are the terminal's encoding's.
  std::setlocale (LC_CTYPE, "");
  request.in = request.out = tty;
  // Run as a command, or from bash's bind -x, the cursor stands at the start
  // of a line of its own; zsh redraws its prompt after a widget.
  request.rows_below = -1;
  picker_result result = run_picker (request);
  close (tty);
  if (result.choice == picker_choice::failed)
    {
      report ("pick", result.error);
      return STATUS_NONE;
    }
  if (result.choice == picker_choice::cancel)
    return STATUS_NONE;
  out (result.text);
  out ("\n");
  return flush_out () ? STATUS_DONE : STATUS_NONE;
}
