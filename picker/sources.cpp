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

// Entries a segment holds: small enough that the first is quickly made,
// large enough that a million entries make few.
const size_t segment_entries = 32768;

bool
worth_showing (std::string_view text)
{
  return text.find_first_not_of (" \t") != std::string_view::npos;
}

} // namespace

void
read_folder_history (mailbox &box, int source, int at)
{
  char *bytes = nullptr;
  size_t length = 0;
  history_verdict verdict = read_history_file (at, &bytes, &length);
  if (at >= 0)
    close (at);
  if (verdict == HISTORY_OPENED)
    {
      seen_texts seen;
      auto s = std::make_shared<segment> ();
      // From the end back: the newest line first. A last line without its
      // newline is an entry too; the newline at the very end ends one.
      size_t end = length;
      if (end > 0 && bytes[end - 1] == '\n')
        end--;
      bool more = length > 0;
      while (more)
        {
          const char *newline
              = static_cast<const char *> (memrchr (bytes, '\n', end));
          size_t start = newline != nullptr ? newline - bytes + 1 : 0;
          std::string_view line (bytes + start, end - start);
          line = line.substr (0, line.find ('\0'));
          if (worth_showing (line) && seen.insert (text_hash (line), line))
            add_entry (*s, line);
          more = newline != nullptr;
          end = start - 1;
          if (s->size () == segment_entries || (!more && s->size () > 0))
            {
              s->source = source;
              finish_segment (*s);
              if (!hand_over (box, { source, std::move (s) }))
                break;
              s = std::make_shared<segment> ();
            }
        }
    }
  std::free (bytes);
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
      if (worth_showing (text) && seen.insert (text_hash (text), text))
        add_entry (*s, text);
    }
  finish_segment (*s);
  return s;
}
