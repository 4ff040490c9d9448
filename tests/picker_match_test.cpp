// The picker's query and its matching over a pool: each rule of the query as
// a table of entries and what they match, and the pool's incremental
// matching (a query typed key by key, keys erased, segments arriving
// meanwhile, a second source with texts the first gave) held to a plain
// model that checks every entry against the rule.
#include "pool.h"
#include "query.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

struct match_case
{
  const char *query;
  std::vector<std::string> matched; // of the entries below, newest first
};

const std::vector<std::string> entries = {
  "git push origin main", "make -j8",         "Git Log --oneline",
  "grep -r push src",     "cd ../git-things", "echo 'caf\xc3\xa9 GIT'",
};

TEST (PickerQuery, EachRuleMatchesTheEntriesItShould)
{
  const match_case cases[] = {
    { "", entries },
    { "git",
      { "git push origin main", "Git Log --oneline", "cd ../git-things",
        "echo 'caf\xc3\xa9 GIT'" } },
    // Words in any order, each a substring.
    { "push git", { "git push origin main" } },
    { "  push   git  ", { "git push origin main" } },
    { "^git", { "git push origin main", "Git Log --oneline" } },
    { "^push", {} },
    { "^", entries },
    // An upper-case letter makes the whole query exact.
    { "Git", { "Git Log --oneline" } },
    { "GIT", { "echo 'caf\xc3\xa9 GIT'" } },
    { "log git", { "Git Log --oneline" } },
    { "caf\xc3\xa9", { "echo 'caf\xc3\xa9 GIT'" } },
    { "-j8 ^make", { "make -j8" } },
    { "nothing", {} },
  };
  for (const match_case &c : cases)
    {
      SCOPED_TRACE (c.query);
      pool p;
      auto s = std::make_shared<segment> ();
      for (const std::string &e : entries)
        add_entry (*s, e, text_hash (e));
      finish_segment (*s);
      add_segment (p, s);
      filter f;
      set_query (f, p, c.query);
      std::vector<std::string> got;
      for (uint32_t id : current_matches (f, p))
        {
          entry_ref r = find_entry (p, id);
          got.emplace_back (r.in->entry (r.index));
        }
      EXPECT_EQ (got, c.matched);
    }
}

TEST (PickerQuery, MarksTheFirstOccurrenceOfEachWordInTheBytesShown)
{
  std::vector<bool> marked;
  mark_matches (parse_query ("PUSH"), "git PUSH push", marked);
  EXPECT_EQ (marked,
             std::vector<bool> ({ 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0 }));
  mark_matches (parse_query ("^gi push"), "git PUSH push", marked);
  EXPECT_EQ (marked,
             std::vector<bool> ({ 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0 }));
}

// A time goes with its entry, whichever entries of the segment have one.
TEST (PickerPool, TimesStayWithTheirEntries)
{
  const std::vector<std::vector<int64_t>> cases
      = { { 5, -1, 7 }, { -1, 9 }, { -1, -1 }, { 3 } };
  for (const std::vector<int64_t> &times : cases)
    {
      segment s;
      for (int64_t t : times)
        add_entry (s, "x" + std::to_string (t), 0, t);
      bool any = std::any_of (times.begin (), times.end (),
                              [] (int64_t t) { return t >= 0; });
      EXPECT_EQ (s.times, any ? times : std::vector<int64_t> ());
    }
}

// Entries drawn from few letters, so that queries hit often and texts
// repeat across sources.
std::string
random_text (std::mt19937 &random)
{
  const char letters[] = "abAB ^";
  std::string text;
  size_t length = 1 + random () % 6;
  for (size_t i = 0; i < length; i++)
    text += letters[random () % 5]; // never '^' in entries
  return text;
}

TEST (PickerPool, IncrementalMatchesAgreeWithCheckingEveryEntry)
{
  std::mt19937 random (7);
  for (int round = 0; round < 200; round++)
    {
      SCOPED_TRACE (round);
      pool p;
      filter f;
      std::vector<std::string> model; // the distinct texts, pool order
      std::string typed;
      std::vector<std::string> given[2]; // each source's texts so far
      for (int step = 0; step < 30; step++)
        {
          if (random () % 4 == 0)
            {
              // A segment of one of two sources, which never gives a text
              // twice.
              auto s = std::make_shared<segment> ();
              s->source = static_cast<int> (random () % 2);
              std::vector<std::string> &kept = given[s->source];
              for (int i = 0, n = static_cast<int> (random () % 20); i < n;
                   i++)
                {
                  std::string t = random_text (random);
                  if (std::find (kept.begin (), kept.end (), t) != kept.end ())
                    continue;
                  kept.push_back (t);
                  add_entry (*s, t, text_hash (t));
                  if (std::find (model.begin (), model.end (), t)
                      == model.end ())
                    model.push_back (t);
                }
              finish_segment (*s);
              add_segment (p, s);
            }
          else if (random () % 3 == 0 && !typed.empty ())
            typed.pop_back ();
          else
            typed += "abAB ^"[random () % 6];
          set_query (f, p, typed);
          std::vector<std::string> got;
          for (uint32_t id : current_matches (f, p))
            {
              entry_ref r = find_entry (p, id);
              got.emplace_back (r.in->entry (r.index));
            }
          std::vector<std::string> expected;
          query q = parse_query (typed);
          for (const std::string &t : model)
            {
              std::string form = t;
              if (!q.exact)
                fold_ascii (t, form.data ());
              if (matches (q, form))
                expected.push_back (t);
            }
          ASSERT_EQ (got, expected) << "query \"" << typed << "\"";
          ASSERT_EQ (p.distinct, model.size ());
        }
    }
}

} // namespace
