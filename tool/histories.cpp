// Finding and reading histories for the commands. A history is always read
// through the rules the plug-in applies, so that a file the plug-in would
// refuse, perhaps planted by someone else, is never shown as a history.
#include "histories.h"
#include "verdicts.h"
#include "walk.h"

#include "quoting.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// BYTES must come from malloc or be null, which free ignores; since copying is deleted, no two
// blocks free the same bytes.
block::~block () { free (bytes); }

mapped_sidecar::~mapped_sidecar ()
{
  if (bytes != nullptr)
    munmap ((void *) bytes, length);
}

void
report (const std::string &subject, const std::string &what)
{
  // The line is put together whole and handed over in one call, so that its pieces do not go out
  // separately.
  std::string line = "quorl-history: ";
  if (!subject.empty ())
    line += subject + ": ";
  line += what + "\n";
  std::fputs (line.c_str (), stderr);
}

namespace
{

// PATH and REST, one after the other, as a path.
std::string
joined (const std::string &path, const std::string &rest)
{
  // Dropping "." keeps a shown path short, and the test for a final slash makes "/" and "x" into
  // "/x" rather than "//x".
  if (path == ".")
    return rest;
  return path.ends_with ('/') ? path + rest : path + "/" + rest;
}

// PATH's folder and its last name, as dirname and basename split it.
std::pair<std::string, std::string>
split (const std::string &path)
{
  size_t slash = path.find_last_of ('/');
  if (slash == std::string::npos)
    return { ".", path };
  std::string folder = path.substr (0, slash);
  while (folder.ends_with ('/'))
    folder.pop_back ();
  return { folder.empty () ? "/" : folder, path.substr (slash + 1) };
}

// P for the file at PATH, which is not a folder: its folder and its name
// take the places of plugins and .history.
bool
locate_file (const std::string &path, place &p)
{
  // For a/notes/hist, FOLDER is a/notes, NAME is hist, ABOVE is a and FOLDER_NAME is notes.
  auto [folder, name] = split (path);
  auto [above, folder_name] = split (folder);
  // The root has no name in a folder above it, and "." and ".." name no entry of their own, so the
  // folder itself is opened and "." stands for its name. A bare hist thus gives "." for both.
  if (folder == "/" || folder_name == "." || folder_name == "..")
    {
      above = folder;
      folder_name = ".";
    }
  p.at = open (above.c_str (), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (p.at < 0)
    {
      report (quoted_for (STDERR_FILENO, above), strerror (errno));
      return false;
    }
  p.folder_name = folder_name;
  p.file_name = name;
  p.shown = path;
  p.folder_shown = folder_name == "." ? folder : folder_name;
  return true;
}

} // namespace

bool
locate (const std::string &path, place &p, bool new_file)
{
  struct stat st;
  if (stat (path.c_str (), &st) != 0 || !S_ISDIR (st.st_mode))
    {
      // A dangling symbolic link fails stat but passes lstat, and goes on as a file for the rules
      // to judge. The errno tested for a new file is the one lstat just left: only a missing name
      // will do, not a folder that may not be searched.
      if (lstat (path.c_str (), &st) == 0 || (new_file && errno == ENOENT))
        return locate_file (path, p);
      report (quoted_for (STDERR_FILENO, path), strerror (errno));
      return false;
    }
  p.at = open (path.c_str (), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (p.at < 0)
    {
      report (quoted_for (STDERR_FILENO, path), strerror (errno));
      return false;
    }
  p.shown = joined (path, HISTORY_FILE);
  return true;
}

history_verdict
read_place (const place &p, block &history, int *error)
{
  const history_place where = rules_place (p);
  // Both readers take the same arguments, and errno is copied straight after the call, before
  // anything else can change it.
  history_verdict verdict
      = (p.input ? read_history_input : read_history_file) (
          &where, &history.bytes, &history.length);
  *error = errno;
  return verdict;
}

bool
read_or_report (const place &p, block &history)
{
  int error;
  history_verdict verdict = read_place (p, history, &error);
  if (verdict == HISTORY_OPENED)
    return true;
  report (quoted_for (STDERR_FILENO, p.shown),
          verdict_words (p, verdict, error, STDERR_FILENO));
  return false;
}

size_t
count_entries (std::string_view bytes)
{
  // back () may not be called on an empty view. Otherwise "a\nb" has one newline and two entries,
  // and "a\nb\n" two of each.
  if (bytes.empty ())
    return 0;
  size_t lines = (size_t) std::count (bytes.begin (), bytes.end (), '\n');
  return bytes.back () == '\n' ? lines : lines + 1;
}

size_t
count_newlines (const char *from, const char *to)
{
  // Long stretches a run at a time into one byte, a loop that compilers
  // turn into wide compares at -O2 as long as the run is a multiple of
  // their width; the short stretches between dense hits eight bytes at a
  // time. A million lines cost a few milliseconds either way.
  const ptrdiff_t run = 240;
  size_t count = 0;
  for (; to - from >= run; from += run)
    {
      // One byte is enough for the sum because a run of 240 newlines gives at most 240; a run of
      // 256 could wrap to 0.
      unsigned char in_run = 0;
      for (ptrdiff_t i = 0; i < run; i++)
        in_run += from[i] == '\n';
      count += in_run;
    }
  const uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
  for (; to - from >= 8; from += 8)
    {
      uint64_t word;
      // memcpy reads the word at any alignment, and byte order does not matter to a count.
      std::memcpy (&word, from, 8);
      // A newline becomes 0, and 'a' (0x61) becomes 0x6b. Adding 0x7f to the low seven bits then
      // sets the top bit unless they are zero: 0 gives 0x7f, which ends as 1, and 0x6b gives 0xea,
      // which ends as 0. No sum passes 0xfe, so nothing carries into the next byte.
      word ^= ones * '\n';
      // A 1 in each byte that is zero, and in no other, summed by the
      // multiplication into the top byte.
      uint64_t zero = (~(((word & low7) + low7) | word) & ~low7) >> 7;
      count += (size_t) ((zero * ones) >> 56);
    }
  for (; from < to; from++)
    count += *from == '\n';
  return count;
}

std::vector<std::string_view>
lines_of (std::string_view bytes)
{
  std::vector<std::string_view> found;
  // Counting first lets the vector allocate once. The views hold no copies, so the bytes behind
  // them must outlive the result.
  found.reserve (count_entries (bytes));
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  while (next_history_line (&cursor, end, &line))
    found.emplace_back (line.text, line.length);
  return found;
}

size_t
columns (std::string_view text)
{
  size_t count = 0;
  // Bytes of the form 10xxxxxx continue a character and are passed over: "é", 0xc3 0xa9, counts
  // once. A tab or a double-width character also counts as one.
  for (char c : text)
    count += ((unsigned char) c & 0xc0) != 0x80;
  return count;
}

size_t
utf8_sequence (const unsigned char *text, size_t left)
{
  // LEFT must be at least 1, since the first byte is read before LEFT is looked at.
  unsigned char c = text[0];
  if (c < 0x80)
    return 1;
  size_t more;
  // The bounds of the second byte, narrowed after four of the lead bytes: 0xe0 0x80 is refused
  // because 0x80 is below 0xa0, which shuts out overlong forms.
  unsigned low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf)
    more = 1;
  else if (c >= 0xe0 && c <= 0xef)
    {
      more = 2;
      low = c == 0xe0 ? 0xa0 : low;
      high = c == 0xed ? 0x9f : high;
    }
  else if (c >= 0xf0 && c <= 0xf4)
    {
      more = 3;
      low = c == 0xf0 ? 0x90 : low;
      high = c == 0xf4 ? 0x8f : high;
    }
  else
    return 0;
  // The length is tested first, so that a sequence cut short is refused without reading past the
  // end: 0xe2 with LEFT 2 needs two more bytes and has one.
  if (more >= left || text[1] < low || text[1] > high)
    return 0;
  for (size_t k = 2; k <= more; k++)
    if ((text[k] & 0xc0) != 0x80)
      return 0;
  return more + 1;
}

bool
parse_count (const std::string &text, size_t &count)
{
  const char *end = text.data () + text.size ();
  // "12x" stores 12 before the test of STOP refuses it, so COUNT means something only when the
  // result is true. A number too large for size_t is refused through ERROR.
  auto [stop, error] = std::from_chars (text.data (), end, count);
  return !text.empty () && text[0] != '-' && error == std::errc ()
         && stop == end;
}

bool
out_of_descriptors (int error)
{
  return error == EMFILE || error == ENFILE;
}

namespace
{

// The history in the folder AT, found at HOME, read into F, and what BESIDE
// reads beside it; false when descriptors ran short for either.
bool
read_found (int at, const std::string &home, found_history &f,
            const beside_history &beside)
{
  place p;
  // P gets a descriptor of its own, apart from the one the walk goes on using.
  p.at = fcntl (at, F_DUPFD_CLOEXEC, 0);
  if (p.at < 0)
    return false;
  p.shown = joined (home, HISTORY_FILE);
  p.folder_shown = HISTORY_FOLDER;
  f.home = home;
  f.shown = p.shown;
  int error;
  f.verdict = read_place (p, f.history, &error);
  // A shortage is no verdict on the history, so it is passed back to the walk instead of being
  // recorded as a refusal.
  if (f.verdict != HISTORY_OPENED && out_of_descriptors (error))
    return false;
  struct stat st;
  if (f.verdict != HISTORY_OPENED)
    f.words = verdict_words (p, f.verdict, error, STDOUT_FILENO);
  else if (fstatat (at, HISTORY_FILE, &st, 0) == 0)
    f.written = st.st_mtim;
  // An empty BESIDE must not be called, as std::function would throw. A refused history still
  // counts as read, and BESIDE is not asked about it.
  return f.verdict != HISTORY_OPENED || !beside || beside (p, f);
}

} // namespace

bool
find_histories (const std::string &root, std::deque<found_history> &keep,
                found_list &histories, size_t &missed,
                const beside_history &beside)
{
  int fd = open (root.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    {
      report (quoted_for (STDERR_FILENO, root), strerror (errno));
      return false;
    }
  walk_calls calls;
  calls.visit = [&] (int at, const std::string &home) {
    // A deque leaves its other elements where they are when one is added or removed at its end, so
    // the links to earlier histories stay good. The new one is linked only once it has been read,
    // which lets a failed one simply be popped.
    found_history &f = keep.emplace_back ();
    if (!read_found (at, home, f, beside))
      {
        keep.pop_back ();
        return false;
      }
    histories.push_back (f);
    return true;
  };
  calls.missed = [] (const std::string &path, const std::string &what) {
    report (quoted_for (STDERR_FILENO, path), what);
  };
  missed = walk_histories (fd, root, calls);
  return true;
}

bool
walk_root (const std::string &given, std::string &root)
{
  const char *home = std::getenv ("HOME");
  // An empty GIVEN falls back to HOME, and an empty HOME is treated as an unset one.
  root = !given.empty () ? given : home != nullptr ? home : "";
  if (root.empty ())
    report ("", "HOME is not set: give --root ROOT");
  return !root.empty ();
}

bool
histories_under (const std::string &given, std::string &root,
                 std::deque<found_history> &keep, found_list &histories,
                 size_t &missed, const beside_history &beside)
{
  if (!walk_root (given, root)
      || !find_histories (root, keep, histories, missed, beside))
    return false;
  histories.sort ([] (const found_history &a, const found_history &b) {
    return a.home < b.home;
  });
  return true;
}

namespace
{

// What the out functions share: USED never exceeds the size of BYTES, and whatever is gathered
// stays here until flush_out, which must therefore be called last. Nothing locks it, so one thread
// at a time may write.
struct
{
  char bytes[1 << 16];
  size_t used;
} gathered;

} // namespace

void
out (std::string_view bytes)
{
  if (bytes.size () > sizeof gathered.bytes - gathered.used)
    {
      // What was gathered goes first, to keep the order; a piece larger than the whole buffer then
      // skips it. A failure here is not lost, since the stream's error flag stays set for the last
      // flush_out to see.
      flush_out ();
      if (bytes.size () > sizeof gathered.bytes)
        {
          std::fwrite (bytes.data (), 1, bytes.size (), stdout);
          return;
        }
    }
  std::memcpy (gathered.bytes + gathered.used, bytes.data (), bytes.size ());
  gathered.used += bytes.size ();
}

void
out_number (size_t number)
{
  char digits[24];
  auto end = std::to_chars (digits, digits + sizeof digits, number).ptr;
  out ({ digits, (size_t) (end - digits) });
}

void
out_entry (size_t number, std::string_view text, std::string_view end)
{
  // Room for the number, "]" and the tab: a 64-bit number has at most 20 digits, so 22 bytes are
  // the most used.
  const size_t label = 24;
  size_t needed = label + text.size () + end.size ();
  if (needed > sizeof gathered.bytes - gathered.used)
    flush_out ();
  if (needed > sizeof gathered.bytes)
    {
      out_number (number);
      out ("]\t");
      out (text);
      out (end);
      return;
    }
  // Only the bytes really written are counted: 7, "ls" and a newline need 27 by the estimate but
  // move USED by 6.
  char *at = gathered.bytes + gathered.used;
  at = std::to_chars (at, at + label, number).ptr;
  *at++ = ']';
  *at++ = '\t';
  std::memcpy (at, text.data (), text.size ());
  at += text.size ();
  std::memcpy (at, end.data (), end.size ());
  gathered.used = (size_t) (at + end.size () - gathered.bytes);
}

bool
flush_out ()
{
  std::fwrite (gathered.bytes, 1, gathered.used, stdout);
  gathered.used = 0;
  return std::fflush (stdout) == 0 && !std::ferror (stdout);
}
