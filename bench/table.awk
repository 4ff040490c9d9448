# Result rows (see stats.h) as one Markdown table, ours against each peer and
# each floor as a ratio: below 1 means ours is smaller, that is faster or
# leaner. Start-up rows show the 90th percentile and the largest sample too,
# and the last column gives each goal its verdict.
BEGIN {
  FS = "\t"
  fair = "fresh memory, our layout"
  floor = "read floor"
  eager = "eager load"
  walks = "two walks, a call an element"
  counted = "first words, sort, uniq -c, sort -rn, head"
  gits = "git's own commands"
  print "| Workload | N | Unit | Ours | Peers (ours ÷ peer) | Floors (ours ÷ floor) | Goals |"
  print "|---|---:|---|---:|---|---|---|"
}
function cell(value, spread) { return sprintf("%.3g ±%.0f%%", value, spread) }
function tails(p90, max) { return sprintf(" (p90 %.3g, max %.3g)", p90, max) }
function check(text, ok) { return text (ok ? " ✓" : " ✗ MISSED") }
function join(list, item) { return list (list == "" ? "" : "; ") item }
# How many times faster than PEER a start-up of SIZE lines must be; 1 for a
# peer that it need only beat.
function startup_factor(peer, size) {
  if (peer == "fish") return 1.5
  if (size == 1000000 && (peer == "bash" || peer == "zsh")) return 10
  if (size == 10000000 && peer == "bash") return 5
  return 1
}
function startup_goals(size,    text, i, p, k) {
  text = check(sprintf("%.2f× read floor ≤ 1.5×", med["ours"] / med[floor]),
               med["ours"] <= 1.5 * med[floor])
  for (i = 1; i <= npeers; i++) {
    p = peer[i]; k = startup_factor(p, size)
    text = join(text, check(sprintf("%.1f× faster than %s %s %g×", med[p] / med["ours"], p,
                                    k > 1 ? "≥" : ">", k),
                            k > 1 ? med[p] >= k * med["ours"] : med[p] > med["ours"]))
  }
  return text
}
function memory_goals(    text, i, least) {
  text = check(sprintf("%.1f bytes ≤ 56", med["ours"]), med["ours"] <= 56)
  least = ""
  for (i = 1; i <= npeers; i++)
    if (least == "" || med[peer[i]] < med[least]) least = peer[i]
  if (least != "")
    text = join(text, check(sprintf("below every peer (least: %s %.3g)", least, med[least]),
                            med["ours"] < med[least]))
  return text
}
# At most LIMIT times the time of PEER.
function within(peer, limit) {
  return check(sprintf("%.2f× %s ≤ %g×", med["ours"] / med[peer], peer, limit),
               med["ours"] <= limit * med[peer])
}
function cheaper_than(p) {
  return check(sprintf("%.1f× cheaper than %s ≥ 3×", med[p] / med["ours"], p),
               med[p] >= 3 * med["ours"])
}
# The goals of each row that has any, with their verdicts.
function goals(workload, size,    text) {
  text = ""
  if (workload ~ /^start-up/ && size >= 1000000 && (floor in med))
    text = startup_goals(size)
  if (workload == "memory per entry" && size >= 10000)
    text = memory_goals()
  if (workload ~ /^first history/ && size >= 1000000 && (eager in med))
    text = within(eager, 1.2)
  if (workload == "memory per entry, listed" && size >= 1000000 && (eager in med))
    text = within(eager, 1)
  if (workload == "listing" && size >= 1000000 && ("printf, 1 MiB buffer" in med) && ("bash" in med)) {
    text = check(sprintf("%.2f× printf ≤ 0.3×", med["ours"] / med["printf, 1 MiB buffer"]),
                 med["ours"] <= 0.3 * med["printf, 1 MiB buffer"])
    text = join(text, check(sprintf("%.0f× faster than bash ≥ 20×", med["bash"] / med["ours"]),
                            med["bash"] >= 20 * med["ours"]))
  }
  if (workload == "recording one line" && ("bare calls" in med))
    text = check(sprintf("%.2f× bare calls ≤ 1.1×", med["ours"] / med["bare calls"]),
                 med["ours"] <= 1.1 * med["bare calls"])
  if (workload ~ /QUORL_HISTCONTROL=secrets$/ && ("without the filter" in med))
    text = within("without the filter", 1.2)
  if (workload == "recording one line" && ("without records" in med))
    text = join(text, check(sprintf("%.2f× without records ≤ 1.3×",
                                    med["ours"] / med["without records"]),
                            med["ours"] <= 1.3 * med["without records"]))
  if (workload == "recording one line, beside the shells") {
    if ("bash" in med) text = cheaper_than("bash")
    if ("zsh" in med) text = join(text, cheaper_than("zsh"))
  }
  if (workload ~ /^search --fixed/ && size >= 1000000 && ("grep -F" in med))
    text = within("grep -F", 1.5)
  if (workload ~ /^search --regex/ && size >= 1000000 && ("grep -E" in med))
    text = within("grep -E", 1.5)
  if (workload ~ /^search --since/ && size >= 1000000 && ("search alone" in med))
    text = within("search alone", 2)
  if (workload ~ /^picker: Ctrl-R to the first screen/ && size >= 1000000)
    text = check(sprintf("%.3g ms ≤ 100 ms", med["ours"]), med["ours"] <= 100)
  if (workload ~ /^picker: (the first|each later) key/ && size >= 1000000)
    text = check(sprintf("%.3g ms ≤ 30 ms", med["ours"]), med["ours"] <= 30)
  if (workload == "secrets" && size >= 1000000 && ("search --regex, one pattern" in med))
    text = within("search --regex, one pattern", 2)
  if (workload == "stats" && size >= 1000000 && (counted in med))
    text = within(counted, 2)
  if (workload == "sync, third machine's first" && size >= 100000 && ("sort -m" in med))
    text = within("sort -m", 5)
  if (workload ~ /^sync, 100 / && size >= 300000)
    text = check(sprintf("%.1f ms ≤ 50 ms", med["ours"]), med["ours"] <= 50)
  if (workload ~ /^sync --git, 100 / && size >= 300000 && (gits in med))
    text = check(sprintf("%.1f ms beyond git's own ≤ 50 ms", med["ours"] - med[gits]),
                 med["ours"] - med[gits] <= 50)
  if (workload == "sort random" && size >= 100000 && ("std::list" in med))
    text = check(sprintf("%.2f× std::list ≤ 2.0×", med["ours"] / med["std::list"]),
                 med["ours"] <= 2.0 * med["std::list"])
  if (workload == "sort sorted" && size >= 100000 && (walks in med))
    text = check(sprintf("%.2f× two walks ≤ 1.2×", med["ours"] / med[walks]),
                 med["ours"] <= 1.2 * med[walks])
  return text == "" ? "—" : text
}
{
  peers = ""; floors = ""; npeers = 0
  split("", med); split("", peer)
  startup = $1 ~ /^start-up/
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    med[f[2]] = f[3]
    if (f[1] == "peer") peer[++npeers] = f[2]
    if (f[1] == "ours") {
      ours = f[3]; ours_cell = cell(f[3], f[4]) (startup ? tails(f[5], f[6]) : "")
    }
  }
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") continue
    ratio = f[3] > 0 ? sprintf("%.2f×", ours / f[3]) : "—"
    text = f[2] " " cell(f[3], f[4]) (startup && f[1] == "floor" ? tails(f[5], f[6]) : "") " (" ratio ")"
    if (f[1] == "floor") floors = join(floors, text)
    else peers = join(peers, text)
  }
  printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, ours_cell,
         (peers == "" ? "—" : peers), (floors == "" ? "—" : floors), goals($1, $2)
}
