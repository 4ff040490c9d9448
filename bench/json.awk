# Result rows (see stats.h) as a JSON array: per workload and size, ours, each
# peer and each floor with median, spread, 90th percentile, largest sample and
# the ratio ours ÷ theirs.
BEGIN { FS = "\t"; print "[" }
function figure(name, median, spread, p90, max, ratio) {
  return sprintf("{\"name\": \"%s\", \"median\": %s, \"spread_pct\": %s, \"p90\": %s, \"max\": %s%s}",
                 name, median, spread, p90, max, ratio == "" ? "" : ", \"ratio\": " ratio)
}
function join(list, item) { return list (list == "" ? "" : ", ") item }
{
  ours = ""; peers = ""; floors = ""; ratios = ""
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") { median = f[3]; ours = figure("ours", f[3], f[4], f[5], f[6], "") }
  }
  for (i = 4; i <= NF; i++) {
    split($i, f, "|")
    if (f[1] == "ours") continue
    ratio = f[3] > 0 ? sprintf("%.4g", median / f[3]) : "null"
    text = figure(f[2], f[3], f[4], f[5], f[6], ratio)
    ratios = join(ratios, "\"" f[2] "\": " ratio)
    if (f[1] == "floor") floors = join(floors, text)
    else peers = join(peers, text)
  }
  printf "%s  {\"workload\": \"%s\", \"size\": %s, \"unit\": \"%s\", \"ours\": %s, \"peers\": [%s], \"floors\": [%s], \"ratios\": {%s}}",
         (NR > 1 ? ",\n" : ""), $1, $2, $3, ours, peers, floors, ratios
}
END { print "\n]" }
