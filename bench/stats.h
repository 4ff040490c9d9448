// Medians, spreads and the result rows that bench/run turns into its table.
//
// A row is one workload at one size: tab-separated, first the workload, size
// and unit, then one field per contender, "role|name|median|spread|p90|max",
// where the role is ours, peer or floor, the spread is the interquartile range
// in percent of the median, and the 90th percentile and the largest sample
// show how bad the bad runs are.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench
{

struct summary
{
  double median = 0;
  double spread = 0;
  double p90 = 0;
  double max = 0;
};

inline double
quantile (const std::vector<double> &sorted, double q)
{
  double at = q * static_cast<double> (sorted.size () - 1);
  size_t low = static_cast<size_t> (at);
  size_t high = std::min (low + 1, sorted.size () - 1);
  return sorted[low]
         + (at - static_cast<double> (low)) * (sorted[high] - sorted[low]);
}

inline summary
summarize (std::vector<double> samples)
{
  if (samples.empty ())
    return {};
  std::sort (samples.begin (), samples.end ());
  summary s;
  s.median = quantile (samples, 0.5);
  double iqr = quantile (samples, 0.75) - quantile (samples, 0.25);
  s.spread = s.median != 0 ? 100 * iqr / s.median : 0;
  s.p90 = quantile (samples, 0.9);
  s.max = samples.back ();
  return s;
}

struct figure
{
  std::string role;
  std::string name;
  summary value;
};

inline void
print_row (const std::string &workload, size_t size, const std::string &unit,
           const std::vector<figure> &figures)
{
  std::printf ("%s\t%zu\t%s", workload.c_str (), size, unit.c_str ());
  for (const figure &f : figures)
    std::printf ("\t%s|%s|%.6g|%.3g|%.6g|%.6g", f.role.c_str (),
                 f.name.c_str (), f.value.median, f.value.spread, f.value.p90,
                 f.value.max);
  std::printf ("\n");
  std::fflush (stdout);
}

} // namespace bench

#endif
