// quorl-history sync: a history kept in step across machines through a
// folder that git or a file-sync tool carries. DIR holds a folder for each
// history, named by the history's path under HOME, and in it each
// machine's journal, written by that machine alone:
//
//   DIR/<history>/<machine id>.journal
//
// A sync takes the history under its exclusive lock, as every change does,
// and there appends to this machine's journal what was typed, deleted or
// redacted here since the last sync, reads every journal, writes the
// history (and its sidecar) that all of them make, and leaves in the state
// folder what it wrote, so that the next sync knows what changed here.
// The state is written first as pending and kept only once the history is
// in place: a sync killed between the two is known by the history's bytes.
// When the history and the journals only grew since the last sync, and
// what they gained goes at the history's end, the sync appends it instead
// (sync_append.h), and falls back on the rewrite for anything else.
#include "sync.h"
#include "commands.h"
#include "file_bytes.h"
#include "git.h"
#include "histories.h"
#include "journal.h"
#include "options.h"
#include "progress.h"
#include "quoting.h"
#include "rewrite.h"
#include "sidecar.h"
#include "sync_append.h"
#include "sync_config.h"
#include "sync_marks.h"
#include "sync_model.h"
#include "sync_names.h"
#include "sync_state.h"
#include "verdicts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <tuple>

namespace
{

// One run of sync, as the command line or a line of sync.conf asks it.
struct sync_request
{
  std::string folder; // DIR as given
  std::string file = ".";
  bool git = false, all = false;
};

// What every history's sync in one run shares.
struct sync_run
{
  sync_request r;
  std::string folder; // DIR, as a full path with no link in it
  int folder_fd = -1;
  state_folder state;
  std::string id, host;
  std::vector<std::string> written; // journals written, relative to DIR
  int status = STATUS_DONE;
  bool quiet = false; // for check, which says nothing of the journals'
                      // faults: a sync says them
  // How far a first sync of a large history has come, at a terminal: the
  // lines taken in, over every history of the run, git's pull included.
  progress shown{ "sync", 0 };
  size_t lines_taken = 0;

  sync_run () = default;
  sync_run (const sync_run &) = delete;
  sync_run &operator= (const sync_run &) = delete;
  ~sync_run ()
  {
    if (folder_fd >= 0)
      close (folder_fd);
  }
};

std::string
host_name ()
{
  char name[HOST_NAME_MAX + 1] = "";
  gethostname (name, sizeof name);
  name[HOST_NAME_MAX] = '\0';
  return name;
}

// Whether LINES start with the history that snapshot S describes.
bool
starts_with_snapshot (const std::vector<std::string_view> &lines,
                      const snapshot &s)
{
  if (lines.size () < s.entries.size ())
    return false;
  for (size_t i = 0; i < s.entries.size (); i++)
    if (line_hash (lines[i].data (), lines[i].size ()) != s.entries[i].hash)
      return false;
  return true;
}

// Whether A and B hold the same entries, whatever numbers each gives
// their machines.
bool
same_snapshot (const snapshot &a, const snapshot &b)
{
  if (a.own_seq != b.own_seq || a.entries.size () != b.entries.size ())
    return false;
  std::vector<uint32_t> in_b (a.machines.size (), UINT32_MAX);
  for (uint32_t i = 0; i < a.machines.size (); i++)
    for (uint32_t j = 0; j < b.machines.size (); j++)
      if (a.machines[i] == b.machines[j])
        in_b[i] = j;
  for (size_t i = 0; i < a.entries.size (); i++)
    {
      const snapshot_entry &x = a.entries[i], &y = b.entries[i];
      if (in_b[x.machine] != y.machine || x.seq != y.seq || x.time != y.time
          || x.hash != y.hash)
        return false;
    }
  return true;
}

// The sync of one history: the journals of its folder in DIR, read, and
// what it makes of them.
struct history_sync
{
  sync_run &run;
  std::string key, folder_name, shown_folder;
  std::string sidecar_path;       // beside the history, for its mark
  std::string pending, committed; // the state's names
  int fd = -1;                    // the history's folder in DIR
  journal_set set;
  std::deque<std::string> bytes; // each journal's, which SET refers into
  journal_facts own;
  bool own_there = false;
  struct stat own_stat = {};
  std::vector<journal_facts> others;
  sync_input in;
  snapshot last;
  bool state_changes = false;
  sync_plan plan;
  // What this sync leaves for the next one to know what changed: the
  // other machines' journals as it read them, in read_journals; the
  // history it wrote, this machine's journal and the sidecar once they
  // are in place.
  sync_marks marks;

