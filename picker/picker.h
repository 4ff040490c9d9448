// The Ctrl-R picker: on the terminal, below the line being edited, a query
// line and the newest entries that match it, chosen with the keys. The
// shell (quorl's Ctrl-R) and the tool (quorl-history pick) both run it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The entries the picker shows: those typed in this session, the history
// of the working folder, every history under HOME that the rules allow,
// and with those the entries that the sync folders hold of other machines.
enum class picker_scope
{
  session,
  folder,
  machine,
  everywhere
};

const char *scope_name (picker_scope scope);
// SCOPE for NAME ("session", "folder", "machine", "everywhere"); false for
// any other.
bool parse_scope (std::string_view name, picker_scope &scope);

struct picker_request
{
  int in = 0, out = 2; // the terminal, for reading keys and for drawing
  std::string query;   // the first query
  picker_scope scope = picker_scope::folder;
  int rows_below = 0; // rows of the edited line below the cursor's row; -1:
                      // draw from the cursor's own row, which is cleared
  int column = 0;     // the cursor's column, where it is put back
  std::vector<std::string> session_lines; // oldest first
};

enum class picker_choice
{
  run,    // Enter: the entry, to run as typed
  edit,   // Tab: the entry, to edit first
  cancel, // Esc, Ctrl-G, Ctrl-C, or nothing matched
  failed  // the terminal cannot show the picker: ERROR says why
};

struct picker_result
{
  picker_choice choice = picker_choice::cancel;
  std::string text;
  bool resized = false; // the terminal changed its size meanwhile
  std::string unread;   // typed after the key that ended the picker
  std::string error;
};

// Runs the picker until a choice is made, with the terminal in its own
// mode meanwhile; the terminal's modes, the lines below the cursor and the
// cursor itself are as they were found when it returns. SIGINT, SIGTERM
// and SIGHUP (unless ignored) put the terminal back before they act;
// Ctrl-Z stops the picker, the terminal put back, when it leads a process
// group of its own (a job), and fg brings it back redrawn.
picker_result run_picker (const picker_request &request);
