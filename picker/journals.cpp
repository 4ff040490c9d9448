// Reading the sync folders for the everywhere scope, on a thread of its
// own: a sync folder may be a network folder, and hold a hundred histories
// of three machines each. Each history is handed over once its journals
// are read, so that what is read shows while the rest is read.
#include "journals.h"

#include "entries.h"
#include "journal.h"
#include "journal_names.h"
#include "rules.h"
#include "sync_config.h"
#include "sync_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace
{

struct reading
{
  mailbox &box;
  int source; // the next history's
  state_folder state{};
  bool have_state = false;
  std::string own = ""; // this machine's id, or "" before its first sync
  history_cache cache{};
  std::vector<std::string> refused = {}; // journals, by their paths
};

std::string
full_path (const std::string &path)
{
  char *real = realpath (path.c_str (), nullptr);
  std::string found = real != nullptr ? real : "";
  std::free (real);
  return found;
}

// The sync folders that sync.conf names, each as a full path with no link
// in it, as the sync makes them; a folder given relative to nothing is
// taken from HOME, where the timer runs the syncs, never from the working
// folder. NOTE says why sync.conf was not read, when it is there.
void
config_folders (std::set<std::string> &folders, std::string &note)
{
  sync_config c;
  sync_config_status status = read_sync_config (c);
  if (status == sync_config_status::refused)
    note = c.path + ": " + c.error;
  if (status != sync_config_status::read)
    return;
  const char *home = std::getenv ("HOME");
  for (const sync_config_line &line : c.lines)
    {
      std::string folder = line.read ? sync_config_folder (line.words) : "";
      if (!folder.empty () && folder[0] != '/' && home != nullptr
          && home[0] == '/')
        folder = std::string (home) + "/" + folder;
      if (!folder.empty () && folder[0] == '/')
        folder = full_path (folder);
      if (!folder.empty ())
        folders.insert (folder);
    }
}

// The sync folders that the syncs from here went through, as their states
// name them.
void
state_folders (reading &r, std::set<std::string> &folders)
{
  DIR *listing = fdopendir (dup (r.state.fd));
  while (const dirent *entry
         = listing != nullptr ? readdir (listing) : nullptr)
    {
      std::string name = entry->d_name, folder, error;
      if (name.ends_with (".state")
          && snapshot_folder (r.state, name, folder, error))
        folders.insert (folder);
    }
  if (listing != nullptr)
    closedir (listing);
}

// The names of the folders in the folder FD, each a history's, sorted.
std::vector<std::string>
history_folders (int fd)
{
  std::vector<std::string> names;
  DIR *listing = fdopendir (dup (fd));
  while (const dirent *entry
         = listing != nullptr ? readdir (listing) : nullptr)
    // No history's folder starts with a dot: that is .git, or the like.
    if (entry->d_name[0] != '.'
        && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
      names.push_back (entry->d_name);
  if (listing != nullptr)
    closedir (listing);
  std::sort (names.begin (), names.end ());
  return names;
}

// The sequence numbers of each machine's entries that the last sync of
// the history NAME through the sync folder DIR wrote into the history, as
// SET numbers machines, each machine's sorted.
std::vector<std::vector<uint64_t>>
written_entries (reading &r, const std::string &dir, const std::string &name,
                 journal_set &set)
{
  std::vector<std::vector<uint64_t>> written;
  snapshot last;
  bool found;
  std::string error;
  if (!r.have_state
      || !read_snapshot (r.state, state_name_of (name, dir) + ".state", last,
                         found, error)
      || !found)
    return written;
  std::vector<uint32_t> machines;
  for (const std::string &machine : last.machines)
    machines.push_back (
        set.machines.number_of (set.kept.emplace_back (machine)));
  for (const snapshot_entry &e : last.entries)
    {
      uint32_t machine = machines[e.machine];
      if (written.size () <= machine)
        written.resize (machine + 1);
      written[machine].push_back (e.seq);
    }
  for (std::vector<uint64_t> &seqs : written)
    std::sort (seqs.begin (), seqs.end ());
  return written;
}

struct freed
{
  void operator() (char *bytes) const { std::free (bytes); }
};
using file_bytes = std::unique_ptr<char, freed>;

// The journal FILE of the history's folder NAME in the sync folder at
// DIR_FD, opened as the rules open a history (this account's, of one name,
// in a folder that no other account may change), up to its last whole
// line: a machine may be appending to it.
bool
read_journal_file (reading &r, int dir_fd, const std::string &name,
                   const std::string &file, file_bytes &bytes,
                   std::string_view &whole)
{
  const history_request request = {
    { dir_fd, name.c_str (), file.c_str (), &r.cache }, O_RDONLY, 0, false
  };
  history_hold hold;
  if (hold_history_file (&request, &hold) != HISTORY_OPENED)
    return false;
  char *read = nullptr;
  size_t length = 0;
  bool done = read_whole_file (hold.fd, &read, &length);
  release_history_file (&hold);
  if (!done)
    return false;
  bytes.reset (read);
  whole = std::string_view (read, length);
  whole = whole.substr (0, whole.rfind ('\n') + 1);
  return true;
}

// The text that the redactions GROUP of one entry leave it: that of each
// redaction that no other of them redacts further, as the sync has it.
// False when two of those disagree, which leaves no text safe to show (the
// sync deletes such an entry).
bool
redacted_text (const std::vector<const tombstone *> &group,
               std::string_view &text)
{
  bool found = false;
  for (const tombstone *t : group)
    {
      if (std::any_of (group.begin (), group.end (), [t] (const tombstone *u) {
            return u->before == t->id;
          }))
        continue;
      if (found && t->text != text)
        return false;
      text = t->text;
      found = true;
    }
  return found;
}

struct shown_entry
{
  const journal_entry *e;
  std::string_view text;
};

// The entries of SET that stand: deleted by no journal, redacted as their
// redactions agree.
std::vector<shown_entry>
standing_entries (const journal_set &set)
{
  std::unordered_set<entry_id, entry_id_hash> deleted;
  std::unordered_map<entry_id, std::vector<const tombstone *>, entry_id_hash>
      redactions;
  for (const tombstone &t : set.tombstones)
    if (t.redaction)
      redactions[t.target].push_back (&t);
    else
      deleted.insert (t.target);
  std::vector<shown_entry> shown;
  for (const journal_entry &e : set.entries)
    {
      std::string_view text = e.text;
      auto group = redactions.find (e.id);
      if (!deleted.count (e.id)
          && (group == redactions.end ()
              || redacted_text (group->second, text)))
        shown.push_back ({ &e, text.substr (0, text.find ('\0')) });
    }
  return shown;
}

// Hands over the entries that stand in SET, newest first (the sync's
// order, turned round: ties by machine id and sequence, those without a
// time last), each text once, each with the host it was typed on when that
// is another machine, the entry's own or its journal's (HOSTS).
bool
hand_over_standing (reading &r, const journal_set &set,
                    std::unordered_map<uint32_t, std::string_view> &hosts)
{
  std::vector<shown_entry> shown = standing_entries (set);
  auto newer = [&set] (const shown_entry &a, const shown_entry &b) {
    const journal_entry &x = *a.e, &y = *b.e;
    return std::make_tuple (x.where.time, set.machines.all[x.id.machine],
                            x.id.seq)
           > std::make_tuple (y.where.time, set.machines.all[y.id.machine],
                              y.id.seq);
  };
  std::stable_sort (shown.begin (), shown.end (), newer);
  segment_feed feed (r.box, r.source++);
  seen_texts seen;
  for (const shown_entry &s : shown)
    {
      if (s.text.find_first_not_of (" \t") == std::string_view::npos)
        continue;
      uint64_t hash = text_hash (s.text);
      if (!seen.insert (hash, s.text))
        continue;
      const journal_entry &e = *s.e;
      std::string_view host;
      if (set.machines.all[e.id.machine] != r.own)
        host = e.where.host != no_name ? set.hosts.all[e.where.host]
                                       : hosts[e.id.machine];
      if (!feed.add (s.text, hash, e.where.time == no_time ? -1 : e.where.time,
                     host))
        return false;
    }
  return feed.flush ();
}

// Reads the journals of the history's folder NAME in the sync folder DIR,
// open as DIR_FD, and hands over their entries; false once the picker has
// gone.
bool
read_history (reading &r, const std::string &dir, int dir_fd,
              const std::string &name)
{
  int fd = openat (dir_fd, name.c_str (),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return true;
  std::vector<journal_name> journals = journals_in (fd);
  close (fd);
  if (journals.empty ())
    return true;
  journal_set set;
  std::vector<std::vector<uint64_t>> written
      = written_entries (r, dir, name, set);
  known_entries known = [&written] (uint32_t machine, uint64_t seq) {
    return machine < written.size ()
           && std::binary_search (written[machine].begin (),
                                  written[machine].end (), seq);
  };
  std::vector<file_bytes> kept;
  std::unordered_map<uint32_t, std::string_view> hosts;
  for (const journal_name &j : journals)
    {
      if (stopped (r.box))
        return false;
      file_bytes bytes;
      std::string_view whole;
      journal_facts facts;
      std::string error;
      if (!read_journal_file (r, dir_fd, name, j.name, bytes, whole)
          || !read_journal (whole, j.machine, set, facts, error, known))
        {
          r.refused.push_back (dir + "/" + name + "/" + j.name);
          continue;
        }
      hosts.emplace (facts.machine, facts.host);
      kept.push_back (std::move (bytes));
    }
  return hand_over_standing (r, set, hosts);
}

// What the note says of the journals refused.
std::string
refusal_note (const std::vector<std::string> &refused)
{
  std::string note = refused.size () == 1
                         ? "a journal refused: " + refused[0]
                         : std::to_string (refused.size ())
                               + " journals refused, the first " + refused[0];
  return note + " (quorl-history sync says why)";
}

} // namespace

void
read_sync_folders (mailbox &box, int first, int all)
{
  reading r{ box, first };
  std::string error, note;
  r.have_state = open_state_folder (r.state, false, error);
  if (!r.have_state && !error.empty ())
    note = error;
  std::set<std::string> folders;
  config_folders (folders, note);
  if (r.have_state)
    {
      machine_id (r.state, "", r.own, error, false);
      state_folders (r, folders);
    }
  if (folders.empty () && note.empty ())
    note = "no sync is set up: this machine's entries alone (see "
           "quorl-history sync)";
  for (const std::string &dir : folders)
    {
      int fd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0)
        continue;
      bool going = true;
      for (const std::string &name : history_folders (fd))
        if (!(going = read_history (r, dir, fd, name)))
          break;
      close (fd);
      if (!going)
        return;
    }
  if (!r.refused.empty ())
    note = refusal_note (r.refused);
  if (!note.empty ())
    leave_note (box, note);
  hand_over (box, { all, nullptr });
}
