// What the two list benchmarks share: Google Benchmark set up to interleave
// every contender's repetitions, manual timing of one stretch of work, and a
// reporter that gathers the repetitions into one row per workload and size,
// in the form bench/run's table reads.
#ifndef BENCH_LIST_ROWS_H
#define BENCH_LIST_ROWS_H

#include "stats.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench
{

// The seconds that F takes, for benchmarks that time part of an iteration.
template <class F>
double
seconds (F &&f)
{
  auto start = std::chrono::steady_clock::now ();
  f ();
  return std::chrono::duration<double> (std::chrono::steady_clock::now ()
                                        - start)
      .count ();
}

// Google Benchmark with its repetitions interleaved at random, REPETITIONS
// of them (3 with --quick, the benchmark's only argument). True for --quick.
inline bool
initialize (int argc, char **argv, int repetitions)
{
  bool quick = argc > 1 && std::string (argv[1]) == "--quick";
  std::vector<std::string> flags
      = { argv[0], "--benchmark_enable_random_interleaving=true",
          "--benchmark_repetitions="
              + std::to_string (quick ? 3 : repetitions),
          quick ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.05" };
  std::vector<char *> cflags;
  for (std::string &f : flags)
    cflags.push_back (f.data ());
  int count = static_cast<int> (cflags.size ());
  benchmark::Initialize (&count, cflags.data ());
  return quick;
}

// Collects every repetition of benchmarks named "workload/contender/N" and
// prints one row per workload and size, in the order registered: the time an
// element ("elems" counter), and the comparisons an element where a
// benchmark counted them ("cmp_per_elem"). ROLES names each contender's part
// in the row (ours, peer or floor), in the order printed.
class row_reporter : public benchmark::BenchmarkReporter
{
public:
  using roles = std::vector<std::pair<std::string, std::string>>;

  explicit row_reporter (roles contenders) : roles_ (std::move (contenders)) {}

  void add_row (const std::string &workload, int64_t n)
  {
    order_.push_back ({ workload, static_cast<size_t> (n) });
  }

  bool ReportContext (const Context &) override { return true; }

  void ReportRuns (const std::vector<Run> &runs) override
  {
    for (const Run &run : runs)
      {
        if (run.run_type != Run::RT_Iteration || run.error_occurred)
          continue;
        // "workload/contender/N" and perhaps "/manual_time"
        std::string name = run.benchmark_name ();
        size_t a = name.find ('/'), b = name.find ('/', a + 1);
        size_t c = name.find ('/', b + 1);
        key k{ name.substr (0, a),
               std::stoul (name.substr (b + 1, c - b - 1)) };
        std::string contender = name.substr (a + 1, b - a - 1);
        double elems = run.counters.at ("elems");
        times_[k][contender].push_back (run.GetAdjustedRealTime () / elems);
        auto cmp = run.counters.find ("cmp_per_elem");
        if (cmp != run.counters.end ())
          cmps_[k][contender].push_back (cmp->second);
      }
  }

  void Finalize () override
  {
    for (const key &k : order_)
      {
        print_row (k.first, k.second, "ns/elem", figures (times_[k]));
        if (!cmps_[k].empty ())
          print_row (k.first + " comparisons", k.second, "calls/elem",
                     figures (cmps_[k]));
      }
  }

private:
  using key = std::pair<std::string, size_t>;
  using samples = std::map<std::string, std::vector<double>>;

  std::vector<figure> figures (samples &by) const
  {
    std::vector<figure> out;
    for (const auto &[name, role] : roles_)
      if (by.count (name))
        out.push_back ({ role, name, summarize (by[name]) });
    return out;
  }

  roles roles_;
  std::vector<key> order_;
  std::map<key, samples> times_;
  std::map<key, samples> cmps_;
};

} // namespace bench

#endif
