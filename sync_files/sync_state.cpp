// The state a machine keeps of its syncs. A snapshot holds an entry for
// every line of a history, a million lines and more, and is read at every
// sync, so past its few lines of text it is the entries' records as they
// lie in memory: it never leaves the machine that wrote it. A sync that
// appends to the history adds a segment after them rather than writing
// them all again: its entries, and its marks as lines of text, behind a
// head with their length and hash, so that one cut short is known.
#include "sync_state.h"
#include "file_bytes.h"
#include "journal.h"
#include "journal_names.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

state_folder::~state_folder ()
{
  if (fd >= 0)
    close (fd);
}

uint64_t
line_hash (const char *bytes, size_t length)
{
  return XXH3_64bits (bytes, length);
}

namespace
{

const char folder_name[] = "quorl-history";
const char id_name[] = "machine-id";
// Version 1 ends with its entries; version 2 has segments after them.
const std::string_view magic = "quorl-history sync state 2\n";
const std::string_view first_magic = "quorl-history sync state 1\n";
const char segment_magic[8] = { 'Q', 'H', 'S', 'E', 'G', 'M', 'T', '1' };

// Why another account could change what ST describes, or "".
std::string
untrusted (const struct stat &st, bool folder)
{
  if (st.st_uid != geteuid ())
    return "owned by another account";
  if ((st.st_mode & 022) != 0)
    {
      char mode[8];
      std::snprintf (mode, sizeof mode, "%04o",
                     (unsigned) (st.st_mode & 07777));
      return std::string ("others may change it (mode ") + mode + ")";
    }
  if (!folder && (!S_ISREG (st.st_mode) || st.st_nlink != 1))
    return "not a file of one name";
  return "";
}

// The folder the state goes in: XDG_STATE_HOME when it is a full path,
// since a relative one would be found from the working folder; else
// HOME/.local/state.
bool
state_base (std::string &path, std::string &error)
{
  const char *state = std::getenv ("XDG_STATE_HOME");
  const char *home = std::getenv ("HOME");
  if (state != nullptr && state[0] == '/')
    path = state;
  else if (home != nullptr && home[0] == '/')
    path = std::string (home) + "/.local/state";
  else
    {
      error = "HOME is not a full path, and XDG_STATE_HOME is not either";
      return false;
    }
  return true;
}

// Makes each folder of PATH that is not there, 0700.
bool
make_folders (const std::string &path, std::string &error)
{
  for (size_t slash = path.find ('/', 1);; slash = path.find ('/', slash + 1))
    {
      std::string prefix = path.substr (0, slash);
      if (mkdir (prefix.c_str (), 0700) != 0 && errno != EEXIST)
        {
          error = prefix + ": " + strerror (errno);
          return false;
        }
      if (slash == std::string::npos)
        return true;
    }
}

// NAME in F opened to read, and trusted; -1, with the reason in ERROR
// ("" when there is none).
int
open_trusted (const state_folder &f, const std::string &name,
              std::string &error)
{
  error.clear ();
  int fd = openat (f.fd, name.c_str (), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0)
    {
      if (errno != ENOENT)
        error = f.path + "/" + name + ": " + strerror (errno);
      return -1;
    }
  if (fstat (fd, &st) != 0 || !(error = untrusted (st, false)).empty ())
    {
      error = f.path + "/" + name + ": "
              + (error.empty () ? strerror (errno) : error);
      close (fd);
      return -1;
    }
  return fd;
}

// PARTS written to a new file of F, synced; its name, or "" on failure.
std::string
write_new (const state_folder &f, const std::string &name,
           std::initializer_list<std::string_view> parts)
{
  std::string temporary = name + ".new-" + std::to_string (getpid ());
  int fd
      = openat (f.fd, temporary.c_str (),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return "";
  bool done = fchmod (fd, 0600) == 0;
  for (std::string_view part : parts)
    done = done && write_whole (fd, part);
  done = done && fsync (fd) == 0;
  close (fd);
  if (!done)
    {
      unlinkat (f.fd, temporary.c_str (), 0);
      return "";
    }
  return temporary;
}

bool
is_id (std::string_view id)
{
  if (id.size () != 16)
    return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

} // namespace

bool
open_state_folder (state_folder &f, bool make, std::string &error)
{
  std::string base;
  if (!state_base (base, error) || (make && !make_folders (base, error)))
    return false;
  f.path = base + "/" + folder_name;
  if (make && mkdir (f.path.c_str (), 0700) != 0 && errno != EEXIST)
    {
      error = f.path + ": " + strerror (errno);
      return false;
    }
  f.fd = open (f.path.c_str (),
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (f.fd < 0 || fstat (f.fd, &st) != 0)
    {
      int saved = errno;
      error = make || saved != ENOENT ? f.path + ": " + strerror (saved) : "";
      return false;
    }
  if (!(error = untrusted (st, true)).empty ())
    {
      error = f.path + ": " + error;
      return false;
    }
  return true;
}

bool
machine_id (const state_folder &f, const std::string &host, std::string &id,
            std::string &error, bool make)
{
  for (int attempt = 0; attempt < 2; attempt++)
    {
      int fd = open_trusted (f, id_name, error);
      if (fd >= 0)
        {
          std::string bytes;
          bool read = read_to_end (fd, bytes);
          close (fd);
          id = bytes.substr (0, bytes.find ('\n'));
          if (read && is_id (id))
            return true;
          error = f.path + "/" + id_name + ": not a machine id";
          return false;
        }
      if (!error.empty () || !make)
        return false;
      unsigned char random[8];
      if (getrandom (random, sizeof random, 0) != sizeof random)
        {
          error = std::string ("no random number: ") + strerror (errno);
          return false;
        }
      char hex[17];
      for (size_t i = 0; i < sizeof random; i++)
        std::snprintf (hex + 2 * i, 3, "%02x", random[i]);
      std::string made
          = write_new (f, id_name, { std::string (hex) + "\n" + host + "\n" });
      // Two first syncs at once keep the one that was there first.
      bool linked = !made.empty ()
                    && linkat (f.fd, made.c_str (), f.fd, id_name, 0) == 0;
      int saved = errno;
      if (!made.empty ())
        unlinkat (f.fd, made.c_str (), 0);
      if (!linked && saved != EEXIST)
        {
          error = f.path + "/" + id_name + ": " + strerror (saved);
          return false;
        }
    }
  error = f.path + "/" + id_name + ": cannot be made";
  return false;
}

namespace
{

// The next line of BYTES from AT, after the word KEY and a space.
bool
header_line (std::string_view bytes, size_t &at, std::string_view key,
             std::string_view &value)
{
  size_t end = bytes.find ('\n', at);
  if (end == std::string_view::npos)
    return false;
  std::string_view line = bytes.substr (at, end - at);
  at = end + 1;
  if (!line.starts_with (key) || line.size () < key.size () + 1
      || line[key.size ()] != ' ')
    return false;
  value = line.substr (key.size () + 1);
  return true;
}

template <typename number>
bool
parse (std::string_view text, number &n, int base = 10)
{
  auto [end, error]
      = std::from_chars (text.data (), text.data () + text.size (), n, base);
  return error == std::errc{} && end == text.data () + text.size ();
}

// A machine's id as a journal may give it: hex digits, 64 at most.
bool
is_machine (std::string_view id)
{
  return !id.empty () && id.size () <= 64
         && id.find_first_not_of ("0123456789abcdef") == std::string::npos;
}

// The snapshot in BYTES, up to its entries, which start at AT and of which
// there are ENTRIES; VERSION says which of the two it is.
bool
parse_snapshot (std::string_view bytes, snapshot &s, size_t &at,
                size_t &entries, int &version)
{
  version = bytes.starts_with (magic)         ? 2
            : bytes.starts_with (first_magic) ? 1
                                              : 0;
  if (version == 0)
    return false;
  at = magic.size ();
  std::string_view value;
  size_t machines;
  if (!header_line (bytes, at, "folder", value))
    return false;
  s.folder = value;
  if (!header_line (bytes, at, "own", value) || !parse (value, s.own_seq)
      || !header_line (bytes, at, "machines", value)
      || !parse (value, machines))
    return false;
  for (size_t i = 0; i < machines; i++)
    {
      size_t end = bytes.find ('\n', at);
      if (end == std::string_view::npos
          || !is_machine (bytes.substr (at, end - at)))
        return false;
      s.machines.emplace_back (bytes.substr (at, end - at));
      at = end + 1;
    }
  return header_line (bytes, at, "entries", value) && parse (value, entries);
}

bool
write_exactly (int fd, std::string_view bytes, uint64_t offset)
{
  while (!bytes.empty ())
    {
      ssize_t done = pwrite (fd, bytes.data (), bytes.size (), (off_t) offset);
      if (done < 0 && errno == EINTR)
        continue;
      if (done <= 0)
        return false;
      bytes.remove_prefix ((size_t) done);
      offset += (uint64_t) done;
    }
  return true;
}

// What starts a segment: the length and hash of what follows, and whether
// it is kept (1) or not yet (0), a word that is written again in place.
struct segment_head
{
  char magic[8];
  uint64_t length, hash, kept;
};

constexpr uint64_t kept_at = offsetof (segment_head, kept);

// The next word of REST, up to a space; the last one takes the rest of it.
std::string_view
next_word (std::string_view &rest, bool last = false)
{
  size_t space = last ? std::string_view::npos : rest.find (' ');
  std::string_view word = rest.substr (0, space);
  rest = space == std::string_view::npos ? std::string_view{}
                                         : rest.substr (space + 1);
  return word;
}

template <typename... numbers>
bool
parse_words (std::string_view &rest, numbers &...n)
{
  return (parse (next_word (rest), n) && ...);
}

void
put_number (std::string &out, int64_t n)
{
  out += ' ';
  out += std::to_string (n);
}

void
put_number (std::string &out, uint64_t n)
{
  out += ' ';
  out += std::to_string (n);
}

void
put_string (std::string &out, const char *kind, std::string_view text)
{
  out += kind;
  out += ' ';
  escape_into (text, out);
  out += '\n';
}

// M as lines of text: each kind of line a word first, the strings escaped
// as a journal escapes them, last on their lines.
void
put_marks (std::string &out, const sync_marks &m)
{
  for (const auto &[kind, f] : { std::pair{ "history", &m.history },
                                 std::pair{ "sidecar", &m.sidecar } })
    {
      out += kind;
      put_number (out, f->length);
      put_number (out, f->hash);
      out += '\n';
    }
  for (const journal_mark &j : m.journals)
    {
      out += "journal";
      for (uint64_t n : { j.inode, j.size })
        put_number (out, n);
      for (int64_t n : { j.mtime, j.ctime })
        put_number (out, n);
      for (uint64_t n : { j.hash, j.last_seq, j.last_record })
        put_number (out, n);
      out += ' ' + j.machine + ' ';
      escape_into (j.name, out);
      out += '\n';
      for (const auto &[kind, strings] :
           { std::pair{ "host", &j.hosts }, std::pair{ "folder", &j.folders },
             std::pair{ "session", &j.sessions } })
        for (const std::string &text : *strings)
          put_string (out, kind, text);
      for (const auto &[machine, seq] : j.merged)
        {
          out += "merged " + machine;
          put_number (out, seq);
          out += '\n';
        }
    }
  for (const auto &[machine, seq] : m.awaited)
    {
      out += "awaited " + machine;
      put_number (out, seq);
      out += '\n';
    }
}

bool
unescaped (std::string_view text, std::string &out)
{
  out.clear ();
  return unescape_into (text, out);
}

// A machine and a sequence number, as the rest of a line.
bool
machine_seq (std::string_view rest,
             std::vector<std::pair<std::string, uint64_t>> &into)
{
  std::string_view machine = next_word (rest);
  uint64_t seq;
  if (!is_machine (machine) || !parse (next_word (rest, true), seq))
    return false;
  into.emplace_back (machine, seq);
  return true;
}

// One line of marks, KIND its first word, into M.
bool
parse_mark (std::string_view kind, std::string_view rest, sync_marks &m)
{
  journal_mark *j = m.journals.empty () ? nullptr : &m.journals.back ();
  if (kind == "history" || kind == "sidecar")
    {
      file_mark &f = kind == "history" ? m.history : m.sidecar;
      return parse_words (rest, f.length, f.hash) && rest.empty ();
    }
  if (kind == "journal")
    {
      journal_mark &made = m.journals.emplace_back ();
      if (!parse_words (rest, made.inode, made.size, made.mtime, made.ctime,
                        made.hash, made.last_seq, made.last_record))
        return false;
      made.machine = next_word (rest);
      return is_machine (made.machine)
             && unescaped (next_word (rest, true), made.name)
             && !made.name.empty ();
    }
  if (kind == "awaited")
    return machine_seq (rest, m.awaited);
  if (j == nullptr)
    return false;
  if (kind == "merged")
    return machine_seq (rest, j->merged);
  std::vector<std::string> *strings = kind == "host"      ? &j->hosts
                                      : kind == "folder"  ? &j->folders
                                      : kind == "session" ? &j->sessions
                                                          : nullptr;
  return strings != nullptr && unescaped (rest, strings->emplace_back ());
}

// The segment whose payload is BYTES.
bool
parse_segment (std::string_view bytes, snapshot_segment &segment)
{
  uint64_t count;
  if (bytes.size () < 16)
    return false;
  std::memcpy (&segment.own_seq, bytes.data (), 8);
  std::memcpy (&count, bytes.data () + 8, 8);
  bytes.remove_prefix (16);
  if (count > bytes.size () / sizeof (snapshot_entry))
    return false;
  segment.entries.resize (count);
  if (count > 0) // an empty vector's data may be null, which memcpy refuses
    std::memcpy (segment.entries.data (), bytes.data (),
                 count * sizeof (snapshot_entry));
  bytes.remove_prefix (count * sizeof (snapshot_entry));
  while (!bytes.empty ())
    {
      size_t end = bytes.find ('\n');
      if (end == std::string_view::npos)
        return false;
      std::string_view rest = bytes.substr (0, end);
      bytes.remove_prefix (end + 1);
      std::string_view kind = next_word (rest);
      if (kind == "machine" && is_machine (rest))
        segment.machines.emplace_back (rest);
      else if (kind == "machine" || !parse_mark (kind, rest, segment.marks))
        return false;
    }
  return true;
}

std::string
segment_bytes (const snapshot_segment &segment, bool kept)
{
  std::string payload;
  uint64_t count = segment.entries.size ();
  payload.append ((const char *) &segment.own_seq, 8);
  payload.append ((const char *) &count, 8);
  payload.append ((const char *) segment.entries.data (),
                  count * sizeof (snapshot_entry));
  for (const std::string &machine : segment.machines)
    payload += "machine " + machine + "\n";
  put_marks (payload, segment.marks);
  segment_head head;
  std::memcpy (head.magic, segment_magic, sizeof head.magic);
  head.length = payload.size ();
  head.hash = XXH3_64bits (payload.data (), payload.size ());
  head.kept = kept ? 1 : 0;
  return std::string ((const char *) &head, sizeof head) + payload;
}

// Whether every entry of ENTRIES names one of the MACHINES of S.
bool
named (const snapshot &s, const snapshot_entry *entries, size_t count)
{
  for (size_t i = 0; i < count; i++)
    if (entries[i].machine >= s.machines.size ())
      return false;
  return true;
}

// The kept SEGMENT taken into S.
bool
apply_segment (snapshot &s, snapshot_segment &segment, bool whole)
{
  s.own_seq = segment.own_seq;
  s.machines.insert (s.machines.end (), segment.machines.begin (),
                     segment.machines.end ());
  if (!named (s, segment.entries.data (), segment.entries.size ()))
    return false;
  if (whole)
    s.entries.insert (s.entries.end (), segment.entries.begin (),
                      segment.entries.end ());
  s.count += segment.entries.size ();
  if (!segment.entries.empty ())
    s.last = segment.entries.back ();
  s.marked = true;
  s.marks = std::move (segment.marks);
  return true;
}

// The segments of FD from AT to SIZE into S: the kept ones taken in, one
// not kept yet or bytes that are no segment noted at the end.
bool
read_segments (int fd, snapshot &s, uint64_t at, uint64_t size, bool whole)
{
  s.length = at;
  while (at < size)
    {
      segment_head head;
      std::string payload;
      bool whole_segment
          = size - at >= sizeof head
            && read_exactly (fd, &head, sizeof head, at)
            && std::memcmp (head.magic, segment_magic, sizeof head.magic) == 0
            && head.length <= size - at - sizeof head;
      if (whole_segment)
        {
          payload.resize (head.length);
          whole_segment
              = read_exactly (fd, payload.data (), head.length,
                              at + sizeof head)
                && XXH3_64bits (payload.data (), payload.size ()) == head.hash;
        }
      if (!whole_segment)
        {
          s.torn = true;
          return true;
        }
      snapshot_segment segment;
      if (!parse_segment (payload, segment) || head.kept > 1)
        return false;
      at += sizeof head + head.length;
      if (head.kept == 0)
        {
          s.unsettled = true;
          s.unsettled_history = segment.marks.history;
          return at == size;
        }
      if (!apply_segment (s, segment, whole))
        return false;
      s.length = at;
      s.segments++;
    }
  return true;
}

// The state in FD into S.
bool
read_state (int fd, snapshot &s, bool whole)
{
  struct stat st;
  if (fstat (fd, &st) != 0)
    return false;
  uint64_t size = (uint64_t) st.st_size;
  // The text before the entries is short: a block of it, then the entries
  // from where it ends.
  std::string head (1 << 16, '\0');
  ssize_t got = pread (fd, head.data (), head.size (), 0);
  head.resize (got > 0 ? (size_t) got : 0);
  size_t at, entries;
  int version;
  if (!parse_snapshot (head, s, at, entries, version)
      || entries > (size - at) / sizeof (snapshot_entry))
    return false;
  uint64_t end = at + entries * sizeof (snapshot_entry);
  if (version == 1 && end != size)
    return false;
  s.count = entries;
  if (whole)
    {
      s.entries.resize (entries);
      if (!read_exactly (fd, s.entries.data (),
                         entries * sizeof (snapshot_entry), at)
          || !named (s, s.entries.data (), entries))
        return false;
      if (entries > 0)
        s.last = s.entries.back ();
    }
  else if (entries > 0
           && (!read_exactly (fd, &s.last, sizeof s.last, end - sizeof s.last)
               || !named (s, &s.last, 1)))
    return false;
  bool read = read_segments (fd, s, end, size, whole);
  s.segment_bytes = s.length - end;
  return read;
}

// NAME in F opened to write in place, and trusted; -1, with the reason in
// ERROR.
int
open_to_write (const state_folder &f, const std::string &name,
               std::string &error)
{
  int fd = openat (f.fd, name.c_str (), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  error = fd < 0 || fstat (fd, &st) != 0 ? strerror (errno)
                                         : untrusted (st, false);
  if (error.empty ())
    return fd;
  error = f.path + "/" + name + ": " + error;
  if (fd >= 0)
    close (fd);
  return -1;
}

} // namespace

std::string
state_name_of (const std::string &folder_name, const std::string &dir)
{
  return folder_name + "@" + hex (XXH3_64bits (dir.data (), dir.size ()));
}

bool
read_snapshot (const state_folder &f, const std::string &name, snapshot &s,
               bool &found, std::string &error, bool whole)
{
  int fd = open_trusted (f, name, error);
  found = fd >= 0;
  if (fd < 0)
    return error.empty ();
  bool read = read_state (fd, s, whole);
  close (fd);
  if (!read)
    error = f.path + "/" + name + ": not a sync's state";
  return read;
}

bool
snapshot_folder (const state_folder &f, const std::string &name,
                 std::string &folder, std::string &error)
{
  bool found;
  snapshot s;
  if (!read_snapshot (f, name, s, found, error, false))
    return false;
  if (!found)
    error = f.path + "/" + name + ": " + strerror (ENOENT);
  folder = std::move (s.folder);
  return found;
}

bool
write_snapshot (const state_folder &f, const std::string &name,
                const snapshot &s, std::string &error)
{
  std::string bytes (magic);
  bytes += "folder " + s.folder + "\nown " + std::to_string (s.own_seq);
  bytes += "\nmachines " + std::to_string (s.machines.size ()) + "\n";
  for (const std::string &machine : s.machines)
    bytes += machine + "\n";
  bytes += "entries " + std::to_string (s.entries.size ()) + "\n";
  std::string marks;
  if (s.marked)
    marks = segment_bytes ({ s.own_seq, {}, {}, s.marks }, true);
  std::string made
      = write_new (f, name,
                   { bytes,
                     { (const char *) s.entries.data (),
                       s.entries.size () * sizeof (snapshot_entry) },
                     marks });
  if (made.empty ()
      || renameat (f.fd, made.c_str (), f.fd, name.c_str ()) != 0)
    {
      error = f.path + "/" + name + ": " + strerror (errno);
      if (!made.empty ())
        unlinkat (f.fd, made.c_str (), 0);
      return false;
    }
  fsync (f.fd);
  return true;
}

bool
append_segment (const state_folder &f, const std::string &name, uint64_t at,
                const snapshot_segment &segment, bool kept, std::string &error)
{
  int fd = open_to_write (f, name, error);
  if (fd < 0)
    return false;
  bool done = ftruncate (fd, (off_t) at) == 0
              && write_exactly (fd, segment_bytes (segment, kept), at)
              && (kept || fsync (fd) == 0);
  if (!done)
    error = f.path + "/" + name + ": " + strerror (errno);
  close (fd);
  return done;
}

bool
keep_segment (const state_folder &f, const std::string &name, uint64_t at,
              std::string &error)
{
  int fd = open_to_write (f, name, error);
  if (fd < 0)
    return false;
  uint64_t kept = 1;
  bool done = write_exactly (fd, { (const char *) &kept, sizeof kept },
                             at + kept_at);
  if (!done)
    error = f.path + "/" + name + ": " + strerror (errno);
  close (fd);
  return done;
}

bool
drop_segment (const state_folder &f, const std::string &name, uint64_t at,
              std::string &error)
{
  int fd = open_to_write (f, name, error);
  if (fd < 0)
    return false;
  bool done = ftruncate (fd, (off_t) at) == 0;
  if (!done)
    error = f.path + "/" + name + ": " + strerror (errno);
  close (fd);
  return done;
}

bool
rename_state (const state_folder &f, const std::string &from,
              const std::string &to, std::string &error)
{
  if (renameat (f.fd, from.c_str (), f.fd, to.c_str ()) != 0)
    {
      error = f.path + "/" + to + ": " + strerror (errno);
      return false;
    }
  fsync (f.fd);
  return true;
}

void
remove_state (const state_folder &f, const std::string &name)
{
  unlinkat (f.fd, name.c_str (), 0);
}

int64_t
state_time (const state_folder &f, const std::string &name)
{
  struct stat st;
  return fstatat (f.fd, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0
             ? (int64_t) st.st_mtim.tv_sec
             : 0;
}

void
touch_state (const state_folder &f, const std::string &name)
{
  utimensat (f.fd, name.c_str (), nullptr, AT_SYMLINK_NOFOLLOW);
}
