// The picker's key loop: one thread that reads keys, signals and what the
// reading threads hand over, matches, and draws; nothing in it waits for a
// file. The picker draws below the edited line, in rows it makes room for
// by moving down (scrolling only as far as the screen lacks rows), and
// clears them again when it ends: the rows above, the scrollback and the
// cursor stay as they were. Not the alternate screen: the person sees the
// output above while choosing, and terminals without one show the same.
#include "picker.h"

#include "context.h"
#include "draw.h"
#include "journals.h"
#include "pool.h"
#include "sources.h"
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>

namespace
{

using clock_type = std::chrono::steady_clock;

// How long an escape waits for the rest of a key's sequence, and how long
// Enter waits for the sources still reading before it takes what is there.
const auto escape_wait = std::chrono::milliseconds (50);
const auto choice_wait = std::chrono::milliseconds (1000);

// The sources: the lines this process saw typed, the working folder's
// history, the entries of it that this session typed, the end of the walk
// under HOME, the end of the sync folders' reading, each history the walk
// finds, and each history that the sync folders hold.
const int typed_source = 0, folder_source = 1, session_source = 2,
          walk_source = 3, journals_source = 4, first_found = 5,
          first_journal = 1 << 24;
const int scope_count = 4;

const int handled_signals[]
    = { SIGWINCH, SIGCONT, SIGTSTP, SIGINT, SIGTERM, SIGHUP };
int signal_fd = -1;

void
note_signal (int sig)
{
  int saved = errno;
  char byte = static_cast<char> (sig);
  [[maybe_unused]] ssize_t n = write (signal_fd, &byte, 1);
  errno = saved;
}

int64_t
now_ms ()
{
  timespec t;
  clock_gettime (CLOCK_REALTIME, &t);
  return static_cast<int64_t> (t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct view
{
  pool entries;
  filter matcher;
  bool built = false;
};

struct picker
{
  const picker_request &request;
  terminal_caps caps;
  std::shared_ptr<mailbox> box = std::make_shared<mailbox> ();
  std::vector<arrival> arrived; // every segment so far, in order
  std::set<int> ended;          // the sources that have handed over all
  bool folder_started = false, walk_started = false, journals_started = false;
  std::vector<arrival> held; // found histories, until the folder's is in
  // The sync folders' histories, until this machine's are in.
  std::vector<arrival> held_journals;
  std::string note; // what the everywhere scope says above its entries
  std::shared_ptr<const segment> typed; // until the session's are in
  view views[scope_count];
  picker_scope scope;
  std::string query;
  bool query_changed = true;
  size_t selected = 0, top = 0;
  int lines = 24, columns = 80, height = 1;
  int offset = 1;      // rows from the cursor found to the query line
  frame shown;         // what the terminal shows of the picker
  std::string pending; // bytes of a key not yet complete
  clock_type::time_point pending_since;
  key deferred = key::none; // Enter or Tab, waiting for the sources
  clock_type::time_point deferred_until;
  clock_type::time_point opened = clock_type::now ();
  termios found{}, raw{};
  int signals[2] = { -1, -1 };
  struct sigaction before[std::size (handled_signals)];
  bool installed[std::size (handled_signals)] = {};
  bool on_screen = false; // the picker's rows are drawn
  bool done = false;
  picker_result result;

  explicit picker (const picker_request &r) : request (r), scope (r.scope) {}
};

view &
current (picker &p)
{
  return p.views[static_cast<int> (p.scope)];
}

bool
takes (picker_scope scope, int source)
{
  switch (scope)
    {
    case picker_scope::session:
      return source == session_source || source == typed_source;
    case picker_scope::folder:
      return source == folder_source;
    case picker_scope::machine:
      return source == folder_source
             || (source >= first_found && source < first_journal);
    case picker_scope::everywhere:
      return source == folder_source || source >= first_found;
    }
  return false;
}

bool
loading (const picker &p)
{
  switch (p.scope)
    {
    case picker_scope::session:
      return !p.ended.count (session_source);
    case picker_scope::folder:
      return !p.ended.count (folder_source);
    case picker_scope::machine:
      return !p.ended.count (folder_source) || !p.ended.count (walk_source);
    case picker_scope::everywhere:
      return !p.ended.count (folder_source) || !p.ended.count (walk_source)
             || !p.ended.count (journals_source);
    }
  return false;
}

// The session's id that the plug-in put in the environment, or 0.
uint64_t
own_session ()
{
  const char *text = std::getenv (HISTORY_SESSION_VARIABLE);
  char *end = nullptr;
  uint64_t id = text != nullptr ? std::strtoull (text, &end, 16) : 0;
  return end != nullptr && end != text && *end == '\0' ? id : 0;
}

void
start_sources (picker &p)
{
  if (p.folder_started)
    return;
  p.folder_started = true;
  // The thread reads the folder that was the working one when the picker
  // opened, whatever the shell does next.
  int at = open (".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  uint64_t session = own_session ();
  start_source (p.box, [at, session] (mailbox &box) {
    read_folder_history (box, folder_source, at, session, session_source);
  });
}

void
start_walk (picker &p)
{
  const char *home = std::getenv ("HOME");
  struct stat here;
  if (p.walk_started
      || (p.scope != picker_scope::machine
          && p.scope != picker_scope::everywhere))
    return;
  p.walk_started = true;
  if (home == nullptr || *home == '\0' || stat (".", &here) != 0)
    {
      p.ended.insert (walk_source);
      return;
    }
  std::string root = home;
  start_source (p.box, [root, here] (mailbox &box) {
    read_histories_under (box, root, here, first_found, walk_source);
  });
}

void
start_journals (picker &p)
{
  if (p.journals_started || p.scope != picker_scope::everywhere)
    return;
  p.journals_started = true;
  start_source (p.box, [] (mailbox &box) {
    read_sync_folders (box, first_journal, journals_source);
  });
}

void
build (picker &p, view &v, picker_scope scope)
{
  if (v.built)
    return;
  v.built = true;
  for (const arrival &a : p.arrived)
    if (takes (scope, a.source))
      add_segment (v.entries, a.entries);
}

void
add_arrival (picker &p, arrival a)
{
  for (int s = 0; s < scope_count; s++)
    if (p.views[s].built && takes (static_cast<picker_scope> (s), a.source))
      add_segment (p.views[s].entries, a.entries);
  p.arrived.push_back (std::move (a));
}

// SOURCE's segments so far dropped, and the views made anew from the rest.
void
restart (picker &p, int source)
{
  std::erase_if (p.arrived,
                 [source] (const arrival &a) { return a.source == source; });
  for (view &v : p.views)
    v = view{};
  p.query_changed = true;
}

// What the sources handed over, into the views that show it. The other
// histories wait for the working folder's, so that its entries come first,
// and the sync folders' for all of this machine's.
void
take_in (picker &p)
{
  for (arrival &a : take_arrivals (*p.box, p.note))
    {
      bool machine_in
          = p.ended.count (folder_source) && p.ended.count (walk_source);
      if (a.restart)
        restart (p, a.source);
      else if (a.entries == nullptr)
        p.ended.insert (a.source);
      else if (a.source >= first_journal && !machine_in)
        p.held_journals.push_back (std::move (a));
      else if (a.source >= first_found && !p.ended.count (folder_source))
        p.held.push_back (std::move (a));
      else
        add_arrival (p, std::move (a));
      // The lines this process saw typed come after those of the file that
      // the session typed, which have their times.
      if (p.ended.count (session_source) && p.typed != nullptr)
        add_arrival (p, { typed_source, std::move (p.typed) });
      if (p.ended.count (folder_source) && !p.held.empty ())
        {
          for (arrival &h : p.held)
            add_arrival (p, std::move (h));
          p.held.clear ();
        }
      if (p.ended.count (folder_source) && p.ended.count (walk_source)
          && !p.held_journals.empty ())
        {
          for (arrival &h : p.held_journals)
            add_arrival (p, std::move (h));
          p.held_journals.clear ();
        }
    }
}

bool
write_all (int fd, const std::string &bytes)
{
  for (size_t done = 0; done < bytes.size ();)
    {
      ssize_t n = write (fd, bytes.data () + done, bytes.size () - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t> (n);
    }
  return true;
}

void
measure (picker &p)
{
  winsize size{};
  bool known = ioctl (p.request.out, TIOCGWINSZ, &size) == 0 && size.ws_row > 0
               && size.ws_col > 0;
  p.lines = known ? size.ws_row : p.caps.fallback_lines;
  p.columns = known ? size.ws_col : p.caps.fallback_columns;
  // About a third of the screen, the whole of it when that would show too
  // few entries; never more than the rows below the edited line.
  int room = std::max (1, p.lines - p.offset);
  p.height = p.lines < 18 ? room : std::min (room, std::max (6, p.lines / 3));
}

// Makes room for the picker's rows below the cursor, scrolling the screen
// only as far as it lacks them, and goes down TO_QUERY rows to the query
// line.
void
make_room (picker &p, std::string &out, int to_query)
{
  int below = to_query + p.height - 1;
  const std::string &down
      = p.caps.line_feed.empty () ? "\n" : p.caps.line_feed;
  for (int i = 0; i < below; i++)
    out += down;
  move (out, p.caps.up, p.caps.parm_up, below);
  move (out, p.caps.down, p.caps.parm_down, to_query);
  out += p.caps.line_start;
  p.shown = frame{};
  p.on_screen = true;
}

// From the query line, clears the picker's rows (those the screen still
// has) and comes back.
void
clear_from_query_line (picker &p, std::string &out)
{
  out += p.caps.line_start;
  if (!p.caps.clear_to_eos.empty ())
    {
      out += p.caps.clear_to_eos;
      return;
    }
  int rows = std::min (p.height, p.lines);
  for (int r = 0; r < rows; r++)
    {
      if (r > 0)
        move (out, p.caps.down, p.caps.parm_down, 1);
      out += p.caps.clear_to_eol;
    }
  move (out, p.caps.up, p.caps.parm_up, rows - 1);
}

// Clears the picker's rows and puts the cursor back where it was found.
void
clear_rows (picker &p, std::string &out)
{
  clear_from_query_line (p, out);
  move (out, p.caps.up, p.caps.parm_up, p.offset);
  move (out, p.caps.right, p.caps.parm_right, p.request.column);
  p.shown = frame{};
  p.on_screen = false;
}

std::string
query_line (picker &p, const std::vector<uint32_t> &ids, int &cursor)
{
  view &v = current (p);
  std::string label = std::string (scope_name (p.scope)) + "> ";
  std::string count = std::to_string (ids.size ()) + "/"
                      + std::to_string (v.entries.distinct)
                      + (loading (p) ? "+" : "");
  int width = p.columns - 1;
  std::string row = label.substr (0, static_cast<size_t> (width));
  int used = static_cast<int> (row.size ());
  int room = std::max (0, width - used - static_cast<int> (count.size ()) - 1);
  used += append_shown (row, p.query, {}, room, p.caps, "");
  cursor = used;
  if (width - used > static_cast<int> (count.size ()))
    row += std::string (static_cast<size_t> (width - used) - count.size (),
                        ' ')
           + count;
  return row;
}

std::string
entry_row (picker &p, uint32_t id, bool chosen, bool ages, int64_t now,
           const query &q)
{
  entry_ref e = find_entry (current (p).entries, id);
  std::string_view text = e.in->entry (e.index);
  std::string base = chosen ? p.caps.reverse : "";
  std::string row = base + (chosen ? "> " : "  ");
  int width = p.columns - 1 - 2;
  if (ages)
    {
      int64_t when = e.in->times.empty () ? -1 : e.in->times[e.index];
      std::string shown = when >= 0 ? age (now, when) : "";
      shown = std::string (shown.size () < 4 ? 4 - shown.size () : 0, ' ')
              + shown + " ";
      row += shown;
      width -= static_cast<int> (shown.size ());
    }
  std::vector<bool> marked;
  mark_matches (q, text, marked);
  int used
      = append_shown (row, text, marked, std::max (0, width), p.caps, base);
  // Everywhere, another machine's entry names its host at the row's end,
  // where the text leaves room for it: the text is never cut for it.
  std::string_view host = e.in->host (e.index);
  int room = width - used - 2 - shown_width (host);
  if (p.scope == picker_scope::everywhere && !host.empty () && room >= 0)
    {
      row += std::string (static_cast<size_t> (room) + 2, ' ');
      append_shown (row, host, {}, shown_width (host), p.caps, base);
    }
  return row;
}

// The everywhere scope's note, where it has one, in the row below the
// query line.
bool
shows_note (const picker &p)
{
  return p.scope == picker_scope::everywhere && !p.note.empty ()
         && p.height > 2;
}

// The matches of the query as typed so far, in the current scope.
const std::vector<uint32_t> &
matches_now (picker &p)
{
  view &v = current (p);
  build (p, v, p.scope);
  if (p.query_changed)
    {
      set_query (v.matcher, v.entries, p.query);
      p.query_changed = false;
    }
  return current_matches (v.matcher, v.entries);
}

// Keys typed ahead wait until the scope shows what it has, so that Down
// typed at once after Ctrl-R moves over entries that are there.
bool
ready_for_keys (picker &p)
{
  if (!loading (p) || clock_type::now () >= p.opened + choice_wait)
    return true;
  view &v = current (p);
  build (p, v, p.scope);
  return v.entries.total > 0;
}

void
draw (picker &p)
{
  view &v = current (p);
  const std::vector<uint32_t> &ids = matches_now (p);
  size_t list_rows = static_cast<size_t> (p.height - (shows_note (p) ? 2 : 1));
  if (p.selected >= ids.size ())
    p.selected = ids.empty () ? 0 : ids.size () - 1;
  if (p.selected < p.top)
    p.top = p.selected;
  if (list_rows > 0 && p.selected >= p.top + list_rows)
    p.top = p.selected + 1 - list_rows;
  frame next;
  next.rows.push_back (query_line (p, ids, next.cursor_column));
  if (shows_note (p))
    {
      std::string note = "  ";
      append_shown (note, p.note, {}, std::max (0, p.columns - 3), p.caps, "");
      next.rows.push_back (note);
    }
  bool ages = false;
  for (const auto &s : v.entries.segments)
    ages = ages || !s->times.empty ();
  int64_t now = now_ms ();
  const query &q = v.matcher.levels.back ().q;
  for (size_t r = 0; r < list_rows; r++)
    {
      size_t i = p.top + r;
      next.rows.push_back (i < ids.size () ? entry_row (
                               p, ids[i], i == p.selected, ages, now, q)
                                           : "");
    }
  if (next.rows == p.shown.rows && next.cursor_column == p.shown.cursor_column)
    return;
  std::string out;
  repaint (out, p.shown, next, p.caps);
  p.shown = std::move (next);
  if (!write_all (p.request.out, out))
    p.done = true;
}

void
finish (picker &p, key k)
{
  p.done = true;
  if (k == key::cancel)
    return;
  view &v = current (p);
  const std::vector<uint32_t> &ids = matches_now (p);
  if (p.selected >= ids.size ())
    return;
  entry_ref e = find_entry (v.entries, ids[p.selected]);
  p.result.text = std::string (e.in->entry (e.index));
  p.result.choice = k == key::enter ? picker_choice::run : picker_choice::edit;
}

void
restore_signals (picker &p)
{
  for (size_t i = 0; i < std::size (handled_signals); i++)
    if (p.installed[i])
      sigaction (handled_signals[i], &p.before[i], nullptr);
}

void
install_signals (picker &p)
{
  struct sigaction act
  {
  };
  act.sa_handler = note_signal;
  sigemptyset (&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size (handled_signals); i++)
    {
      sigaction (handled_signals[i], nullptr, &p.before[i]);
      // What the caller ignores stays ignored: the shell's own SIGINT.
      if (p.before[i].sa_handler == SIG_IGN)
        continue;
      p.installed[i] = sigaction (handled_signals[i], &act, nullptr) == 0;
    }
}

bool
is_installed (const picker &p, int sig)
{
  for (size_t i = 0; i < std::size (handled_signals); i++)
    if (handled_signals[i] == sig)
      return p.installed[i];
  return false;
}

// The terminal as it was found: modes, rows, cursor.
void
put_back (picker &p)
{
  std::string out;
  if (p.on_screen)
    clear_rows (p, out);
  write_all (p.request.out, out);
  tcsetattr (p.request.in, TCSADRAIN, &p.found);
}

void
come_back (picker &p)
{
  tcsetattr (p.request.in, TCSADRAIN, &p.raw);
  measure (p);
  std::string out;
  make_room (p, out, p.offset);
  write_all (p.request.out, out);
}

// Ctrl-Z: stopped as a job is, with the terminal put back; redrawn at the
// cursor that fg leaves, on a line of its own.
void
suspend (picker &p)
{
  if (!is_installed (p, SIGTSTP) || getpgrp () != getpid ()
      || tcgetpgrp (p.request.in) != getpgrp ())
    return;
  put_back (p);
  struct sigaction ours, plain{};
  plain.sa_handler = SIG_DFL;
  sigaction (SIGTSTP, &plain, &ours);
  kill (0, SIGTSTP);
  sigaction (SIGTSTP, &ours, nullptr);
  p.offset = 0;
  come_back (p);
}

void
on_signal (picker &p, int sig)
{
  if (sig == SIGWINCH)
    {
      // The cursor stays on the query line as the terminal changes its size;
      // the rows are drawn anew below it, as many as the new size asks.
      p.result.resized = true;
      std::string out;
      clear_from_query_line (p, out);
      measure (p);
      make_room (p, out, 0);
      write_all (p.request.out, out);
    }
  else if (sig == SIGCONT)
    {
      tcsetattr (p.request.in, TCSADRAIN, &p.raw);
      p.shown = frame{};
    }
  else if (sig == SIGTSTP)
    suspend (p);
  else
    {
      put_back (p);
      restore_signals (p);
      raise (sig);
      p.done = true;
    }
}

void
on_key (picker &p, key k, char byte)
{
  bool moves = k == key::up || k == key::down || k == key::page_up
               || k == key::page_down;
  size_t count = moves ? matches_now (p).size () : 0;
  size_t page = static_cast<size_t> (
      std::max (1, p.height - (shows_note (p) ? 2 : 1)));
  switch (k)
    {
    case key::text:
      p.query += byte;
      p.query_changed = true;
      p.selected = p.top = 0;
      break;
    case key::backspace:
      while (!p.query.empty () && (p.query.back () & 0xc0) == 0x80)
        p.query.pop_back ();
      if (!p.query.empty ())
        p.query.pop_back ();
      p.query_changed = true;
      p.selected = p.top = 0;
      break;
    case key::erase_query:
      p.query.clear ();
      p.query_changed = true;
      p.selected = p.top = 0;
      break;
    case key::erase_word:
      while (!p.query.empty () && p.query.back () == ' ')
        p.query.pop_back ();
      while (!p.query.empty () && p.query.back () != ' ')
        p.query.pop_back ();
      p.query_changed = true;
      p.selected = p.top = 0;
      break;
    case key::up:
      p.selected -= p.selected > 0;
      break;
    case key::down:
      p.selected += p.selected + 1 < count;
      break;
    case key::page_up:
      p.selected -= std::min (p.selected, page);
      break;
    case key::page_down:
      p.selected = count == 0 ? 0 : std::min (count - 1, p.selected + page);
      break;
    case key::scope:
      p.scope = static_cast<picker_scope> ((static_cast<int> (p.scope) + 1)
                                           % scope_count);
      start_sources (p);
      start_walk (p);
      start_journals (p);
      p.query_changed = true;
      p.selected = p.top = 0;
      break;
    case key::enter:
    case key::tab:
      if (loading (p))
        {
          p.deferred = k;
          p.deferred_until = clock_type::now () + choice_wait;
        }
      else
        finish (p, k);
      break;
    case key::cancel:
      finish (p, k);
      break;
    case key::suspend:
      suspend (p);
      break;
    default:
      break;
    }
}

void
decode_pending (picker &p, bool alone)
{
  while (!p.pending.empty () && !p.done && p.deferred == key::none)
    {
      size_t used;
      key k = decode_key (p.caps, p.pending, alone, used);
      if (k == key::incomplete)
        return;
      char byte = p.pending[0];
      p.pending.erase (0, used);
      on_key (p, k, byte);
    }
}

// Reads what the terminal has, a byte at a time, so that nothing typed
// after the key that ends the picker is taken from the shell.
void
read_keys (picker &p)
{
  pollfd in{ p.request.in, POLLIN, 0 };
  while (!p.done && p.deferred == key::none && ready_for_keys (p)
         && poll (&in, 1, 0) > 0)
    {
      char byte;
      ssize_t n = read (p.request.in, &byte, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        {
          p.done = true;
          return;
        }
      if (p.pending.empty ())
        p.pending_since = clock_type::now ();
      p.pending += byte;
      decode_pending (p, false);
    }
}

int
wait_ms (const picker &p)
{
  auto now = clock_type::now ();
  auto until = clock_type::time_point::max ();
  if (!p.pending.empty ())
    until = p.pending_since + escape_wait;
  if (p.deferred != key::none)
    until = std::min (until, p.deferred_until);
  if (loading (p))
    until = std::min (until, p.opened + choice_wait);
  if (until == clock_type::time_point::max ())
    return -1;
  auto left
      = std::chrono::duration_cast<std::chrono::milliseconds> (until - now);
  return static_cast<int> (std::max<long> (0, left.count () + 1));
}

void
loop (picker &p)
{
  while (!p.done)
    {
      draw (p);
      if (p.done)
        break;
      pollfd fds[3] = { { p.signals[0], POLLIN, 0 },
                        { p.box->wake[0], POLLIN, 0 },
                        { p.request.in, POLLIN, 0 } };
      bool keys = p.deferred == key::none && ready_for_keys (p);
      int ready = poll (fds, keys ? 3 : 2, wait_ms (p));
      if (ready < 0 && errno != EINTR)
        break;
      char sig;
      while (read (p.signals[0], &sig, 1) == 1 && !p.done)
        on_signal (p, sig);
      take_in (p);
      if (!p.done)
        read_keys (p);
      if (!p.pending.empty ()
          && clock_type::now () >= p.pending_since + escape_wait)
        decode_pending (p, true);
      if (p.deferred != key::none
          && (!loading (p) || clock_type::now () >= p.deferred_until))
        finish (p, p.deferred);
    }
}

} // namespace

const char *
scope_name (picker_scope scope)
{
  switch (scope)
    {
    case picker_scope::session:
      return "session";
    case picker_scope::folder:
      return "folder";
    case picker_scope::machine:
      return "machine";
    case picker_scope::everywhere:
      return "everywhere";
    }
  return "";
}

bool
parse_scope (std::string_view name, picker_scope &scope)
{
  for (picker_scope s : { picker_scope::session, picker_scope::folder,
                          picker_scope::machine, picker_scope::everywhere })
    if (name == scope_name (s))
      {
        scope = s;
        return true;
      }
  return false;
}

picker_result
run_picker (const picker_request &request)
{
  picker p (request);
  std::string why;
  if (!load_caps (request.out, p.caps, why)
      || tcgetattr (request.in, &p.found) != 0
      || pipe2 (p.signals, O_CLOEXEC | O_NONBLOCK) != 0)
    {
      p.result.choice = picker_choice::failed;
      p.result.error = why.empty () ? "not a terminal" : why;
      return p.result;
    }
  p.raw = p.found;
  p.raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  p.raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  p.raw.c_oflag &= ~OPOST;
  p.raw.c_cc[VMIN] = 1;
  p.raw.c_cc[VTIME] = 0;
  p.offset = request.rows_below + 1;
  p.query = request.query;
  p.typed = lines_segment (request.session_lines, typed_source);
  start_sources (p);
  start_walk (p);
  start_journals (p);
  signal_fd = p.signals[1];
  install_signals (p);
  come_back (p);
  loop (p);
  p.result.unread = p.pending;
  put_back (p);
  restore_signals (p);
  stop_sources (*p.box);
  close (p.signals[0]);
  close (p.signals[1]);
  return p.result;
}
