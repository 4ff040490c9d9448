// Feeds any bytes to the secrets' rules, as a history's block and line by
// line: every span must lie within its line, in order and apart, the mask
// must be the line with each span as *** within the room it was given, and
// the block scan must stop at every line where the rules find a secret. A
// pattern that runs into PCRE2's limits is allowed, and said by -1;
// anything else wrong is a finding.
#include "secrets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

void
fail (const char *what)
{
  std::fprintf (stderr, "secrets_fuzzer: %s\n", what);
  std::abort ();
}

// The spans of the LENGTH bytes at TEXT, checked; false when the rules
// cannot be run on them.
bool
spans_of (const char *text, size_t length, std::vector<secret_span> &spans)
{
  spans.resize (4);
  long count = find_secrets (text, length, spans.data (), spans.size ());
  if (count > (long) spans.size ())
    {
      spans.resize ((size_t) count);
      if (find_secrets (text, length, spans.data (), spans.size ()) != count)
        fail ("a second call found another number of secrets");
    }
  if (count < 0)
    return false;
  spans.resize ((size_t) count);
  for (size_t i = 0; i < spans.size (); i++)
    {
      if (spans[i].start >= spans[i].end || spans[i].end > length)
        fail ("a span outside its line, or empty");
      if (i > 0 && spans[i].start <= spans[i - 1].end)
        fail ("spans out of order, or touching");
      if (spans[i].rule >= secret_rule_count ())
        fail ("a span of no rule");
    }
  return true;
}

// The mask of the LENGTH bytes at TEXT: each span written as ***, the rest
// as it was, within the room that masked_size gives.
void
check_mask (const char *text, size_t length,
            const std::vector<secret_span> &spans)
{
  size_t room = masked_size (length, spans.size (), 3);
  std::string masked (room + 1, '\x7f');
  size_t written = mask_secrets (text, length, spans.data (), spans.size (),
                                 "***", 3, masked.data ());
  if (written > room || masked[room] != '\x7f')
    fail ("the mask wrote past its room");
  std::string expected;
  size_t kept = 0;
  for (const secret_span &s : spans)
    {
      expected.append (text + kept, s.start - kept);
      expected += "***";
      kept = s.end;
    }
  expected.append (text + kept, length - kept);
  if (masked.compare (0, written, expected) != 0
      || written != expected.size ())
    fail ("the mask is not the line with each span as ***");
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const char *block = (const char *) data, *end = block + size;
  std::vector<const char *> holding;
  for (const char *line = block; line < end;)
    {
      const char *newline
          = (const char *) memchr (line, '\n', (size_t) (end - line));
      const char *stop = newline != nullptr ? newline : end;
      std::vector<secret_span> spans;
      if (spans_of (line, (size_t) (stop - line), spans) && !spans.empty ())
        {
          holding.push_back (line);
          check_mask (line, (size_t) (stop - line), spans);
        }
      line = newline != nullptr ? newline + 1 : end;
    }
  size_t next = 0;
  for (const char *cursor = block; cursor < end;)
    {
      const char *line = next_secret_line (cursor, (size_t) (end - cursor));
      while (next < holding.size () && holding[next] < (line ? line : end))
        {
          fail ("the block scan passed over a line that holds a secret");
          next++;
        }
      if (line == nullptr)
        break;
      if (next < holding.size () && holding[next] == line)
        next++;
      const char *newline
          = (const char *) memchr (line, '\n', (size_t) (end - line));
      cursor = newline != nullptr ? newline + 1 : end;
    }
  if (next != holding.size ())
    fail ("the block scan ended before a line that holds a secret");
  return 0;
}
