// Histories planted with their sidecars for the tests of what quorl-history
// does with each entry's time, origin and duration: the sidecar written by
// the library's own writer, as the plug-in and every change write one, and
// moments named as a user names them, in local time.
#ifndef TESTS_TIMED_HISTORY_H
#define TESTS_TIMED_HISTORY_H

#include "context.h"
#include "tool_harness.h"

#include <ctime>
#include <string>
#include <vector>

namespace harness
{

// An entry: its text, and when it was typed in milliseconds since the
// epoch (none: no context), in which of the history's origins (none: only
// a time), and how long it ran (0: not known).
struct timed_entry
{
  std::string text;
  int64_t when = HISTORY_NO_TIME;
  uint32_t origin = HISTORY_NO_ORIGIN;
  uint64_t duration_ms = 0;
};

// The history of ENTRIES, a line each.
inline std::string
history_of (const std::vector<timed_entry> &entries)
{
  std::string bytes;
  for (const timed_entry &e : entries)
    bytes += e.text + "\n";
  return bytes;
}

// The sidecar of the history of ENTRIES, naming ORIGINS.
inline std::string
sidecar_of (const std::vector<timed_entry> &entries,
            const std::vector<history_origin> &origins)
{
  std::string history = history_of (entries);
  std::vector<history_context> contexts;
  std::vector<uint64_t> durations;
  for (const timed_entry &e : entries)
    {
      contexts.push_back ({ e.when, e.origin });
      durations.push_back (e.duration_ms);
    }
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_TRUE (write_history_context_durations (
      history.data (), history.size (), contexts.data (), durations.data (),
      contexts.size (), origins.data (), origins.size (), &bytes, &length));
  std::string sidecar (bytes != nullptr ? bytes : "", length);
  free (bytes);
  return sidecar;
}

// A history of ENTRIES under the folder HOME with its sidecar, both the
// user's alone.
inline void
plant_timed (const std::string &home, const std::vector<timed_entry> &entries,
             const std::vector<history_origin> &origins = {})
{
  plant_history (home, history_of (entries));
  std::string meta = home + "/plugins/.history" HISTORY_CONTEXT_SUFFIX;
  write_file (meta, sidecar_of (entries, origins));
  chmod (meta.c_str (), 0600);
}

// NOW's local day moved by DAYS, at HOUR o'clock, in milliseconds.
inline int64_t
local_day_at (time_t now, int days, int hour)
{
  struct tm day;
  localtime_r (&now, &day);
  day.tm_mday += days;
  day.tm_hour = hour;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return (int64_t) mktime (&day) * 1000;
}

// The local time YEAR-MONTH-DAY HOUR:MINUTE, in milliseconds.
inline int64_t
local_time (int year, int month, int day, int hour, int minute)
{
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return (int64_t) mktime (&t) * 1000;
}

// MS as FORMAT makes it in local time.
inline std::string
local_words (int64_t ms, const char *format)
{
  time_t seconds = (time_t) (ms / 1000);
  struct tm t;
  localtime_r (&seconds, &t);
  char words[128];
  return std::string (words, strftime (words, sizeof words, format, &t));
}

} // namespace harness

#endif
