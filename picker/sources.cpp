// The reading threads and their hand-over. A history of a million lines is
// handed over in segments of a few ten thousand entries, the newest first,
// so that the picker shows its first screen long before the whole file is
// in.
#include "sources.h"

#include "entries.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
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

std::vector<arrival>
take_arrivals (mailbox &box)
{
  char drain[256];
  while (read (box.wake[0], drain, sizeof drain) > 0)
    {
    }
  std::lock_guard<std::mutex> held (box.lock);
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

// The lines of BYTES from the last back, each text once by SEEN, handed
// over as SOURCE in segments that grow from FIRST entries; false once the
// picker has gone.
bool
hand_over_newest_first (mailbox &box, int source, const char *bytes,
                        size_t length, seen_texts &seen, size_t first)
{
  auto s = std::make_shared<segment> ();
  size_t entries = first, lines = first_lines, read = 0;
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
      if (worth_showing (line))
        {
          uint64_t hash = text_hash (line);
          if (seen.insert (hash, line))
            add_entry (*s, line, hash);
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

} // namespace

void
read_folder_history (mailbox &box, int source, int at)
{
  // The newest lines first, read from the end of the file whatever its
  // size, so that the first screen does not wait for a million lines; then
  // the whole file, less the lines already read when it still ends with
  // them.
  char *tail = nullptr, *bytes = nullptr;
  size_t tail_length = 0, length = 0;
  seen_texts seen;
  bool going = true;
  history_cache cache{};
  const history_place where = { at, nullptr, nullptr, &cache };
  if (read_history_tail (&where, first_entries, &tail, &tail_length)
      == HISTORY_OPENED)
    going = hand_over_newest_first (box, source, tail, tail_length, seen,
                                    first_entries);
  if (going && read_history_file (&where, &bytes, &length) == HISTORY_OPENED)
    {
      size_t rest = length;
      if (tail_length <= length
          && std::memcmp (bytes + length - tail_length, tail, tail_length)
                 == 0)
        rest = length - tail_length;
      hand_over_newest_first (box, source, bytes, rest, seen,
                              4 * first_entries);
    }
  if (at >= 0)
    close (at);
  std::free (bytes);
  std::free (tail);
  hand_over (box, { source, nullptr });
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
