// The stats command: how many entries, how many of them differ, the share
// of repeats, the most used commands (an entry's first word) as a bar
// chart, and, where the sidecar has times, the entries typed each day of
// the last two weeks, for one history or every history under a root.
#include "commands.h"
#include "histories.h"
#include "quoting.h"
#include "sidecar.h"
#include "times.h"

#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// How often each text was counted, in a table of open addressing: a
// million entries, most of them different, would be a million nodes of
// their own in std::unordered_map. The texts point into the histories'
// blocks, which outlive the table.
struct counter
{
  struct slot
  {
    const char *text = nullptr; // null in a free slot
    size_t length = 0;
    size_t count = 0;
    size_t hash = 0;
  };
  std::vector<slot> slots = std::vector<slot> (1024);
  size_t used = 0;

  void add (std::string_view text);
};

void
counter::add (std::string_view text)
{
  if (2 * (used + 1) > slots.size ())
    {
      std::vector<slot> old (2 * slots.size ());
      old.swap (slots);
      for (const slot &s : old)
        if (s.text != nullptr)
          {
            size_t at = s.hash & (slots.size () - 1);
            while (slots[at].text != nullptr)
              at = (at + 1) & (slots.size () - 1);
            slots[at] = s;
          }
    }
  size_t hash = std::hash<std::string_view> () (text);
  size_t at = hash & (slots.size () - 1);
  for (;; at = (at + 1) & (slots.size () - 1))
    {
      slot &s = slots[at];
      if (s.text == nullptr)
        {
          // An empty text still needs an address that is not null.
          s = { text.data () != nullptr ? text.data () : "", text.size (), 1,
                hash };
          used++;
          return;
        }
      if (s.hash == hash && s.length == text.size ()
          && std::memcmp (s.text, text.data (), text.size ()) == 0)
        {
          s.count++;
          return;
        }
    }
}

// The days the chart of days shows, today the last.
constexpr int chart_days = 14;

// What the entries of the histories counted so far add up to: DAYS starts
// each day of the chart, and PER_DAY counts the entries typed in each.
struct tally
{
  size_t histories = 0, entries = 0;
  counter texts, commands;
  bool timed = false; // some entry has a time
  std::vector<int64_t> days = day_starts (time (nullptr), chart_days);
  std::vector<size_t> per_day = std::vector<size_t> (chart_days);
};

// The entries of C counted into T's days.
void
count_days (tally &t, const history_contexts &c)
{
  for (size_t i = 0; i < c.entries; i++)
    {
      int64_t when = c.of[i].time_ms;
      if (when == HISTORY_NO_TIME)
        continue;
      t.timed = true;
      auto after = std::upper_bound (t.days.begin (), t.days.end (), when);
      if (after != t.days.begin () && after != t.days.end ())
        t.per_day[(size_t) (after - t.days.begin () - 1)]++;
    }
}

std::string_view
first_word (std::string_view entry)
{
  size_t start = entry.find_first_not_of (" \t");
  if (start == std::string_view::npos)
    return {};
  size_t end = entry.find_first_of (" \t", start);
  return entry.substr (start, end == std::string_view::npos
                                  ? std::string_view::npos
                                  : end - start);
}

void
count_history (tally &t, std::string_view bytes)
{
  const char *cursor = bytes.data (), *end = cursor + bytes.size ();
  history_line line;
  t.histories++;
  while (next_history_line (&cursor, end, &line))
    {
      std::string_view entry (line.text, history_entry_length (&line));
      t.entries++;
      t.texts.add (entry);
      std::string_view word = first_word (entry);
      if (!word.empty ())
        t.commands.add (word);
    }
}

// A command and how often it starts an entry, to be ranked.
struct command_count
{
  std::string_view word;
  size_t count;
  list_elem elem;
};

constexpr size_t chart_rows = 10;
constexpr size_t bar_cells = 40;
constexpr size_t word_width = 24;

// A bar COUNT long where MOST fills BAR_CELLS: in eighths of a cell with
// block characters where the terminal takes UTF-8, in whole cells of '#'
// where it may not.
std::string
bar (size_t count, size_t most, bool utf8)
{
  static const char *const eighths[]
      = { "", "▏", "▎", "▍", "▌", "▋", "▊", "▉" };
  size_t parts = utf8 ? 8 : 1;
  size_t length = (count * bar_cells * parts + most / 2) / most;
  if (length == 0)
    length = 1;
  if (!utf8)
    return std::string (length, '#');
  std::string drawn;
  for (size_t cell = 0; cell < length / 8; cell++)
    drawn += "█";
  return drawn + eighths[length % 8];
}

// Whether the terminal takes UTF-8, which the bars are drawn in.
bool
takes_utf8 ()
{
  std::setlocale (LC_CTYPE, "");
  return std::strcmp (nl_langinfo (CODESET), "UTF-8") == 0;
}

