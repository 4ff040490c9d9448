# Result rows (see stats.h) as one Markdown table, ours against each peer and
# the floor as a ratio: below 1 means ours is smaller, that is faster or leaner.
BEGIN {
  FS = "\t"
  print "| Workload | N | Unit | Ours | Peers (ours ÷ peer) | Floor (ours ÷ floor) |"
  print "|---|---:|---|---:|---|---|"
}
function cell(value, spread) { return sprintf("%.3g ±%.0f%%", value, spread) }
{
  ours = 0; peers = ""; floor = "—"
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") { ours = f[3]; ours_cell = cell(f[3], f[4]) }
  }
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") continue
    ratio = f[3] > 0 ? sprintf("%.2f×", ours / f[3]) : "—"
    text = f[2] " " cell(f[3], f[4]) " (" ratio ")"
    if (f[1] == "floor") floor = text
    else peers = peers (peers == "" ? "" : "; ") text
  }
  printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, ours_cell, (peers == "" ? "—" : peers), floor
}
