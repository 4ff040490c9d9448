// Rewrites of a history, safe against the shells appending to it and
// against being killed halfway. The lock keeps shells that follow the rules
// waiting; the new file is locked before it gets the name, so that a shell
// that opens the name meanwhile waits on it too; and what a shell appended
// without the lock, after giving up its wait, is carried over into the new
// file before and after the rename.
#include "rewrite.h"
#include "verdicts.h"

#include "quoting.h"
#include "sidecar.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

history_verdict
take_history (const place &p, int flags, held &h, int *error)
{
  const history_request request = { rules_place (p), flags, LOCK_EX, true };
  history_verdict verdict = hold_history_file (&request, &h.hold);
  *error = errno;
  if (verdict != HISTORY_OPENED)
    h = held{};
  return verdict;
}

void
release_history (held &h)
{
  if (h.hold.fd >= 0)
    release_history_file (&h.hold);
  h = held{};
}

bool
change_option (const std::string &name, const std::string &value,
               change_options &o)
{
  if (name == "--file")
    o.path = value;
  else if (name == "--dry-run")
    o.dry_run = true;
  else if (name == "--backup")
    o.backup = true;
  else
    return false;
  return true;
}

std::string
tensed (bool dry_run, const char *done, const char *to_do)
{
  return dry_run ? std::string ("would ") + to_do : done;
}

std::string
entries_words (size_t count)
{
  return std::to_string (count) + (count == 1 ? " entry" : " entries");
}

void
keep_contexts (change &c, const std::vector<char> &keep)
{
  c.contexts.clear ();
  c.durations.clear ();
  for (size_t i = 0; i < keep.size () && i < c.old->entries; i++)
    if (keep[i])
      {
        c.contexts.push_back (c.old->of[i]);
        if (c.old->durations != nullptr)
          c.durations.push_back (c.old->durations[i]);
      }
  c.origins = c.old->origins;
  c.origin_count = c.old->origin_count;
}

void
carry_contexts (change &c, size_t added)
{
  c.contexts.assign (c.old->of, c.old->of + c.old->entries);
  c.contexts.resize (c.old->entries + added,
                     { HISTORY_NO_TIME, HISTORY_NO_ORIGIN });
  c.durations.clear ();
  if (c.old->durations != nullptr)
    {
      c.durations.assign (c.old->durations, c.old->durations + c.old->entries);
      c.durations.resize (c.old->entries + added, 0);
    }
  c.origins = c.old->origins;
  c.origin_count = c.old->origin_count;
}

