// The sidecar's format, as the library writes it byte for byte and reads it
// back against a history: a table of sidecars beside histories, each with
// the context every entry must get and the records that must not be
// trusted.
#include "context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// A history of five entries, an empty one among them, and the contexts the
// format is shown with: an origin whose host and folder need escapes, one
// that knows no session or host and whose folder is "-", a time without
// an origin, and an entry without context.
const std::string five = "ls\n\na b\ncd /tmp\nx\n";
const history_origin origins[] = {
  { 0x9f2c41aa0b1c2d3eULL, "lap top", 7, "/home/me/a\\b", 12 },
  { 0, nullptr, 0, "-", 1 },
};
const std::vector<history_context> contexts = {
  { 1735689600123LL, 0 },
  { 1735689600456LL, 0 },
  { HISTORY_NO_TIME, HISTORY_NO_ORIGIN },
  { 1735689601000LL, 1 },
  { 5, HISTORY_NO_ORIGIN },
};
// The hashes are xxh32sum's of each entry's bytes.
const std::string five_sidecar = "quorl-history-meta 1\n"
                                 "C 21 9f2c41aa0b1c2d3e lap\\x20top "
                                 "/home/me/a\\\\b\n"
                                 "E 0 2 4e9ca534 1735689600123 21\n"
                                 "E 3 0 02cc5d05 1735689600456 21\n"
                                 "C 132 - - \\x2d\n"
                                 "E 8 7 cacd4e11 1735689601000 132\n"
                                 "E 16 1 2ec430ea 5 -\n";

std::string
written (const std::string &history, const std::vector<history_context> &of,
         const history_origin *given, size_t count)
{
  char *bytes = nullptr;
  size_t length = 0;
  EXPECT_TRUE (write_history_context (history.data (), history.size (),
                                      of.data (), of.size (), given, count,
                                      &bytes, &length));
  std::string sidecar (bytes != nullptr ? bytes : "", length);
  free (bytes);
  return sidecar;
}

// Each entry's context in words: its time and its origin's folder, or "-".
std::vector<std::string>
described (const history_contexts &c)
{
  std::vector<std::string> words;
  for (size_t i = 0; i < c.entries; i++)
    {
      const history_context &e = c.of[i];
      if (e.time_ms == HISTORY_NO_TIME)
        {
          words.push_back ("-");
          continue;
        }
      std::string folder = "no origin";
      if (e.origin != HISTORY_NO_ORIGIN)
        {
          const history_origin &o = c.origins[e.origin];
          folder = o.folder != nullptr
                       ? std::string (o.folder, o.folder_length)
                       : "no folder";
        }
      words.push_back (std::to_string (e.time_ms) + " " + folder);
    }
  return words;
}

TEST (HistoryContext, WritesEachOriginOnceBeforeTheRecordsThatNameIt)
{
  EXPECT_EQ (history_context_hash ("", 0), 0x02cc5d05u);
  EXPECT_EQ (history_context_hash ("abc", 3), 0x32d153ffu);
  EXPECT_EQ (written (five, contexts, origins, 2), five_sidecar);

  char *bytes = nullptr;
  size_t length = 0;
  std::vector<history_context> short_by_one (contexts.begin (),
                                             contexts.end () - 1);
  errno = 0;
  EXPECT_FALSE (write_history_context (
      five.data (), five.size (), short_by_one.data (), short_by_one.size (),
      origins, 2, &bytes, &length));
  EXPECT_EQ (errno, EINVAL);
}

