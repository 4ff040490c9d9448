// Times as the commands take them from a user and show them: the moments
// that --since and --until name, an entry's time in a strftime format, and
// the days that stats counts entries in, all in local time.
#ifndef TOOL_TIMES_H
#define TOOL_TIMES_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The moment WHEN names, in milliseconds since the epoch, into *MS: an ISO
// date (its midnight) or date and time (YYYY-MM-DD, then T or a space and
// HH:MM or HH:MM:SS, then Z or an offset such as +02:00 where it is not
// local time), "today" or "yesterday" (its midnight), or a time ago from
// NOW: a number and m, h or d. False, with why in ERROR, for anything else.
bool parse_when (const std::string &when, time_t now, int64_t *ms,
                 std::string &error);

// The local time of MS as FORMAT, strftime's, makes it.
std::string format_time (int64_t ms, const std::string &format);

// The local midnights that start each of the DAYS days up to the one NOW
// is in, the oldest first, and the next one after them: DAYS + 1 moments in
// milliseconds, so that day K runs from the K-th to the next.
std::vector<int64_t> day_starts (time_t now, int days);

#endif