// The entries of each day, a line a day: its name and date, the count and
// a bar, none for a day without entries.
void
show_days (const tally &t)
{
  if (!t.timed)
    return;
  size_t most = *std::max_element (t.per_day.begin (), t.per_day.end ());
  int digits = (int) std::to_string (most).size ();
  bool utf8 = takes_utf8 ();
  out ("last " + std::to_string (chart_days) + " days:\n");
  for (size_t day = 0; day < t.per_day.size (); day++)
    {
      char number[32];
      std::snprintf (number, sizeof number, " %*zu", digits, t.per_day[day]);
      out ("  " + format_time (t.days[day], "%a %F") + number);
      out (t.per_day[day] > 0 ? " " + bar (t.per_day[day], most, utf8) + "\n"
                              : "\n");
    }
}

void
show_chart (const tally &t)
{
  std::vector<command_count> counts;
  counts.reserve (t.commands.used);
  for (const counter::slot &s : t.commands.slots)
    if (s.text != nullptr)
      counts.push_back ({ { s.text, s.length }, s.count, {} });
  qlist::list<command_count, &command_count::elem> ranked;
  for (command_count &c : counts)
    ranked.push_back (c);
  ranked.sort ([] (const command_count &a, const command_count &b) {
    return a.count != b.count ? a.count > b.count : a.word < b.word;
  });
  std::vector<const command_count *> rows;
  size_t width = 0;
  for (const command_count &c : ranked)
    {
      if (rows.size () == chart_rows)
        break;
      rows.push_back (&c);
      width = std::max (width, std::min (columns (c.word), word_width));
    }
  if (rows.empty ())
    return;
  size_t most = rows[0]->count;
  int digits = (int) std::to_string (most).size ();
  bool utf8 = takes_utf8 ();
  out ("commands:\n");
  for (const command_count *c : rows)
    {
      char number[32];
      std::snprintf (number, sizeof number, " %*zu ", digits, c->count);
      size_t used = columns (c->word);
      out ("  ");
      out (c->word);
      out (std::string (used < width ? width - used : 0, ' '));
      out (number);
      out (bar (c->count, most, utf8) + "\n");
    }
}

void
show_tally (const tally &t, bool all)
{
  if (all)
    out ("histories: " + std::to_string (t.histories) + "\n");
  size_t repeats = t.entries - t.texts.used;
  char share[32];
  std::snprintf (share, sizeof share, "%.1f%%",
                 t.entries > 0 ? 100.0 * (double) repeats / (double) t.entries
                               : 0.0);
  out ("entries: " + std::to_string (t.entries) + "\n");
  out ("distinct: " + std::to_string (t.texts.used) + "\n");
  out (std::string ("repeats: ") + share + "\n");
  show_chart (t);
  show_days (t);
}

// Every history under ROOT counted into T, into blocks that KEEP holds;
// MISSED counts the folders the walk could not enter or read.
bool
count_all (const std::string &given, tally &t, std::deque<found_history> &keep,
           size_t &missed)
{
  std::string root;
  found_list histories;
  // The sidecar is read after the history, without its lock: a record of
  // a line appended or rewritten meanwhile does not align, and is not
  // counted.
  auto days = [&t] (const place &p, found_history &f) {
    sidecar meta;
    if (!read_held_sidecar (p, f.history.view (), meta))
      return true;
    if (meta.verdict != HISTORY_OPENED && out_of_descriptors (meta.error))
      return false;
    count_days (t, meta.contexts);
    return true;
  };
  if (!histories_under (given, root, keep, histories, missed, days))
    return false;
  for (const found_history &f : histories)
    if (f.verdict == HISTORY_OPENED)
      count_history (t, f.history.view ());
  if (t.histories == 0)
    report (quoted_for (STDERR_FILENO, root), "no history under it");
  return t.histories > 0;
}

} // namespace

int
run_stats (const arguments &args)
{
  walk_options w;
  for (const auto &[name, value] : args.options)
    walk_option (name, value, w);
  if (args.operands.size () > 1)
    return usage_error ("stats", "one PATH at most");
  if (int status = walk_usage ("stats", w, !args.operands.empty ());
      status != STATUS_DONE)
    return status;
  tally t;
  std::deque<found_history> keep;
  size_t missed = 0;
  place p;
  block history;
  sidecar meta;
  if (w.all)
    {
      if (!count_all (w.root, t, keep, missed))
        return STATUS_NONE;
    }
  else if (!locate (args.operands.empty () ? "." : args.operands[0], p)
           || !read_with_sidecar (p, history, meta))
    return STATUS_NONE;
  else
    {
      count_history (t, history.view ());
      count_days (t, meta.contexts);
    }
  show_tally (t, w.all);
  return missed == 0 ? STATUS_DONE : STATUS_NONE;
}