TEST (HistoryContext, ReadsBackWhatItWrote)
{
  history_contexts c;
  ASSERT_TRUE (align_history_context (five_sidecar.data (),
                                      five_sidecar.size (), five.data (),
                                      five.size (), &c));
  EXPECT_EQ (c.kind, HISTORY_CONTEXT_READ);
  EXPECT_EQ (c.entries, 5u);
  EXPECT_EQ (c.records, 4u);
  EXPECT_EQ (c.with_context, 4u);
  EXPECT_EQ (c.misaligned, 0u);
  ASSERT_EQ (c.origin_count, 2u);
  for (size_t i = 0; i < contexts.size (); i++)
    {
      EXPECT_EQ (c.of[i].time_ms, contexts[i].time_ms) << i;
      EXPECT_EQ (c.of[i].origin, contexts[i].origin) << i;
    }
  const history_origin &first = c.origins[0], &second = c.origins[1];
  EXPECT_EQ (first.session, 0x9f2c41aa0b1c2d3eULL);
  EXPECT_EQ (std::string (first.host, first.host_length), "lap top");
  EXPECT_EQ (std::string (first.folder, first.folder_length), "/home/me/a\\b");
  EXPECT_EQ (second.session, 0u);
  EXPECT_EQ (second.host, nullptr);
  EXPECT_EQ (std::string (second.folder, second.folder_length), "-");
  // What was read writes the very same bytes again.
  EXPECT_EQ (
      written (five, { c.of, c.of + c.entries }, c.origins, c.origin_count),
      five_sidecar);
  free_history_contexts (&c);
}

// A record for the entry of LENGTH bytes at OFFSET of HISTORY, typed at
// TIME in the origin LABEL ("-" for none), hashed as it is there.
std::string
record (const std::string &history, size_t offset, size_t length,
        long long time, const std::string &label = "21")
{
  char hash[9];
  std::snprintf (hash, sizeof hash, "%08x",
                 history_context_hash (history.data () + offset, length));
  return "E " + std::to_string (offset) + " " + std::to_string (length) + " "
         + hash + " " + std::to_string (time) + " " + label + "\n";
}

const std::string header = "quorl-history-meta 1\n";
const std::string origin = "C 21 00000000000000aa host /f\n";
const std::string three = "ls\nmake\ngit push\n";
const std::string three_records = record (three, 0, 2, 1000)
                                  + record (three, 3, 4, 2000)
                                  + record (three, 8, 8, 3000);
const std::string three_sidecar = header + origin + three_records;

struct sidecar_case
{
  const char *what;
  std::string history, sidecar;
  std::vector<std::string> expected; // each entry's context, as described
  size_t misaligned;
  history_context_kind kind = HISTORY_CONTEXT_READ;
};