namespace
{

const char temporary_mark[] = ".rewrite-";

// The name a run writes beside the history FILE: the file's own name, a
// mark and the run's process, so that a later run knows it, and whose.
std::string
temporary_name (const std::string &file)
{
  return file + temporary_mark + std::to_string (getpid ());
}

// The process whose temporary file NAME beside FILE is, or 0 when NAME is
// none.
pid_t
writer_of (const std::string &file, const char *name)
{
  std::string prefix = file + temporary_mark;
  if (std::strncmp (name, prefix.c_str (), prefix.size ()) != 0)
    return 0;
  size_t pid;
  return parse_count (name + prefix.size (), pid) && pid > 0
                 && pid <= (size_t) INT32_MAX
             ? (pid_t) pid
             : 0;
}

// Removes the temporary files beside FILE in FOLDER (open for reading) that
// a run killed halfway left: the user's own, whose writer is gone. No run
// writes one without the lock, which this run holds.
void
remove_stale (int folder, const std::string &file)
{
  int copy = dup (folder);
  DIR *listing = copy >= 0 ? fdopendir (copy) : nullptr;
  if (listing == nullptr)
    {
      if (copy >= 0)
        close (copy);
      return;
    }
  // The copy shares its offset with FOLDER, which an earlier walk left at
  // the end.
  rewinddir (listing);
  while (const dirent *entry = readdir (listing))
    {
      pid_t writer = writer_of (file, entry->d_name);
      struct stat st;
      if (writer == 0
          || (writer != getpid () && (kill (writer, 0) == 0 || errno != ESRCH))
          || fstatat (folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
          || !S_ISREG (st.st_mode) || st.st_uid != geteuid ())
        continue;
      unlinkat (folder, entry->d_name, 0);
    }
  closedir (listing);
}

bool
write_all (int fd, const char *bytes, size_t length)
{
  while (length > 0)
    {
      ssize_t written = write (fd, bytes, length);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      bytes += written;
      length -= (size_t) written;
    }
  return true;
}

// The bytes of FD from OFFSET to its end, appended to BYTES.
bool
read_from (int fd, off_t offset, std::string &bytes)
{
  char chunk[1 << 16];
  for (;;)
    {
      ssize_t got = pread (fd, chunk, sizeof chunk, offset);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return false;
      if (got == 0)
        return true;
      bytes.append (chunk, (size_t) got);
      offset += got;
    }
}

// The history FD, whole.
bool
read_whole (int fd, std::string &bytes)
{
  struct stat st;
  if (fstat (fd, &st) == 0)
    bytes.reserve ((size_t) st.st_size);
  return read_from (fd, 0, bytes);
}

// What a new file beside a history could not take of the history's
// permissions: errno for its group and for its ACL, or 0.
struct not_kept
{
  int group = 0;
  int acl = 0;
};

// Whether the file FD has an ACL with entries beyond its mode; the mode's
// group bits are then the ACL's mask, not the owning group's permissions.
bool
has_entries (int fd)
{
  acl_t acl = acl_get_fd (fd);
  bool entries = acl != nullptr && acl_equiv_mode (acl, nullptr) == 1;
  if (acl != nullptr)
    acl_free (acl);
  return entries;
}

// Gives FD the ACL of the file OLD when it has entries beyond its mode.
// False, with errno, when they could not be given.
bool
give_acl (int old, int fd)
{
  acl_t acl = acl_get_fd (old);
  if (acl == nullptr)
    return errno == ENOTSUP;
  bool given = acl_equiv_mode (acl, nullptr) == 0 || acl_set_fd (fd, acl) == 0;
  int saved = errno;
  acl_free (acl);
  errno = saved;
  return given;
}

// A file made in FOLDER as NAME, locked, with the mode, group and ACL of
// the file OLD, which ST describes, or -1; what it could not take, in LOST.
// Without the old group, or the old ACL, the mode's group bits would give
// the new file's group what the old one's had, or what the old mask let
// named entries have: they go. The file is made 0600 and widened only once
// it is the user's to widen.
int
make_beside (int folder, const std::string &name, int old,
             const struct stat &st, not_kept &lost)
{
  int fd = openat (folder, name.c_str (),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  mode_t mode = st.st_mode & 07777, narrow = mode & ~(mode_t) S_IRWXG;
  struct stat made;
  bool done = fstat (fd, &made) == 0;
  lost = {};
  if (done && made.st_gid != st.st_gid
      && fchown (fd, (uid_t) -1, st.st_gid) != 0)
    {
      lost.group = errno;
      lost.acl = has_entries (old) ? lost.group : 0;
    }
  done = done && fchmod (fd, lost.group != 0 ? narrow : mode) == 0;
  if (done && lost.group == 0 && !give_acl (old, fd))
    {
      lost.acl = errno;
      done = fchmod (fd, narrow) == 0;
    }
  if (!done || flock (fd, LOCK_EX) != 0)
    {
      close (fd);
      unlinkat (folder, name.c_str (), 0);
      return -1;
    }
  return fd;
}

// A new file being written beside a history, in place of OLD_LENGTH bytes
// of it.
struct writing
{
  int fd;
  std::string name;
  off_t carried;  // how much of the old file the new one holds
  bool old_ended; // whether the old file ended with a newline there
  bool new_ended; // whether the new file ends with one
};

// What a shell appended to the old file FROM without the lock, after its
// wait gave up, appended to the new one. The shell added a newline before
// its line when the old file lacked one; the new file may not.
bool
carry_over (int from, writing &w)
{
  std::string extra;
  if (!read_from (from, w.carried, extra))
    return false;
  if (extra.empty ())
    return true;
  w.carried += (off_t) extra.size ();
  size_t skip = !w.old_ended && w.new_ended && extra[0] == '\n' ? 1 : 0;
  w.old_ended = w.new_ended = extra.back () == '\n';
  return write_all (w.fd, extra.data () + skip, extra.size () - skip);
}

// A file made in FOLDER as NAME, only the user's, and locked, or -1: a
// sidecar tells where and when each line was typed, and stays the user's
// alone whatever the history's mode.
int
make_private_beside (int folder, const std::string &name)
{
  int fd = openat (folder, name.c_str (),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && (fchmod (fd, 0600) != 0 || flock (fd, LOCK_EX) != 0))
    {
      close (fd);
      unlinkat (folder, name.c_str (), 0);
      return -1;
    }
  return fd;
}

// A file that goes with a history, put in place just before it: its name,
// the temporary name it is written under, and its bytes.
struct companion
{
  std::string name, temporary;
  std::string_view bytes;
};

// Writes W's bytes under its temporary name beside H's history, synced;
// false, with nothing left behind, when it cannot.
bool
write_companion (const held &h, const companion &w)
{
  int fd = make_private_beside (h.hold.checked, w.temporary);
  if (fd < 0)
    return false;
  bool done
      = write_all (fd, w.bytes.data (), w.bytes.size ()) && fsync (fd) == 0;
  int saved = errno;
  close (fd);
  if (!done)
    unlinkat (h.hold.checked, w.temporary.c_str (), 0);
  errno = saved;
  return done;
}

// Puts W in place; false, with its temporary file gone, when it cannot be.
bool
rename_companion (const held &h, const companion &w)
{
  bool done = renameat (h.hold.checked, w.temporary.c_str (), h.hold.checked,
                        w.name.c_str ())
              == 0;
  int saved = errno;
  if (!done)
    unlinkat (h.hold.checked, w.temporary.c_str (), 0);
  errno = saved;
  return done;
}

// How a companion put in place is taken back when the history's rename
// fails: the file it replaced is under its temporary name, to be put back;
// there was none, and it goes; or the file system could not exchange the
// two names, and it stays.
enum companion_undo
{
  UNDO_RESTORE,
  UNDO_REMOVE,
  UNDO_NONE
};

// Puts W in place, keeping the file it replaces under W's temporary name
// where the file system can exchange the two, for finish_companion; false,
// with its temporary file gone, when it cannot be put in place.
bool
swap_companion (const held &h, const companion &w, companion_undo &undo)
{
  if (renameat2 (h.hold.checked, w.temporary.c_str (), h.hold.checked,
                 w.name.c_str (), RENAME_EXCHANGE)
      == 0)
    {
      undo = UNDO_RESTORE;
      return true;
    }
  undo = errno == ENOENT ? UNDO_REMOVE : UNDO_NONE;
  return rename_companion (h, w);
}

// After the history's rename, which DONE says succeeded or not: drops the
// file W replaced, or puts it back; false when W had to stay in place of
// the file it replaced beside the old history. Keeps errno.
bool
finish_companion (const held &h, const companion &w, companion_undo undo,
                  bool done)
{
  int saved = errno;
  bool undone = true;
  if (done && undo == UNDO_RESTORE)
    unlinkat (h.hold.checked, w.temporary.c_str (), 0);
  else if (!done && undo == UNDO_RESTORE)
    undone = renameat (h.hold.checked, w.temporary.c_str (), h.hold.checked,
                       w.name.c_str ())
             == 0;
  else if (!done)
    undone = undo == UNDO_REMOVE
             && unlinkat (h.hold.checked, w.name.c_str (), 0) == 0;
  errno = saved;
  return done || undone;
}

// A new file to put in place of a name beside a history: BYTES, with the
// mode and group of the history as OLD describes it.
struct replacement
{
  std::string_view bytes;
  off_t old_length; // when >= 0, what the history holds beyond it is
                    // carried over
  bool old_ended;   // whether the history ended with a newline there
  const struct stat &old;
  const companion *with = nullptr; // written first, renamed just before
  bool private_file = false;   // made the user's alone, not with OLD's mode
  bool companion_left = false; // WITH stayed in place though the file failed
  not_kept lost = {};
  struct stat made = {};
};

// Writes R's bytes to a new file TEMPORARY beside H's history and renames
// it to NAME, R.with (when not null) written first and renamed just before
// it: a run killed between the two renames leaves the old file with the new
// companion, never the new file with the old one. Nothing is left behind
// when it fails, and the name keeps its file; so does R.with's name, unless
// R.companion_left says it could not.
bool
replace (const held &h, int folder, const std::string &temporary,
         const std::string &name, replacement &r)
{
  int fd = r.private_file ? make_private_beside (h.hold.checked, temporary)
                          : make_beside (h.hold.checked, temporary, h.hold.fd,
                                         r.old, r.lost);
  writing w{ fd, temporary, r.old_length, r.old_ended,
             r.bytes.empty () || r.bytes.back () == '\n' };
  if (w.fd < 0)
    return false;
  bool carry = r.old_length >= 0;
  companion_undo undo = UNDO_NONE;
  bool written = write_all (w.fd, r.bytes.data (), r.bytes.size ())
                 && (!carry || carry_over (h.hold.fd, w)) && fsync (w.fd) == 0
                 && fstat (w.fd, &r.made) == 0
                 && (r.with == nullptr
                     || (write_companion (h, *r.with)
                         && swap_companion (h, *r.with, undo)));
  bool done = written
              && renameat (h.hold.checked, w.name.c_str (), h.hold.checked,
                           name.c_str ())
                     == 0;
  if (written && r.with != nullptr)
    r.companion_left = !finish_companion (h, *r.with, undo, done);
  int saved = errno;
  if (!done)
    unlinkat (h.hold.checked, w.name.c_str (), 0);
  else if (carry)
    {
      off_t before = w.carried;
      carry_over (h.hold.fd, w);
      if (w.carried != before)
        fsync (w.fd);
    }
  if (done)
    fsync (folder);
  close (w.fd);
  errno = saved;
  return done;
}

// Why a new file of NEEDED bytes could not be written, ERROR being the
// failure: past the file size limit, what the limit is.
std::string
failure_words (int error, size_t needed)
{
  std::string words = strerror (error);
  struct rlimit limit;
  if (error == EFBIG && getrlimit (RLIMIT_FSIZE, &limit) == 0
      && limit.rlim_cur != RLIM_INFINITY)
    words += ": it needs " + std::to_string (needed)
             + " bytes, and the file size limit (ulimit -f) is "
             + std::to_string ((unsigned long long) limit.rlim_cur) + " bytes";
  return words;
}

// What R's new file could not keep of the old one's group, ACL and mode.
std::string
kept_words (const replacement &r)
{
  mode_t was = r.old.st_mode & 07777, is = r.made.st_mode & 07777;
  std::string mode
      = "its mode " + octal_mode (is)
        + (is != was ? ", not " + octal_mode (was) : " as before");
  if (r.lost.group != 0)
    return "the group " + group_name (r.old.st_gid) + " could not be kept ("
           + strerror (r.lost.group) + "): the new history's group is "
           + group_name (r.made.st_gid) + ", " + mode
           + (r.lost.acl != 0 ? ", without the old one's ACL entries" : "");
  return std::string ("its ACL entries could not be kept (")
         + strerror (r.lost.acl) + "): the new history has none, and " + mode;
}

// What a change does with the sidecar beside the history: writes it anew
// when it is there and this version's, or when the new entries bring
// context where there was none; leaves alone one it cannot read or write,
// or that is a link, which the rename would replace.
struct sidecar_plan
{
  sidecar old;
  bool linked = false;
  bool renew = false;
  std::string bytes;
};

bool
is_link (int folder, const std::string &name)
{
  struct stat st;
  return fstatat (folder, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) == 0
         && S_ISLNK (st.st_mode);
}

bool
any_context (const std::vector<history_context> &contexts)
{
  for (const history_context &c : contexts)
    if (c.time_ms != HISTORY_NO_TIME)
      return true;
  return false;
}

// The new sidecar for C into PLAN.BYTES; false, reported, when it cannot be
// made.
bool
plan_sidecar (const place &p, const change &c, sidecar_plan &plan)
{
  bool ours = plan.old.verdict == HISTORY_OPENED && !plan.linked
              && plan.old.contexts.kind != HISTORY_CONTEXT_FOREIGN;
  plan.renew = ours || (plan.old.missing () && any_context (c.contexts));
  if (!plan.renew)
    return true;
  std::vector<history_context> none;
  const std::vector<history_context> *contexts = &c.contexts;
  if (contexts->empty ())
    {
      none.assign (count_entries (c.bytes),
                   { HISTORY_NO_TIME, HISTORY_NO_ORIGIN });
      contexts = &none;
    }
  char *bytes;
  size_t length;
  const uint64_t *durations = c.durations.size () == contexts->size ()
                                  ? c.durations.data ()
                                  : nullptr;
  if (!write_history_context_durations (
          c.bytes.data (), c.bytes.size (), contexts->data (), durations,
          contexts->size (), c.origins, c.origin_count, &bytes, &length))
    {
      report (p.shown, std::string ("cannot write the new sidecar: ")
                           + strerror (errno) + "; nothing changed");
      return false;
    }
  plan.bytes.assign (bytes, length);
  free (bytes);
  return true;
}

// Keeps the old history OLD, and its sidecar when there is one, beside it
// as FILE.bak and FILE.bak.meta, both the user's alone whatever the
// history's mode and ACL: they hold what a redaction took out. When it
// cannot, *LEFT says whether FILE.bak.meta was replaced all the same.
bool
keep_backup (const place &p, const held &h, int folder, const std::string &old,
             const struct stat &st, const sidecar_plan &plan, bool *left)
{
  companion meta{ p.file_name + ".bak" HISTORY_CONTEXT_SUFFIX,
                  temporary_name (sidecar_name (p)), plan.old.bytes.view () };
  replacement kept{ old, -1, true, st };
  kept.with = plan.old.verdict == HISTORY_OPENED ? &meta : nullptr;
  kept.private_file = true;
  bool kept_old = replace (h, folder, temporary_name (p.file_name),
                           p.file_name + ".bak", kept);
  *left = kept.companion_left;
  return kept_old;
}

// What a change that failed after a companion was put in place says of it.
std::string
unchanged_words (bool companion_left, const std::string &companion)
{
  return companion_left ? "; nothing changed but " + companion
                              + ", which could not be put back"
                        : "; nothing changed";
}

// The history H, read whole as OLD, changed by MAKE, and replaced with its
// sidecar, as O asks; FOLDER is H's folder open for reading.
int
change_held (const change_options &o, const place &p, const held &h,
             int folder, const change_maker &make)
{
  std::string named = quoted_for (STDERR_FILENO, p.shown);
  std::string shown = quoted_for (STDOUT_FILENO, p.shown);
  std::string old;
  struct stat st;
  if (fstat (h.hold.fd, &st) != 0 || !read_whole (h.hold.fd, old))
    {
      report (named, std::string ("cannot be read: ") + strerror (errno));
      return STATUS_NONE;
    }
  sidecar_plan plan;
  plan.linked = is_link (h.hold.checked, sidecar_name (p));
  if (!read_held_sidecar (p, old, plan.old))
    return STATUS_NONE;
  change c;
  c.shown = p.shown;
  c.identity = h.hold.identity;
  c.old = &plan.old.contexts;
  if (!make (old, c))
    return STATUS_NONE;
  // A sidecar written anew is written for the history's bytes.
  if (c.same && c.renew_sidecar)
    c.bytes = old;
  bool rewritten = !c.same && c.bytes != old;
  bool changed = rewritten || (c.renew_sidecar && !plan.linked);
  if (!o.dry_run && changed && !plan_sidecar (p, c, plan))
    return STATUS_NONE;
  bool left = false;
  if (!o.dry_run && changed && o.backup
      && !keep_backup (p, h, folder, old, st, plan, &left))
    {
      report (
          named,
          "cannot keep the old history: " + failure_words (errno, old.size ())
              + unchanged_words (
                  left, quoted_for (STDERR_FILENO,
                                    p.shown + ".bak" HISTORY_CONTEXT_SUFFIX)));
      return STATUS_NONE;
    }
  companion meta{ sidecar_name (p), temporary_name (sidecar_name (p)),
                  plan.bytes };
  replacement fresh{ c.bytes, (off_t) old.size (),
                     old.empty () || old.back () == '\n', st };
  fresh.with = plan.renew ? &meta : nullptr;
  bool written
      = o.dry_run || !changed
        || (rewritten ? replace (h, folder, temporary_name (p.file_name),
                                 p.file_name, fresh)
                      : !plan.renew
                            || (write_companion (h, meta)
                                && rename_companion (h, meta)
                                && fsync (folder) == 0));
  if (!written)
    {
      report (named,
              "cannot write the new history: "
                  + failure_words (errno, c.bytes.size ())
                  + unchanged_words (fresh.companion_left, "its sidecar"));
      return STATUS_NONE;
    }
  if (!o.dry_run && c.then && !c.then ())
    return STATUS_NONE;
  if (!o.dry_run && changed && plan.linked)
    report (quoted_for (STDERR_FILENO, p.shown + HISTORY_CONTEXT_SUFFIX),
            "a symbolic link, which a rewrite would replace: left as it is, "
            "its records may no longer align");
  if (!o.quiet)
    out (shown + ": " + c.summary + "\n");
  if (!o.dry_run && changed && o.backup)
    out (shown + ": the old history kept as "
         + quoted_for (STDOUT_FILENO, p.shown + ".bak") + "\n");
  if (fresh.lost.group != 0 || fresh.lost.acl != 0)
    out (shown + ": " + kept_words (fresh) + "\n");
  return c.status;
}

} // namespace

int
rewrite (const change_options &o, const change_maker &make)
{
  // A write past the file size limit then fails, and the run says so,
  // rather than being killed with its new file half written.
  signal (SIGXFSZ, SIG_IGN);
  place p;
  if (!locate (o.path, p, o.create))
    return STATUS_NONE;
  std::string named = quoted_for (STDERR_FILENO, p.shown);
  held h;
  int error;
  history_verdict verdict
      = take_history (p, O_RDONLY | (o.create ? O_CREAT : 0), h, &error);
  if (verdict != HISTORY_OPENED)
    {
      report (named, verdict_words (p, verdict, error, STDERR_FILENO)
                         + "; nothing changed");
      return STATUS_NONE;
    }
  struct stat st;
  int folder
      = openat (h.hold.checked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int folder_error = errno;
  int status = STATUS_NONE;
  if (fstatat (h.hold.checked, p.file_name.c_str (), &st, AT_SYMLINK_NOFOLLOW)
          == 0
      && S_ISLNK (st.st_mode))
    report (named, "a symbolic link, which a rewrite would replace: give "
                   "--file the file it leads to; nothing changed");
  else if (folder < 0)
    report (named, quoted_for (STDERR_FILENO, p.folder_shown)
                       + " cannot be read: " + strerror (folder_error)
                       + "; nothing changed");
  else
    {
      if (!o.dry_run)
        {
          remove_stale (folder, p.file_name);
          if (!sidecar_name (p).empty ())
            remove_stale (folder, sidecar_name (p));
        }
      status = change_held (o, p, h, folder, make);
    }
  if (folder >= 0)
    close (folder);
  release_history (h);
  return status;
}
