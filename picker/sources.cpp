// The reading threads and their hand-over. A history of a million lines is
// handed over in segments of a few ten thousand entries, the newest first,
// so that the picker shows its first screen long before the whole file is
// in.
#include "sources.h"

#include "context.h"
#include "entries.h"
#include "walk.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

mailbox::mailbox ()
{
  if (pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
    wake[0] = wake[1] = -1;
}

mailbox::~mailbox ()
{
  for (int fd : wake)
    if (fd >= 0)
      close (fd);
}

void
start_source (const std::shared_ptr<mailbox> &box,
              std::function<void (mailbox &)> work)
{
  {
    std::lock_guard<std::mutex> held (box->lock);
    box->running++;
  }
  std::thread ([box, work = std::move (work)] {
    work (*box);
    std::lock_guard<std::mutex> held (box->lock);
    box->running--;
    box->quiet.notify_all ();
  }).detach ();
}

bool
hand_over (mailbox &box, arrival a)
{
  std::lock_guard<std::mutex> held (box.lock);
  if (box.stop)
    return false;
  box.arrivals.push_back (std::move (a));
  char byte = 0;
  // A full pipe already wakes the key loop.
  [[maybe_unused]] ssize_t n = write (box.wake[1], &byte, 1);
  return true;
}

bool
stopped (mailbox &box)
{
  std::lock_guard<std::mutex> held (box.lock);
  return box.stop;
}

void
leave_note (mailbox &box, std::string note)
{
  std::lock_guard<std::mutex> held (box.lock);
  box.note = std::move (note);
  char byte = 0;
  [[maybe_unused]] ssize_t n = write (box.wake[1], &byte, 1);
}

std::vector<arrival>
take_arrivals (mailbox &box, std::string &note)
{
  char drain[256];
  while (read (box.wake[0], drain, sizeof drain) > 0)
    {
    }
  std::lock_guard<std::mutex> held (box.lock);
  note = box.note;
  return std::move (box.arrivals);
}

void
stop_sources (mailbox &box)
{
  std::unique_lock<std::mutex> held (box.lock);
  box.stop = true;
  box.quiet.wait_for (held, std::chrono::milliseconds (200),
                      [&] { return box.running == 0; });
}

namespace
{

// A segment is handed over once it holds this many entries or this many
// lines were read for it; the first ones small, so that the first screen
// comes soon, the later ones larger, so that a million lines make few.
const size_t first_entries = 256, most_entries = 32768;
const size_t first_lines = 4096, most_lines = 262144;

bool
worth_showing (std::string_view text)
{
  return text.find_first_not_of (" \t") != std::string_view::npos;
}

// For each origin of CONTEXTS, the host it names when that is not this
// machine's, or "".
std::vector<std::string_view>
other_hosts (const history_contexts *contexts)
{
  std::vector<std::string_view> hosts;
  if (contexts == nullptr || contexts->origin_count == 0)
    return hosts;
  char name[HOST_NAME_MAX + 1] = "";
  gethostname (name, sizeof name);
  name[HOST_NAME_MAX] = '\0';
  for (size_t i = 0; i < contexts->origin_count; i++)
    {
      const history_origin &o = contexts->origins[i];
      std::string_view host (o.host != nullptr ? o.host : "",
                             o.host != nullptr ? o.host_length : 0);
      hosts.push_back (host == name ? "" : host);
    }
  return hosts;
}

// The lines of BYTES from the last back, each text once by SEEN, handed
// over as SOURCE in segments that grow from FIRST entries, each with its
// time when CONTEXTS, the sidecar's for the whole of BYTES, has one, and
// with ONLY_SESSION only the entries that session typed; false once the
// picker has gone.
bool
hand_over_newest_first (mailbox &box, int source, const char *bytes,
                        size_t length, seen_texts &seen, size_t first,
                        const history_contexts *contexts = nullptr,
                        uint64_t only_session = 0)
{
  auto s = std::make_shared<segment> ();
  size_t entries = first, lines = first_lines, read = 0;
  // The entry each line is, as the sidecar numbers them, from the last.
  size_t number = contexts != nullptr ? contexts->entries : 0;
  std::vector<std::string_view> hosts = other_hosts (contexts);
  // The newline at the very end ends the last line; a last line without
  // one is an entry too.
  size_t end = length;
  if (end > 0 && bytes[end - 1] == '\n')
    end--;
  for (bool more = length > 0; more;)
    {
      const char *newline
          = static_cast<const char *> (memrchr (bytes, '\n', end));
      size_t start = newline != nullptr ? newline - bytes + 1 : 0;
      const char *nul = static_cast<const char *> (
          memchr (bytes + start, '\0', end - start));
      std::string_view line (bytes + start,
                             (nul != nullptr ? nul - bytes : end) - start);
      int64_t time = -1;
      uint64_t session = 0;
      std::string_view host;
      if (number > 0 && --number < contexts->entries
          && contexts->of[number].time_ms != HISTORY_NO_TIME)
        {
          time = contexts->of[number].time_ms;
          uint32_t origin = contexts->of[number].origin;
          if (origin < contexts->origin_count)
            {
              session = contexts->origins[origin].session;
              host = hosts[origin];
            }
        }
      if (worth_showing (line)
          && (only_session == 0 || session == only_session))
        {
          uint64_t hash = text_hash (line);
          if (seen.insert (hash, line))
            add_entry (*s, line, hash, time,
                       host.empty () ? 0 : host_number (*s, host));
        }
      more = newline != nullptr;
      end = start - 1;
      read++;
      if (s->size () < entries && read < lines && more)
        continue;
      if (s->size () > 0)
        {
          s->source = source;
          finish_segment (*s);
          if (!hand_over (box, { source, std::move (s) }))
            return false;
          s = std::make_shared<segment> ();
        }
      entries = std::min (most_entries, 4 * entries);
      lines = std::min (most_lines, 4 * lines);
      read = 0;
    }
  return true;
}

// The history at WHERE whole, into *BYTES, with its sidecar's contexts in
// *CONTEXTS when it has any; they are the caller's to free.
bool
read_with_contexts (const history_place &where, char **bytes, size_t *length,
                    history_contexts *contexts)
{
  char *meta = nullptr;
  size_t meta_length = 0;
  history_verdict meta_verdict;
  int meta_error;
  *contexts = {};
  if (read_history_and_context (&where, false, bytes, length, &meta,
                                &meta_length, &meta_verdict, &meta_error)
      != HISTORY_OPENED)
    return false;
  if (meta_length > 0
      && !align_history_context (meta, meta_length, *bytes, *length, contexts))
    *contexts = {};
  std::free (meta);
  return true;
}

} // namespace

void
read_folder_history (mailbox &box, int source, int at, uint64_t session,
                     int session_source)
{
  // The newest lines first, read from the end of the file whatever its
  // size, so that the first screen does not wait for a million lines; then
  // the whole file with its sidecar: when that gives times, every entry
  // again with its own, or else the lines not yet read, when the file
  // still ends with those.
  char *tail = nullptr, *bytes = nullptr;
  size_t tail_length = 0, length = 0;
  seen_texts seen;
  bool going = true;
  history_cache cache{};
  const history_place where = { at, nullptr, nullptr, &cache };
  history_contexts contexts{};
  if (read_history_tail (&where, first_entries, &tail, &tail_length)
      == HISTORY_OPENED)
    going = hand_over_newest_first (box, source, tail, tail_length, seen,
                                    first_entries);
  if (going && read_with_contexts (where, &bytes, &length, &contexts))
    {
      if (contexts.with_context > 0)
        {
          seen_texts again, own;
          if (hand_over (box, { source, nullptr, true })
              && hand_over_newest_first (box, source, bytes, length, again,
                                         first_entries, &contexts)
              && session != 0)
            hand_over_newest_first (box, session_source, bytes, length, own,
                                    first_entries, &contexts, session);
        }
      else
        {
          size_t rest = length;
          if (tail_length <= length
              && std::memcmp (bytes + length - tail_length, tail, tail_length)
                     == 0)
            rest = length - tail_length;
          hand_over_newest_first (box, source, bytes, rest, seen,
                                  4 * first_entries);
        }
    }
  free_history_contexts (&contexts);
  if (at >= 0)
    close (at);
  std::free (bytes);
  std::free (tail);
  hand_over (box, { source, nullptr });
  hand_over (box, { session_source, nullptr });
}

void
read_histories_under (mailbox &box, const std::string &root,
                      const struct stat &skip, int first, int walk)
{
  int fd = open (root.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int source = first;
  history_cache cache{};
  walk_calls calls;
  calls.visit = [&] (int at, const std::string &) {
    struct stat st;
    if (fstat (at, &st) == 0 && st.st_dev == skip.st_dev
        && st.st_ino == skip.st_ino)
      return true;
    const history_place where = { at, nullptr, nullptr, &cache };
    char *bytes = nullptr;
    size_t length = 0;
    history_contexts contexts;
    if (!read_with_contexts (where, &bytes, &length, &contexts))
      return !(errno == EMFILE || errno == ENFILE);
    seen_texts seen;
    hand_over_newest_first (box, source++, bytes, length, seen, most_entries,
                            &contexts);
    free_history_contexts (&contexts);
    std::free (bytes);
    return true;
  };
  calls.stop = [&box] { return stopped (box); };
  if (fd >= 0)
    walk_histories (fd, root, calls);
  hand_over (box, { walk, nullptr });
}

segment_feed::segment_feed (mailbox &b, int source_number)
  : box (b), source (source_number), room (first_entries),
    s (std::make_shared<segment> ())
{
}

bool
segment_feed::add (std::string_view text, uint64_t hash, int64_t time_ms,
                   std::string_view host)
{
  add_entry (*s, text, hash, time_ms,
             host.empty () ? 0 : host_number (*s, host));
  if (s->size () < room)
    return true;
  room = std::min (most_entries, 4 * room);
  return flush ();
}

bool
segment_feed::flush ()
{
  if (s->size () == 0)
    return !stopped (box);
  s->source = source;
  finish_segment (*s);
  bool going = hand_over (box, { source, std::move (s) });
  s = std::make_shared<segment> ();
  return going;
}

std::shared_ptr<const segment>
lines_segment (const std::vector<std::string> &lines, int source)
{
  auto s = std::make_shared<segment> ();
  s->source = source;
  seen_texts seen;
  for (auto line = lines.rbegin (); line != lines.rend (); ++line)
    {
      std::string_view text (*line);
      text
          = text.substr (0, text.find_first_of (std::string_view ("\n\0", 2)));
      uint64_t hash = text_hash (text);
      if (worth_showing (text) && seen.insert (hash, text))
        add_entry (*s, text, hash);
    }
  finish_segment (*s);
  return s;
}