TEST (HistoryContext, TrustsOnlyTheRecordsThatMatchTheirEntries)
{
  const std::string all[] = { "1000 /f", "2000 /f", "3000 /f" };
  const std::string cut = three_sidecar.substr (0, three_sidecar.size () - 2);
  const std::string edited = "ls\nmake all\ngit push\n";
  const std::string inner = "ls\na\nb\n";
  const std::vector<sidecar_case> cases = {
    { "aligned", three, three_sidecar, { all[0], all[1], all[2] }, 0 },
    { "no sidecar", three, "", { "-", "-", "-" }, 0, HISTORY_CONTEXT_ABSENT },
    { "a record lost between the entry's write and its own",
      three + "ls -l\n",
      three_sidecar,
      { all[0], all[1], all[2], "-" },
      0 },
    { "an entry edited by hand, its length kept",
      "ls\nmike\ngit push\n",
      three_sidecar,
      { all[0], "-", all[2] },
      1 },
    { "an entry edited by hand, made longer: the next record points into it",
      edited,
      three_sidecar,
      { all[0], "-", "-" },
      2 },
    { "the last record cut short in its origin's label",
      three,
      cut,
      { all[0], all[1], "-" },
      1 },
    { "the last record cut short in its hash",
      three,
      header + origin + record (three, 0, 2, 1000) + record (three, 3, 4, 2000)
          + "E 8 8 3e",
      { all[0], all[1], "-" },
      1 },
    { "a record not at the start of an entry",
      three,
      header + origin + record (three, 1, 1, 1000),
      { "-", "-", "-" },
      1 },
    { "a record not ending where its entry does",
      three,
      header + origin + record (three, 3, 3, 1000),
      { "-", "-", "-" },
      1 },
    { "a record past the history's end",
      three,
      header + origin + record (three + "abc\n", 17, 3, 1000),
      { "-", "-", "-" },
      1 },
    { "a second record for one entry",
      three,
      three_sidecar + record (three, 0, 2, 9000),
      { all[0], all[1], all[2] },
      1 },
    { "a record whose hash is no hash",
      three,
      header + origin + "E 0 2 zzzzzzzz 1000 21\n",
      { "-", "-", "-" },
      1 },
    { "a line typed with a newline inside, two entries of one record",
      inner,
      header + origin + record (inner, 0, 2, 1000)
          + record (inner, 3, 3, 2000),
      { all[0], all[1], all[1] },
      0 },
    { "records in another order than their entries",
      three,
      header + origin + record (three, 8, 8, 3000) + record (three, 0, 2, 1000)
          + record (three, 3, 4, 2000),
      { all[0], all[1], all[2] },
      0 },
    { "the history's last line without its newline",
      "ls\nmake",
      header + origin + record ("ls\nmake", 3, 4, 2000),
      { "-", all[1] },
      0 },
    { "records naming no origin, or one never stated",
      three,
      header + record (three, 0, 2, 1000, "-") + record (three, 3, 4, 2000),
      { "1000 no origin", "2000 no origin", "-" },
      0 },
    { "fields and lines that a later version may add",
      three,
      header + origin + "D whatever comes\n\n"
          + record (three, 0, 2, 1000)
                .insert (record (three, 0, 2, 1000).size () - 1, " 42 x"),
      { all[0], "-", "-" },
      0 },
    { "another format",
      three,
      "ls 1000\n" + three_records,
      { "-", "-", "-" },
      0,
      HISTORY_CONTEXT_FOREIGN },
    { "a later version",
      three,
      "quorl-history-meta 2\n" + origin + three_records,
      { "-", "-", "-" },
      0,
      HISTORY_CONTEXT_FOREIGN },
  };
  for (const sidecar_case &t : cases)
    {
      SCOPED_TRACE (t.what);
      history_contexts c;
      ASSERT_TRUE (align_history_context (t.sidecar.data (), t.sidecar.size (),
                                          t.history.data (), t.history.size (),
                                          &c));
      EXPECT_EQ (described (c), t.expected);
      EXPECT_EQ (c.misaligned, t.misaligned);
      EXPECT_EQ (c.kind, t.kind);
      size_t with = 0;
      for (const std::string &e : t.expected)
        with += e != "-";
      EXPECT_EQ (c.with_context, with);
      free_history_contexts (&c);
    }
}

// The first byte of each entry of HISTORY, its lines.
std::vector<uint64_t>
entry_starts (const std::string &history)
{
  std::vector<uint64_t> starts;
  for (size_t at = 0; at < history.size ();
       at = history.find ('\n', at) == std::string::npos
                ? history.size ()
                : history.find ('\n', at) + 1)
    starts.push_back (at);
  return starts;
}

// What a look-up gave, against the whole alignment.
enum look_up_outcome
{
  SAME,      // every entry's context as the alignment gives it
  GAVE_UP,   // false, with EINVAL
  SOME_NONE, // some entries none where the alignment has one, no other
};

