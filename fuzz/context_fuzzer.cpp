// The input is a history and a sidecar beside it: its first two bytes give
// the history's length, the history follows, then the sidecar. Whatever the
// sidecar says, what the reader trusts, written again as a whole sidecar
// and read back, must give every entry the very same context, with no
// record left that does not align; and that sidecar written once more must
// be the same bytes. So the writer and the reader agree on every escape of
// a host or folder and every field, and nothing trusted was trusted by
// mistake of the parse.
#include "context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

[[noreturn]] void
fail (const char *what, size_t entry)
{
  std::fprintf (stderr, "context_fuzzer: %s (entry %zu)\n", what, entry + 1);
  std::abort ();
}

std::string
written (const std::string &history, const history_contexts &c)
{
  char *bytes = nullptr;
  size_t length = 0;
  if (!write_history_context (history.data (), history.size (), c.of,
                              c.entries, c.origins, c.origin_count, &bytes,
                              &length))
    fail ("what was read cannot be written", 0);
  std::string sidecar (bytes, length);
  free (bytes);
  return sidecar;
}

std::string
word (const char *text, size_t length)
{
  return text != nullptr ? "+" + std::string (text, length) : "-";
}

// Whether entry I has the same context in A as in B, its origin compared by
// what it says, not by its place among the origins.
bool
same (const history_contexts &a, const history_contexts &b, size_t i)
{
  const history_context &x = a.of[i], &y = b.of[i];
  if (x.time_ms != y.time_ms
      || (x.origin == HISTORY_NO_ORIGIN) != (y.origin == HISTORY_NO_ORIGIN))
    return false;
  if (x.origin == HISTORY_NO_ORIGIN)
    return true;
  const history_origin &o = a.origins[x.origin], &p = b.origins[y.origin];
  return o.session == p.session
         && word (o.host, o.host_length) == word (p.host, p.host_length)
         && word (o.folder, o.folder_length)
                == word (p.folder, p.folder_length);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const unsigned char *data, size_t size)
{
  if (size < 2)
    return 0;
  size_t split = 2 + ((size_t) data[0] | (size_t) data[1] << 8);
  if (split > size)
    split = size;
  std::string history ((const char *) data + 2, split - 2);
  std::string sidecar ((const char *) data + split, size - split);
  history_contexts read, again;
  if (!align_history_context (sidecar.data (), sidecar.size (),
                              history.data (), history.size (), &read))
    return 0;
  if (read.kind != HISTORY_CONTEXT_READ && read.with_context != 0)
    fail ("context from a sidecar not read", 0);
  std::string rewritten = written (history, read);
  if (!align_history_context (rewritten.data (), rewritten.size (),
                              history.data (), history.size (), &again))
    fail ("the sidecar written cannot be read", 0);
  if (again.entries != read.entries || again.misaligned != 0
      || again.records != read.with_context
      || again.with_context != read.with_context)
    fail ("the sidecar written does not align whole", 0);
  for (size_t i = 0; i < read.entries; i++)
    if (!same (read, again, i))
      fail ("an entry's context changed through the writer", i);
  if (written (history, again) != rewritten)
    fail ("the sidecar written again is other bytes", 0);
  free_history_contexts (&read);
  free_history_contexts (&again);
  return 0;
}
