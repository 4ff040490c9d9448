// Moments read and shown through the C library's own calendar: strptime
// reads the ISO forms, mktime makes local times of them (a day of 23 or 25
// hours included), strftime writes them.
#include "times.h"

#include <cctype>
#include <cstdlib>

namespace
{

constexpr int64_t minute_ms = 60 * 1000;

// The local midnight of the day OFFSET days after the one NOW is in, in
// milliseconds.
int64_t
midnight (time_t now, int offset)
{
  struct tm day;
  localtime_r (&now, &day);
  day.tm_mday += offset;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return (int64_t) mktime (&day) * 1000;
}

// A number and a unit, as "30m", into MS before NOW.
bool
parse_ago (const std::string &when, time_t now, int64_t *ms)
{
  if (when.size () < 2 || when.size () > 9
      || !std::isdigit ((unsigned char) when[0]))
    return false;
  char *end;
  long long count = std::strtoll (when.c_str (), &end, 10);
  int64_t unit = *end == 'm'   ? minute_ms
                 : *end == 'h' ? 60 * minute_ms
                 : *end == 'd' ? 24 * 60 * minute_ms
                               : 0;
  if (unit == 0 || end[1] != '\0')
    return false;
  *ms = (int64_t) now * 1000 - count * unit;
  return true;
}

// Whether FIELDS, once mktime or timegm made them whole, still name the day
// and the time that were read: 2025-02-30 is no day.
bool
same_moment (const struct tm &read, const struct tm &made)
{
  return read.tm_year == made.tm_year && read.tm_mon == made.tm_mon
         && read.tm_mday == made.tm_mday && read.tm_hour == made.tm_hour
         && read.tm_min == made.tm_min && read.tm_sec == made.tm_sec;
}

// An ISO date, or date and time, into MS.
bool
parse_iso (const std::string &when, int64_t *ms)
{
  struct tm fields = {};
  const char *rest = strptime (when.c_str (), "%Y-%m-%d", &fields);
  if (rest == nullptr || when.size () < 10)
    return false;
  if (*rest == 'T' || *rest == ' ')
    {
      rest = strptime (rest + 1, "%H:%M", &fields);
      if (rest != nullptr && *rest == ':')
        rest = strptime (rest + 1, "%S", &fields);
      if (rest == nullptr)
        return false;
    }
  bool zoned = *rest != '\0';
  struct tm zone = {};
  if (zoned && ((rest = strptime (rest, "%z", &zone)) == nullptr || *rest))
    return false;
  struct tm made = fields;
  made.tm_isdst = -1;
  time_t seconds = zoned ? timegm (&made) - zone.tm_gmtoff : mktime (&made);
  if (!same_moment (fields, made))
    return false;
  *ms = (int64_t) seconds * 1000;
  return true;
}

} // namespace

bool
parse_when (const std::string &when, time_t now, int64_t *ms,
            std::string &error)
{
  if (when == "today" || when == "yesterday")
    {
      *ms = midnight (now, when == "today" ? 0 : -1);
      return true;
    }
  if (parse_ago (when, now, ms) || parse_iso (when, ms))
    return true;
  error = "'" + when
          + "' is no time: give a date (2025-01-31), a date and time "
            "(2025-01-31T09:30), today, yesterday, or a time ago (30m, 2h, "
            "3d)";
  return false;
}

std::string
format_time (int64_t ms, const std::string &format)
{
  // Floored, so that a moment before 1970 falls in its own second.
  time_t seconds = (time_t) (ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm local;
  if (localtime_r (&seconds, &local) == nullptr)
    return "";
  // A space in front tells an empty result from one that did not fit.
  std::string spaced = " " + format;
  std::string out (64, '\0');
  for (;;)
    {
      size_t length
          = strftime (out.data (), out.size (), spaced.c_str (), &local);
      if (length > 0)
        return out.substr (1, length - 1);
      if (out.size () > 4096)
        return "";
      out.resize (out.size () * 2);
    }
}

std::vector<int64_t>
day_starts (time_t now, int days)
{
  std::vector<int64_t> starts;
  for (int k = days - 1; k >= -1; k--)
    starts.push_back (midnight (now, -k));
  return starts;
}
