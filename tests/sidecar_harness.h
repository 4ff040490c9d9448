// The sidecar beside a history as the tests read it: each entry's context,
// through the library's own reader, against the history's bytes. A test
// that includes this links history_file.
#ifndef TESTS_SIDECAR_HARNESS_H
#define TESTS_SIDECAR_HARNESS_H

#include "context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace harness
{

// An entry's context, or none when TYPED is false.
struct entry_context
{
  bool typed = false;
  int64_t time = 0;
  uint64_t session = 0;
  std::string host, folder;
};

struct sidecar_read
{
  std::vector<entry_context> of; // one an entry of the history
  size_t records = 0, misaligned = 0;
  history_context_kind kind = HISTORY_CONTEXT_ABSENT;
};

inline sidecar_read
contexts_of (const std::string &history, const std::string &sidecar)
{
  sidecar_read read;
  history_contexts c;
  if (!align_history_context (sidecar.data (), sidecar.size (),
                              history.data (), history.size (), &c))
    return read;
  for (size_t i = 0; i < c.entries; i++)
    {
      entry_context e;
      e.typed = c.of[i].time_ms != HISTORY_NO_TIME;
      e.time = c.of[i].time_ms;
      if (c.of[i].origin != HISTORY_NO_ORIGIN)
        {
          const history_origin &o = c.origins[c.of[i].origin];
          e.session = o.session;
          if (o.host != nullptr)
            e.host.assign (o.host, o.host_length);
          if (o.folder != nullptr)
            e.folder.assign (o.folder, o.folder_length);
        }
      read.of.push_back (e);
    }
  read.records = c.records;
  read.misaligned = c.misaligned;
  read.kind = c.kind;
  free_history_contexts (&c);
  return read;
}

} // namespace harness

#endif