// Looks up the entries at OFFSETS of HISTORY in SIDECAR, and holds what it
// found to what align_history_context gives the same entries, origin by
// origin: a context it gives is always the alignment's.
look_up_outcome
looks_up_as_it_aligns (const std::string &history, const std::string &sidecar,
                       const std::vector<uint64_t> &offsets)
{
  history_contexts all, found;
  EXPECT_TRUE (align_history_context (sidecar.data (), sidecar.size (),
                                      history.data (), history.size (), &all));
  errno = 0;
  bool looked_up = look_up_history_contexts (
      sidecar.data (), sidecar.size (), history.data (), history.size (),
      offsets.data (), offsets.size (), &found);
  if (!looked_up)
    {
      EXPECT_EQ (errno, EINVAL);
    }
  look_up_outcome outcome = looked_up ? SAME : GAVE_UP;
  std::vector<uint64_t> starts = entry_starts (history);
  for (size_t i = 0; looked_up && i < offsets.size (); i++)
    {
      SCOPED_TRACE ("entry at " + std::to_string (offsets[i]));
      size_t entry
          = (size_t) (std::find (starts.begin (), starts.end (), offsets[i])
                      - starts.begin ());
      const history_context &a = all.of[entry], &f = found.of[i];
      if (f.time_ms == HISTORY_NO_TIME && a.time_ms != HISTORY_NO_TIME)
        {
          outcome = SOME_NONE;
          continue;
        }
      EXPECT_EQ (f.time_ms, a.time_ms);
      EXPECT_EQ (f.origin == HISTORY_NO_ORIGIN, a.origin == HISTORY_NO_ORIGIN);
      if (f.origin != HISTORY_NO_ORIGIN && a.origin != HISTORY_NO_ORIGIN)
        {
          const history_origin &fo = found.origins[f.origin],
                               &ao = all.origins[a.origin];
          EXPECT_EQ (fo.session, ao.session);
          EXPECT_EQ (std::string (fo.folder, fo.folder_length),
                     std::string (ao.folder, ao.folder_length));
        }
      EXPECT_EQ (found.durations[i],
                 all.durations != nullptr ? all.durations[entry] : 0);
    }
  if (looked_up)
    free_history_contexts (&found);
  free_history_contexts (&all);
  return outcome;
}

// The look-up that a search makes for its hits gives each entry what the
// whole alignment gives it, on every sidecar of the table above, for every
// entry, unless it gave up on what no writer leaves; records out of order,
// which it does not read all of, may leave an entry without context there,
// never with another's. And on a sidecar of thousands of records, with hand
// edits, where it jumps and searches.
TEST (HistoryContext, LooksUpTheRecordsOfAFewEntriesAsItAlignsThemAll)
{
  const std::string inner = "ls\na\nb\n";
  struct case_
  {
    const char *what;
    std::string history, sidecar;
    look_up_outcome outcome;
  };
  const std::vector<case_> cases = {
    { "aligned", three, three_sidecar, SAME },
    { "no sidecar", three, "", SAME },
    { "a record lost", three + "ls -l\n", three_sidecar, SAME },
    { "an entry edited by hand", "ls\nmike\ngit push\n", three_sidecar, SAME },
    { "an entry made longer, the next record pointing into it",
      "ls\nmake all\ngit push\n", three_sidecar, GAVE_UP },
    { "cut short", three, three_sidecar.substr (0, three_sidecar.size () - 2),
      SAME },
    { "a second record for one entry, right after the first", three,
      header + origin + record (three, 0, 2, 1000) + record (three, 0, 2, 9000)
          + record (three, 3, 4, 2000),
      GAVE_UP },
    { "a second record for one entry, further on", three,
      three_sidecar + record (three, 0, 2, 9000), SAME },
    { "records in another order", three,
      header + origin + record (three, 8, 8, 3000) + record (three, 0, 2, 1000)
          + record (three, 3, 4, 2000),
      SOME_NONE },
    { "a line typed with a newline inside", inner,
      header + origin + record (inner, 0, 2, 1000)
          + record (inner, 3, 3, 2000),
      GAVE_UP },
    { "another format", three, "ls 1000\n" + three_records, SAME },
    { "no origin", three,
      header + record (three, 0, 2, 1000, "-") + record (three, 3, 4, 2000),
      SAME },
  };
  for (const case_ &c : cases)
    {
      SCOPED_TRACE (c.what);
      EXPECT_EQ (looks_up_as_it_aligns (c.history, c.sidecar,
                                        entry_starts (c.history)),
                 c.outcome);
    }

  // Five thousand entries in two origins, a few without records, some with
  // durations, and a few edited by hand.
  std::string history;
  std::vector<history_context> of;
  std::vector<uint64_t> durations;
  for (int i = 0; i < 5000; i++)
    {
      history += "command " + std::to_string (i * 7919 % 1000) + "\n";
      of.push_back (
          i % 97 == 5 ? history_context{ HISTORY_NO_TIME, HISTORY_NO_ORIGIN }
                      : history_context{ 1000LL * i, (uint32_t) (i / 2500) });
      durations.push_back (i % 3 == 0 ? 1000 * (uint64_t) i : 0);
    }
  char *bytes = nullptr;
  size_t length = 0;
  ASSERT_TRUE (write_history_context_durations (
      history.data (), history.size (), of.data (), durations.data (),
      of.size (), origins, 2, &bytes, &length));
  std::string sidecar (bytes, length);
  free (bytes);
  for (size_t at : { 1000, 30000, 70000 })
    history[history.find ("command", at) + 1] = 'X';
  std::vector<uint64_t> starts = entry_starts (history);
  for (size_t every : { 1, 2, 7, 300, 1999 })
    {
      SCOPED_TRACE ("every " + std::to_string (every) + "th entry");
      std::vector<uint64_t> some;
      for (size_t i = every / 2; i < starts.size (); i += every)
        some.push_back (starts[i]);
      EXPECT_EQ (looks_up_as_it_aligns (history, sidecar, some), SAME);
    }
}

