/* The mark of the entry being run: formatted by the plug-in for every line
   it records, with no allocation and no stdio, into a buffer that stays in
   the environment; read and looked for by the programs the line runs. */
#include "entry_mark.h"

#include "context.h"
#include "entries.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

/* Writes NUMBER in decimal at OUT; the end of what it wrote. */
char *
put_decimal (char *out, uint64_t number)
{
  char digits[20];
  size_t count = 0;
  do
    digits[count++] = (char) ('0' + number % 10);
  while ((number /= 10) != 0);
  while (count > 0)
    *out++ = digits[--count];
  return out;
}

char *
put_hex32 (char *out, uint32_t number)
{
  for (int shift = 28; shift >= 0; shift -= 4)
    *out++ = "0123456789abcdef"[(number >> shift) & 0xf];
  return out;
}

/* Reads the decimal number at *TEXT, then the separator END, into *NUMBER
   and moves *TEXT past both; false on anything else, or a number past
   64 bits. */
bool
take_decimal (const char **text, char end, uint64_t *number)
{
  const char *at = *text;
  uint64_t value = 0;
  if (*at < '0' || *at > '9')
    return false;
  for (; *at >= '0' && *at <= '9'; at++)
    {
      uint64_t digit = (uint64_t) (*at - '0');
      if (value > (UINT64_MAX - digit) / 10)
        return false;
      value = value * 10 + digit;
    }
  if (*at != end)
    return false;
  *number = value;
  *text = at + (end != '\0' ? 1 : 0);
  return true;
}

bool
take_hex32 (const char *text, uint32_t *number)
{
  uint32_t value = 0;
  for (int i = 0; i < 8; i++)
    {
      char c = text[i];
      uint32_t digit = c >= '0' && c <= '9'   ? (uint32_t) (c - '0')
                       : c >= 'a' && c <= 'f' ? (uint32_t) (c - 'a' + 10)
                                              : 16;
      if (digit == 16)
        return false;
      value = value << 4 | digit;
    }
  *number = value;
  return text[8] == '\0';
}

/* Whether an entry of MARK's length and hash starts at AT, a line's start
   in the LENGTH bytes at BYTES, and ends a line; no entry starts at the
   end. */
bool
holds_marked (const struct history_entry_mark *mark, const char *bytes,
              size_t length, size_t at)
{
  if (at >= length || mark->length > length - at)
    return false;
  size_t end = at + (size_t) mark->length;
  return (end == length || bytes[end] == '\n')
         && history_context_hash (bytes + at, (size_t) mark->length)
                == mark->hash;
}

bool
starts_line (const char *bytes, size_t at)
{
  return at == 0 || bytes[at - 1] == '\n';
}

/* The newest line start at or before LIMIT that holds MARK's entry, or
   -1. */
ptrdiff_t
newest_marked (const struct history_entry_mark *mark, const char *bytes,
               size_t length, size_t limit)
{
  size_t at = limit < length ? limit : length;
  for (;;)
    {
      const char *newline = (const char *) memrchr (bytes, '\n', at);
      size_t start = newline != nullptr ? (size_t) (newline - bytes) + 1 : 0;
      if (holds_marked (mark, bytes, length, start))
        return (ptrdiff_t) start;
      if (start == 0)
        return -1;
      at = start - 1;
    }
}

} // namespace

void
format_entry_mark (char *out, const struct history_entry_mark *mark)
{
  memcpy (out, HISTORY_ENTRY_VARIABLE "=", sizeof HISTORY_ENTRY_VARIABLE);
  out += sizeof HISTORY_ENTRY_VARIABLE;
  *out = '\0';
  if (mark == nullptr)
    return;
  const struct history_identity *id = &mark->identity;
  const uint64_t numbers[] = { (uint64_t) mark->shell,
                               (uint64_t) id->folder_dev,
                               (uint64_t) id->folder_ino,
                               (uint64_t) id->file_dev,
                               (uint64_t) id->file_ino,
                               mark->offset,
                               mark->length };
  for (uint64_t number : numbers)
    {
      out = put_decimal (out, number);
      *out++ = ':';
    }
  *put_hex32 (out, mark->hash) = '\0';
}

bool
parse_entry_mark (const char *value, struct history_entry_mark *mark)
{
  uint64_t numbers[7];
  for (uint64_t &number : numbers)
    if (!take_decimal (&value, ':', &number))
      return false;
  /* No process is numbered 0, nor past what pid_t holds. */
  if (numbers[0] == 0 || numbers[0] > (uint64_t) INT32_MAX)
    return false;
  mark->shell = (pid_t) numbers[0];
  mark->identity = { (dev_t) numbers[1], (ino_t) numbers[2],
                     (dev_t) numbers[3], (ino_t) numbers[4] };
  mark->offset = numbers[5];
  mark->length = numbers[6];
  return take_hex32 (value, &mark->hash);
}

bool
own_entry_mark (struct history_entry_mark *mark)
{
  const char *value = getenv (HISTORY_ENTRY_VARIABLE);
  return value != nullptr && parse_entry_mark (value, mark)
         && mark->shell == getppid ();
}

bool
find_marked_entries (const struct history_entry_mark *mark,
                     const struct history_identity *held, const char *bytes,
                     size_t length, size_t *first, size_t *count)
{
  const struct history_identity *id = &mark->identity;
  if (id->folder_dev != held->folder_dev || id->folder_ino != held->folder_ino)
    return false;
  bool same_file
      = id->file_dev == held->file_dev && id->file_ino == held->file_ino;
  ptrdiff_t start = -1;
  if (same_file && mark->offset <= length
      && starts_line (bytes, (size_t) mark->offset)
      && holds_marked (mark, bytes, length, (size_t) mark->offset))
    start = (ptrdiff_t) mark->offset;
  else
    start = newest_marked (mark, bytes, length, (size_t) mark->offset);
  if (start < 0)
    return false;
  *first = count_newlines (bytes, bytes + start);
  *count = 1 + count_newlines (bytes + start, bytes + start + mark->length);
  return true;
}
