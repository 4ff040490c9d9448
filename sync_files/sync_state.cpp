// The state a machine keeps of its syncs. A snapshot holds an entry for
// every line of a history, a million lines and more, and is read at every
// sync, so past its few lines of text it is the entries' records as they
// lie in memory: it never leaves the machine that wrote it.
#include "sync_state.h"
#include "journal_names.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
const std::string_view magic = "quorl-history sync state 1\n";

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

// FD read to its end, in one read when its size holds.
bool
read_all (int fd, std::string &bytes)
{
  struct stat st;
  size_t at = 0;
  bytes.resize (
      fstat (fd, &st) == 0 && st.st_size > 0 ? (size_t) st.st_size + 1 : 4096);
  for (;;)
    {
      if (at == bytes.size ())
        bytes.resize (bytes.size () * 2);
      ssize_t got = read (fd, bytes.data () + at, bytes.size () - at);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        {
          bytes.resize (at);
          return got == 0;
        }
      at += (size_t) got;
    }
}

bool
write_all (int fd, std::string_view bytes)
{
  while (!bytes.empty ())
    {
      ssize_t done = write (fd, bytes.data (), bytes.size ());
      if (done < 0 && errno == EINTR)
        continue;
      if (done <= 0)
        return false;
      bytes.remove_prefix ((size_t) done);
    }
  return true;
}

// BYTES and MORE written to a new file of F, synced; its name, or "" on
// failure.
std::string
write_new (const state_folder &f, const std::string &name,
           std::string_view bytes, std::string_view more = {})
{
  std::string temporary = name + ".new-" + std::to_string (getpid ());
  int fd
      = openat (f.fd, temporary.c_str (),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return "";
  bool done = fchmod (fd, 0600) == 0 && write_all (fd, bytes)
              && write_all (fd, more) && fsync (fd) == 0;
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
          bool read = read_all (fd, bytes);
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
          = write_new (f, id_name, std::string (hex) + "\n" + host + "\n");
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

// The snapshot in BYTES, up to its entries, which start at AT and of which
// there are ENTRIES.
bool
parse_snapshot (std::string_view bytes, snapshot &s, size_t &at,
                size_t &entries)
{
  if (!bytes.starts_with (magic))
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
          || !is_id (bytes.substr (at, end - at)))
        return false;
      s.machines.emplace_back (bytes.substr (at, end - at));
      at = end + 1;
    }
  return header_line (bytes, at, "entries", value) && parse (value, entries);
}

// The entries of snapshot S, read from FD straight into place.
bool
read_entries (int fd, size_t entries, snapshot &s)
{
  s.entries.resize (entries);
  char *into = (char *) s.entries.data ();
  size_t left = entries * sizeof (snapshot_entry);
  while (left > 0)
    {
      ssize_t got = read (fd, into, left);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      into += got;
      left -= (size_t) got;
    }
  char more;
  if (read (fd, &more, 1) != 0)
    return false;
  for (const snapshot_entry &e : s.entries)
    if (e.machine >= s.machines.size ())
      return false;
  return true;
}

// The snapshot in FD up to its entries, which start at AT and of which
// there are ENTRIES. The text before them is short: a block of it.
bool
read_head (int fd, snapshot &s, size_t &at, size_t &entries)
{
  std::string head (1 << 16, '\0');
  ssize_t got = pread (fd, head.data (), head.size (), 0);
  head.resize (got > 0 ? (size_t) got : 0);
  return parse_snapshot (head, s, at, entries);
}

} // namespace

std::string
state_name_of (const std::string &folder_name, const std::string &dir)
{
  return folder_name + "@" + hex (XXH3_64bits (dir.data (), dir.size ()));
}

bool
read_snapshot (const state_folder &f, const std::string &name, snapshot &s,
               bool &found, std::string &error)
{
  int fd = open_trusted (f, name, error);
  found = fd >= 0;
  if (fd < 0)
    return error.empty ();
  size_t at, entries;
  bool read = read_head (fd, s, at, entries)
              && lseek (fd, (off_t) at, SEEK_SET) == (off_t) at
              && read_entries (fd, entries, s);
  close (fd);
  if (!read)
    error = f.path + "/" + name + ": not a sync's state";
  return read;
}

bool
snapshot_folder (const state_folder &f, const std::string &name,
                 std::string &folder, std::string &error)
{
  int fd = open_trusted (f, name, error);
  if (fd < 0)
    {
      if (error.empty ())
        error = f.path + "/" + name + ": " + strerror (ENOENT);
      return false;
    }
  snapshot s;
  size_t at, entries;
  bool read = read_head (fd, s, at, entries);
  close (fd);
  if (!read)
    error = f.path + "/" + name + ": not a sync's state";
  folder = std::move (s.folder);
  return read;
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
  std::string made
      = write_new (f, name, bytes,
                   { (const char *) s.entries.data (),
                     s.entries.size () * sizeof (snapshot_entry) });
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
