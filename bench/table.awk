# Result rows (see stats.h) as one Markdown table, ours against each peer and
# the floor as a ratio: below 1 means ours is smaller, that is faster or leaner.
# Start-up rows show the 90th percentile and the largest sample too, and the
# last column gives each goal its verdict.
BEGIN {
  FS = "\t"
  print "| Workload | N | Unit | Ours | Peers (ours ÷ peer) | Floor (ours ÷ floor) | Goals |"
  print "|---|---:|---|---:|---|---|---|"
}
function cell(value, spread) { return sprintf("%.3g ±%.0f%%", value, spread) }
function tails(p90, max) { return sprintf(" (p90 %.3g, max %.3g)", p90, max) }
function check(text, ok) { return text (ok ? " ✓" : " ✗ MISSED") }
# The goals of each row that has any, with their verdicts.
function goals(workload, size,    text) {
  text = ""
  if (workload == "start-up" && size == 1000000 && ("read(2)" in med) && ("bash" in med)) {
    text = check(sprintf("median %.2f× floor ≤ 2.0×", med["ours"] / med["read(2)"]),
                 med["ours"] <= 2.0 * med["read(2)"])
    text = text "; " check(sprintf("p90 %.2f× floor ≤ 3.0×", p90["ours"] / med["read(2)"]),
                           p90["ours"] <= 3.0 * med["read(2)"])
  }
  if (workload == "start-up" && size >= 1000000 && ("bash" in med))
    text = text (text == "" ? "" : "; ") check(sprintf("%.1f× faster than bash ≥ 10×", med["bash"] / med["ours"]),
                                               med["bash"] >= 10 * med["ours"])
  if (workload == "memory per entry" && size >= 10000)
    text = check(sprintf("%.1f bytes ≤ 56", med["ours"]), med["ours"] <= 56)
  if (workload == "listing" && size >= 1000000 && ("printf, 1 MiB buffer" in med) && ("bash" in med)) {
    text = check(sprintf("%.2f× printf ≤ 0.3×", med["ours"] / med["printf, 1 MiB buffer"]),
                 med["ours"] <= 0.3 * med["printf, 1 MiB buffer"])
    text = text "; " check(sprintf("%.0f× faster than bash ≥ 20×", med["bash"] / med["ours"]),
                           med["bash"] >= 20 * med["ours"])
  }
  if (workload == "recording one line" && ("open+write+close" in med))
    text = check(sprintf("%.2f× open+write+close ≤ 1.7×", med["ours"] / med["open+write+close"]),
                 med["ours"] <= 1.7 * med["open+write+close"])
  if (workload == "sort random" && size >= 100000 && ("std::list" in med))
    text = check(sprintf("%.2f× std::list ≤ 2.0×", med["ours"] / med["std::list"]),
                 med["ours"] <= 2.0 * med["std::list"])
  if (workload == "sort sorted" && size == 100000 && ("std::list" in med))
    text = check(sprintf("%.2f× std::list ≤ 0.12×", med["ours"] / med["std::list"]),
                 med["ours"] <= 0.12 * med["std::list"])
  return text == "" ? "—" : text
}
{
  ours = 0; peers = ""; floor = "—"
  split("", med); split("", p90)
  startup = $1 ~ /^start-up/
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    med[f[2]] = f[3]; p90[f[2]] = f[5]
    if (f[1] == "ours") {
      ours = f[3]; ours_cell = cell(f[3], f[4]) (startup ? tails(f[5], f[6]) : "")
    }
  }
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") continue
    ratio = f[3] > 0 ? sprintf("%.2f×", ours / f[3]) : "—"
    text = f[2] " " cell(f[3], f[4]) (startup && f[1] == "floor" ? tails(f[5], f[6]) : "") " (" ratio ")"
    if (f[1] == "floor") floor = text
    else peers = peers (peers == "" ? "" : "; ") text
  }
  printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, ours_cell,
         (peers == "" ? "—" : peers), floor, goals($1, $2)
}