  history_sync (sync_run &r, const std::string &k)
    : run (r), key (k), folder_name (folder_name_of (k))
  {
    shown_folder = r.r.folder + "/" + folder_name;
    std::string base = state_name_of (folder_name, r.folder);
    pending = base + ".pending";
    committed = base + ".state";
  }
  history_sync (const history_sync &) = delete;
  history_sync &operator= (const history_sync &) = delete;
  ~history_sync ()
  {
    if (fd >= 0)
      close (fd);
  }

  bool fail (const std::string &subject, const std::string &what)
  {
    if (!run.quiet)
      report (subject.empty () ? subject : quoted_for (STDERR_FILENO, subject),
              what);
    run.status = STATUS_NONE;
    return false;
  }

  bool open_folder ()
  {
    if (fd >= 0)
      return true;
    if (mkdirat (run.folder_fd, folder_name.c_str (), 0700) != 0
        && errno != EEXIST)
      return fail (shown_folder, strerror (errno));
    fd = openat (run.folder_fd, folder_name.c_str (),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 || fail (shown_folder, strerror (errno));
  }

  // The journal NAME opened with FLAGS by the rules of a history: the
  // user's, one name, nobody else may write it or its folder. On any
  // verdict but HISTORY_OPENED, ERROR says why ("" when it is not there).
  int open_journal (const std::string &name, int flags, std::string &error)
  {
    place q;
    q.at = dup (run.folder_fd);
    q.folder_name = folder_name;
    q.file_name = name;
    q.folder_shown = shown_folder;
    history_request request = { rules_place (q), flags, 0, false };
    history_hold hold;
    history_verdict verdict = hold_history_file (&request, &hold);
    int saved = errno;
    error.clear ();
    if (verdict == HISTORY_OPENED)
      return hold.fd;
    if (verdict != HISTORY_NO_FILE || saved != ENOENT)
      error = verdict_words (q, verdict, saved, STDERR_FILENO);
    return -1;
  }

  // Reads the journal NAME into INTO, and ST with what it was; ABSENT is
  // set when it is not there; false, with the reason in ERROR, when it
  // cannot be read.
  bool read_named (const std::string &name, std::string &into, struct stat &st,
                   bool &absent, std::string &error)
  {
    int journal = open_journal (name, O_RDONLY, error);
    absent = journal < 0 && error.empty ();
    if (journal < 0)
      return false;
    bool read = fstat (journal, &st) == 0 && read_to_end (journal, into);
    int saved = errno;
    close (journal);
    if (!read)
      error = strerror (saved);
    return read;
  }

  // Reads every journal of the folder, this machine's first, and takes
  // their records into SET; false, reported, when this machine's own cannot
  // be read or trusted. The files are read before their records are taken,
  // so that room for the records is made once: a large history's would
  // otherwise be moved again and again as they come.
  bool read_journals ()
  {
    struct file
    {
      journal_name j;
      std::string *bytes;
      std::string error;
      bool read = false, absent = false;
      struct stat st = {};
    };
    std::vector<file> files
        = { { { run.id + ".journal", run.id, false }, nullptr, "" } };
    for (const journal_name &j : journals_in (fd))
      if (j.machine != run.id)
        files.push_back ({ j, nullptr, "" });
    size_t records = in.lines.size ();
    for (file &f : files)
      {
        f.bytes = &bytes.emplace_back ();
        f.read = read_named (f.j.name, *f.bytes, f.st, f.absent, f.error);
        records += count_newlines (f.bytes->data (),
                                   f.bytes->data () + f.bytes->size ());
      }
    set.entries.reserve (records);
    // The journals' bytes point at their facts.
    others.reserve (files.size ());
    own.machine = set.machines.number_of (run.id);
    // The entries of other machines that the last sync wrote come from
    // the history, not from their journals.
    by_id<char> written = snapshot_ids (last, set);
    known_entries known = [&written] (uint32_t machine, uint64_t seq) {
      return written.get ({ machine, seq }) != 0;
    };
    file &mine = files[0];
    std::string shown = shown_folder + "/" + mine.j.name;
    if (!mine.read && !mine.absent)
      return fail (shown,
                   "refused: " + mine.error + "; this history is not synced");
    own_there = mine.read;
    if (own_there
        && !read_journal (*mine.bytes, run.id, set, own, mine.error, known))
      return fail (shown,
                   "refused: " + mine.error + "; this history is not synced");
    in.own_entries = set.entries.size ();
    in.own_tombstones = set.tombstones.size ();
    if (own_there)
      {
        in.journal_bytes.push_back ({ own.machine, *mine.bytes, &own });
        own_stat = mine.st;
      }
    for (size_t i = 1; i < files.size (); i++)
      {
        file &f = files[i];
        journal_facts facts;
        shown = shown_folder + "/" + f.j.name;
        if (!f.read
            || !read_journal (*f.bytes, f.j.machine, set, facts, f.error,
                              known))
          {
            if (!f.absent)
              fail (shown, "refused: " + f.error
                               + "; the entries it gave stay as they were");
            continue;
          }
        if (f.j.conflict && !run.quiet)
          report (quoted_for (STDERR_FILENO, shown),
                  "a conflict copy that a file-sync tool made of a "
                  "journal: read as well; remove it once every "
                  "machine has synced");
        uint64_t &seen = in.last_seqs[facts.machine];
        seen = std::max (seen, facts.last_seq);
        if (!run.quiet)
          marks.journals.push_back (mark_journal (
              f.j.name, f.st, hash_of ({ *f.bytes }), set, facts));
        others.push_back (std::move (facts));
        in.journal_bytes.push_back (
            { others.back ().machine, *f.bytes, &others.back () });
      }
    return true;
  }

  // Each origin of the sidecar, its strings in SET.
  void read_origins (const history_contexts &old)
  {
    in.sidecar = &old;
    for (size_t i = 0; i < old.origin_count; i++)
      {
        const history_origin &o = old.origins[i];
        entry_context &where = in.origins.emplace_back ();
        if (o.session != 0)
          where.session = set.sessions.number_of (
              set.kept.emplace_back (hex (o.session)));
        if (o.host != nullptr)
          where.host = set.hosts.number_of ({ o.host, o.host_length });
        if (o.folder != nullptr)
          where.folder = set.folders.number_of ({ o.folder, o.folder_length });
      }
  }

  // The records of PLAN that this machine adds, appended to its journal.
  bool append_own (const sync_plan &plan)
  {
    if (plan.appended.empty ())
      return true;
    std::string name = run.id + ".journal", error;
    int journal = open_journal (name, O_WRONLY | O_APPEND | O_CREAT, error);
    if (journal < 0)
      return fail (shown_folder + "/" + name,
                   "cannot be written: "
                       + (error.empty () ? strerror (errno) : error)
                       + "; this history is not synced");
    bool done = write_whole (journal, plan.appended) && fsync (journal) == 0;
    int saved = errno;
    close (journal);
    fsync (fd);
    if (!done)
      return fail (shown_folder + "/" + name, strerror (saved));
    run.written.push_back (folder_name + "/" + name);
    return true;
  }

  // This machine's journal replaced by BYTES, whole or not at all.
  bool replace_own (const std::string &bytes)
  {
    std::string name = run.id + ".journal",
                temporary = name + ".new-" + std::to_string (getpid ());
    int journal
        = openat (fd, temporary.c_str (),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool done = journal >= 0 && write_whole (journal, bytes)
                && fsync (journal) == 0
                && renameat (fd, temporary.c_str (), fd, name.c_str ()) == 0;
    int saved = errno;
    if (journal >= 0)
      close (journal);
    if (!done)
      {
        unlinkat (fd, temporary.c_str (), 0);
        return fail (shown_folder + "/" + name, strerror (saved));
      }
    fsync (fd);
    if (std::find (run.written.begin (), run.written.end (),
                   folder_name + "/" + name)
        == run.written.end ())
      run.written.push_back (folder_name + "/" + name);
    return true;
  }

  // The state that a sync killed after writing it left pending, or the
  // segment it left not kept yet: kept when the history OLD, whose lines
  // are LINES, is the one it was about to write, else dropped.
  bool recover (std::string_view old,
                const std::vector<std::string_view> &lines)
  {
    snapshot left, now;
    bool found;
    std::string error;
    if (!read_snapshot (run.state, pending, left, found, error))
      return fail ("", error);
    if (found && starts_with_snapshot (lines, left))
      return rename_state (run.state, pending, committed, error)
             || fail ("", error);
    if (found)
      remove_state (run.state, pending);
    if (!read_snapshot (run.state, committed, now, found, error, false))
      return fail ("", error);
    if (!now.unsettled && !now.torn)
      return true;
    const file_mark &made = now.unsettled_history;
    bool holds = now.unsettled && made.length <= old.size ()
                 && mark_of (old.substr (0, made.length)) == made;
    return (holds ? keep_segment (run.state, committed, now.length, error)
                  : drop_segment (run.state, committed, now.length, error))
           || fail ("", error);
  }

  // This machine's journal as this sync leaves it, as a mark: the records
  // read from it, then those appended, or what its compaction kept.
  bool mark_own (const std::string &compacted, journal_mark &mark)
  {
    std::string name = run.id + ".journal", error;
    struct stat st;
    if (fstatat (fd, name.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    journal_set scratch;
    journal_facts facts;
    journal_mark before;
    bool read;
    uint64_t hash;
    // Only its dictionary and numbers go into the mark, not its entries,
    // which a first sync writes by the hundred thousand.
    known_entries every = [] (uint32_t, uint64_t) { return true; };
    if (!compacted.empty ())
      {
        read = read_journal (compacted, run.id, scratch, facts, error, every);
        hash = hash_of ({ compacted });
      }
    else if (own_there)
      {
        before = mark_journal (name, own_stat, 0, set, own);
        facts = facts_of (before, scratch);
        read = read_journal_records (plan.appended, scratch, facts, error);
        hash = hash_of ({ bytes.front (), plan.appended });
      }
    else
      {
        read = read_journal (plan.appended, run.id, scratch, facts, error,
                             every);
        hash = hash_of ({ plan.appended });
      }
    if (read)
      mark = mark_journal (name, st, hash, scratch, facts);
    return read;
  }

  // The marks of what this sync leaves, once it is in place: after the
  // state it wrote, or the one it read when it wrote none, but only when
  // it changed something, since a sync with nothing new changes no file.
  void leave_marks (bool wrote, const std::string &compacted)
  {
    if (!state_changes && !wrote && plan.appended.empty ()
        && compacted.empty ())
      return;
    journal_mark own_mark;
    if (mark_own (compacted, own_mark))
      marks.journals.push_back (std::move (own_mark));
    await_tombstones (marks, set);
    int sidecar
        = open (sidecar_path.c_str (), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (sidecar >= 0)
      {
        marks.sidecar = mark_file (sidecar);
        close (sidecar);
      }
    struct stat st;
    std::string error;
    snapshot_segment segment{ plan.next.own_seq, {}, {}, std::move (marks) };
    if (fstatat (run.state.fd, committed.c_str (), &st, AT_SYMLINK_NOFOLLOW)
        == 0)
      append_segment (run.state, committed,
                      state_changes ? (uint64_t) st.st_size : last.length,
                      segment, true, error);
  }

  // The sync of the history FILE by appending to it, when it only grew:
  // true when that was done, or failed, reported; false when nothing was
  // written, and the history is for a rewrite to sync.
  bool append (const std::string &file)
  {
    struct stat st;
    place p;
    if (stat (file.c_str (), &st) != 0 || !S_ISREG (st.st_mode)
        || !locate (file, p))
      return false;
    if (!open_folder ())
      return true;
    // A write past the file size limit then fails, as in a rewrite.
    signal (SIGXFSZ, SIG_IGN);
    held h;
    int error;
    if (take_history (p, O_RDWR | O_APPEND, h, &error) != HISTORY_OPENED)
      return false;
    append_input in;
    in.history = &p;
    in.hold = &h;
    in.journals = fd;
    in.own = run.id;
    in.host = run.host;
    in.state = &run.state;
    in.committed = committed;
    in.pending = pending;
    in.shown_folder = shown_folder;
    in.open_journal
        = [this] (const std::string &name, int flags, std::string &why) {
            return open_journal (name, flags, why);
          };
    append_outcome o;
    if (fstatat (h.hold.checked, p.file_name.c_str (), &st,
                 AT_SYMLINK_NOFOLLOW)
            == 0
        && !S_ISLNK (st.st_mode))
      o = sync_by_appending (in);
    release_history (h);
    if (o.journal_written)
      run.written.push_back (folder_name + "/" + run.id + ".journal");
    if (o.failed)
      return fail (o.subject,
                   "cannot be written: " + o.why + "; synced in part");
    if (!o.taken)
      return false;
    for (const std::string &name : o.conflict_copies)
      report (quoted_for (STDERR_FILENO, shown_folder + "/" + name),
              "a conflict copy that a file-sync tool made of a "
              "journal: read as well; remove it once every "
              "machine has synced");
    sync_plan counts;
    counts.typed = o.typed;
    counts.from_others = o.from_others;
    out (quoted_for (STDOUT_FILENO, p.shown) + ": " + summary (counts) + "\n");
    return true;
  }

  std::string summary (const sync_plan &plan) const
  {
    std::string words;
    auto part = [&words] (size_t n, const std::string &what) {
      if (n > 0)
        words
            += (words.empty () ? " " : ", ") + std::to_string (n) + " " + what;
    };
    part (plan.typed,
          plan.typed == 1 ? "entry typed here" : "entries typed here");
    part (plan.from_others, "from other machines");
    part (plan.deleted, "deleted");
    part (plan.redacted, "redacted");
    part (plan.deleted_elsewhere, "deleted on other machines");
    part (plan.redacted_elsewhere, "redacted on other machines");
    return "synced with " + run.r.folder + ":"
           + (words.empty () ? std::string (" nothing new") : words);
  }

  bool make (std::string_view old, change &c)
  {
    in.lines = lines_of (old);
    if (!open_folder () || !recover (old, in.lines))
      return false;
    bool found;
    std::string error;
    if (!read_snapshot (run.state, committed, last, found, error))
      return fail ("", error);
    last.folder = run.folder;
    if (!read_journals ())
      return false;
    in.own_seq = own.last_seq;
    in.merged = own.merged;
    read_origins (*c.old);
    in.set = &set;
    in.own = own.machine;
    in.host = run.host;
    in.last = &last;
    in.typed = [this] () {
      if ((++run.lines_taken & 0xffff) == 0)
        run.shown.at (run.lines_taken);
    };
    if (own_there)
      {
        in.own_bytes = bytes.front ();
        in.own_facts = &own;
      }
    plan = plan_sync (in);
    if (!append_own (plan))
      return false;
    c.same = plan.same && (old.empty () || old.back () == '\n');
    if (plan.same && !c.same)
      c.bytes = std::string (old) + "\n";
    else
      c.bytes = std::move (plan.bytes);
    c.contexts = std::move (plan.contexts);
    c.origins = plan.origins.data ();
    c.origin_count = plan.origins.size ();
    c.renew_sidecar = plan.sidecar_differs;
    state_changes = !found || !same_snapshot (plan.next, last);
    if (state_changes
        && !write_snapshot (run.state, pending, plan.next, error))
      return fail ("", error);
    c.summary = summary (plan);
    marks.history = mark_of (c.same ? old : std::string_view (c.bytes));
    bool wrote = !c.same || c.renew_sidecar;
    c.then = [this, wrote, compacted = std::move (plan.compacted)] () {
      std::string error;
      if (state_changes
          && !rename_state (run.state, pending, committed, error))
        return fail ("", error);
      touch_state (run.state, committed);
      if (!compacted.empty () && !replace_own (compacted))
        return false;
      if (!run.quiet)
        leave_marks (wrote, compacted);
      return true;
    };
    return true;
  }
};

// Syncs the history FILE through RUN's folder.
void
sync_history (sync_run &run, const std::string &file)
{
  std::string key;
  if (!history_key (file, key))
    {
      run.status = STATUS_NONE;
      return;
    }
  history_sync h (run, key);
  h.sidecar_path = file + HISTORY_CONTEXT_SUFFIX;
  if (h.append (file))
    return;
  change_options o;
  o.path = file;
  o.create = true;
  if (rewrite (o, [&h] (std::string_view old,
                        change &c) { return h.make (old, c); })
      != STATUS_DONE)
    run.status = STATUS_NONE;
}

// The histories that R names, each once, as full paths.
std::vector<std::string>
histories_of (const sync_request &r)
{
  std::vector<std::string> files;
  if (!r.all)
    {
      std::string file = history_file_of (r.file);
      if (file.empty ())
        report (r.file, "no such file or folder");
      else
        files.push_back (file);
      return files;
    }
  std::string root;
  std::deque<found_history> keep;
  found_list found;
  size_t missed = 0;
  if (!walk_root ("", root) || !find_histories (root, keep, found, missed))
    return files;
  // A folder whose plugins/ has no history yet takes the one the other
  // machines keep.
  for (const found_history &h : found)
    if (h.verdict == HISTORY_OPENED || h.verdict == HISTORY_NO_FILE)
      files.push_back (history_file_of (h.home));
  std::sort (files.begin (), files.end ());
  files.erase (std::unique (files.begin (), files.end ()), files.end ());
  std::erase (files, std::string ());
  return files;
}

int
sync_once (const sync_request &r)
{
  sync_run run;
  run.r = r;
  run.host = host_name ();
  std::string error;
  run.folder = real_path (r.folder);
  struct stat st;
  if (run.folder.empty () || stat (run.folder.c_str (), &st) != 0
      || !S_ISDIR (st.st_mode))
    {
      report (r.folder, "not a folder");
      return STATUS_NONE;
    }
  if (run.folder.find ('\n') != std::string::npos)
    {
      report (r.folder, "a folder whose name holds a newline");
      return STATUS_NONE;
    }
  if (!open_state_folder (run.state, true, error)
      || !machine_id (run.state, run.host, run.id, error))
    {
      report ("", error);
      return STATUS_NONE;
    }
  git_upstream upstream;
  if (r.git
      && (!find_upstream (run.folder, upstream, error)
          || !git_pull (run.folder, upstream, error)))
    {
      report (r.folder, "git pull failed: " + error);
      run.status = STATUS_NONE;
    }
  run.folder_fd
      = open (run.folder.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.folder_fd < 0)
    {
      report (r.folder, strerror (errno));
      return STATUS_NONE;
    }
  std::vector<std::string> files = histories_of (r);
  if (files.empty ())
    run.status = STATUS_NONE;
  for (const std::string &file : files)
    sync_history (run, file);
  bool committed;
  if (r.git && !upstream.remote.empty ()
      && !git_commit_and_push (run.folder, upstream, run.written,
                               "quorl-history sync on " + run.host + " ("
                                   + run.id + ")",
                               committed, error))
    {
      report (r.folder, "git: " + error);
      run.status = STATUS_NONE;
    }
  return run.status;
}

// The request that ARGS make; false, reported, when they are wrong.
bool
request_of (const arguments &args, sync_request &r, int &status)
{
  bool file_given = false;
  for (const auto &[name, value] : args.options)
    if (name == "--git")
      r.git = true;
    else if (name == "--all")
      r.all = true;
    else if (name == "--file")
      {
        r.file = value;
        file_given = true;
      }
  if (args.operands.size () != 1)
    status = usage_error ("sync", "one DIR is needed");
  else if (file_given && r.all)
    status = usage_error ("sync", "--file and --all are each other's "
                                  "opposites: give one");
  else
    {
      r.folder = args.operands[0];
      return true;
    }
  return false;
}

// The syncs that sync.conf names, a line each.
int
sync_from_config ()
{
  sync_config c;
  switch (read_sync_config (c))
    {
    case sync_config_status::no_home:
      return usage_error ("sync", "DIR is needed: HOME is not set, so there "
                                  "is no sync.conf");
    case sync_config_status::absent:
      return usage_error ("sync", "DIR is needed, or lines in " + c.path);
    case sync_config_status::refused:
      report (c.path, c.error);
      return STATUS_NONE;
    case sync_config_status::read:
      break;
    }
  const command *sync = find_command ("sync");
  int status = STATUS_DONE;
  for (sync_config_line &line : c.lines)
    {
      if (!line.read)
        {
          report (c.path, "a line that cannot be read as words: " + line.text);
          status = STATUS_NONE;
          continue;
        }
      std::vector<char *> argv = { (char *) "quorl-history", (char *) "sync" };
      for (std::string &word : line.words)
        argv.push_back (word.data ());
      arguments args;
      sync_request r;
      int line_status
          = parse_arguments (*sync, (int) argv.size (), argv.data (), 2, args);
      if (line_status < 0 && request_of (args, r, line_status))
        line_status = sync_once (r);
      status = std::max (status, line_status);
    }
  return status;
}

// How long ago SECONDS is, in words.
std::string
ago (int64_t seconds)
{
  auto words = [] (int64_t n, const char *unit) {
    return std::to_string (n) + " " + unit + (n == 1 ? "" : "s") + " ago";
  };
  return seconds < 60      ? std::string ("just now")
         : seconds < 3600  ? words (seconds / 60, "minute")
         : seconds < 86400 ? words (seconds / 3600, "hour")
                           : words (seconds / 86400, "day");
}

// What check says of one sync folder's state for the history KEY: when,
// and which journals are behind.
std::string
folder_words (const std::string &shown, const std::string &key,
              const snapshot &s, int64_t when)
{
  char stamp[32] = "";
  time_t t = (time_t) when;
  struct tm local;
  if (localtime_r (&t, &local) != nullptr)
    std::strftime (stamp, sizeof stamp, "%F %T", &local);
  std::string words
      = shown + ": synced with " + quoted_for (STDOUT_FILENO, s.folder) + " "
        + ago (std::time (nullptr) - when) + " (" + stamp + ")\n";
  sync_run run;
  run.quiet = true;
  run.r.folder = s.folder;
  run.folder = s.folder;
  std::string error;
  run.folder_fd = open (s.folder.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.folder_fd < 0 || !open_state_folder (run.state, false, error)
      || !machine_id (run.state, "", run.id, error, false))
    return words;
  history_sync h (run, key);
  h.fd = openat (run.folder_fd, h.folder_name.c_str (),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (h.fd < 0 || !h.read_journals ())
    return words;
  for (const journal_facts &other : h.others)
    {
      std::string name
          = quoted_for (STDOUT_FILENO, std::string (other.host)) + " ("
            + std::string (h.set.machines.all[other.machine]) + ")";
      auto theirs = other.merged.find (h.own.machine);
      uint64_t merged = theirs != other.merged.end () ? theirs->second : 0;
      if (merged < h.own.last_seq)
        words += shown + ": " + name + " has not merged the last "
                 + std::to_string (h.own.last_seq - merged)
                 + " records from here\n";
      auto ours = h.own.merged.find (other.machine);
      uint64_t read = ours != h.own.merged.end () ? ours->second : 0;
      if (read < other.last_seq)
        words += shown + ": " + name + " wrote "
                 + std::to_string (other.last_seq - read)
                 + " records that no sync here has merged yet\n";
    }
  return words;
}

} // namespace

std::string
sync_words (const std::string &path, const std::string &shown)
{
  std::string file = history_file_of (path), key, error;
  state_folder state;
  if (file.empty () || !history_key (file, key, true)
      || !open_state_folder (state, false, error))
    return "";
  std::string prefix = folder_name_of (key) + "@";
  std::vector<std::string> names;
  DIR *listing = fdopendir (dup (state.fd));
  while (const dirent *entry
         = listing != nullptr ? readdir (listing) : nullptr)
    {
      std::string name = entry->d_name;
      if (name.starts_with (prefix) && name.ends_with (".state"))
        names.push_back (name);
    }
  if (listing != nullptr)
    closedir (listing);
  std::sort (names.begin (), names.end ());
  std::string words;
  for (const std::string &name : names)
    {
      snapshot s;
      bool found;
      if (read_snapshot (state, name, s, found, error, false) && found)
        words += folder_words (shown, key, s, state_time (state, name));
    }
  return words;
}

int
run_sync (const arguments &args)
{
  if (args.operands.empty () && args.options.empty ())
    return sync_from_config ();
  sync_request r;
  int status;
  return request_of (args, r, status) ? sync_once (r) : status;
}