// A duration rides after the label, where a later version's fields go: the
// writer puts it there only where it is known, and the reader gives it back
// to each entry its record covers.
TEST (HistoryContext, KeepsADurationAfterTheLabel)
{
  const std::string history = "make\nls\n";
  const history_origin here = { 0xaaULL, "host", 4, "/f", 2 };
  const history_context of[] = { { 1000, 0 }, { 2000, HISTORY_NO_ORIGIN } };
  const uint64_t durations[] = { 61000, 0 };
  char *bytes = nullptr;
  size_t length = 0;
  ASSERT_TRUE (write_history_context_durations (history.data (),
                                                history.size (), of, durations,
                                                2, &here, 1, &bytes, &length));
  std::string sidecar (bytes, length);
  free (bytes);
  EXPECT_EQ (sidecar, "quorl-history-meta 1\n"
                      "C 21 00000000000000aa host /f\n"
                      "E 0 4 "
                          + record (history, 0, 4, 1000).substr (6, 8)
                          + " 1000 21 61000\n"
                            "E 5 2 "
                          + record (history, 5, 2, 2000).substr (6, 8)
                          + " 2000 -\n");
  // The same sidecar, with something else after the duration's place.
  auto with_after_label = [&sidecar] (const std::string &rest) {
    std::string edited = sidecar;
    return edited.replace (edited.find (" 61000\n"), 7, rest + "\n");
  };
  for (const auto &[what, meta, expected] :
       { std::tuple{ "as written", sidecar, 61000ull },
         { "with a later version's fields after it",
           with_after_label (" 61000 x y"), 61000ull },
         { "where a later version put something else", with_after_label (" x"),
           0ull } })
    {
      SCOPED_TRACE (what);
      history_contexts c;
      ASSERT_TRUE (align_history_context (
          meta.data (), meta.size (), history.data (), history.size (), &c));
      EXPECT_EQ (c.with_context, 2u);
      EXPECT_EQ (c.misaligned, 0u);
      if (expected == 0)
        EXPECT_EQ (c.durations, nullptr);
      else
        {
          ASSERT_NE (c.durations, nullptr);
          EXPECT_EQ (c.durations[0], expected);
          EXPECT_EQ (c.durations[1], 0u);
        }
      free_history_contexts (&c);
    }
}

} // namespace
