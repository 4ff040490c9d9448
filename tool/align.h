// Which lines of a history a later copy of it still holds: two sequences of
// lines, each line given as a key (equal lines, equal keys), aligned so
// that the lines they share keep their order. What is left over in the
// first was taken out or changed, what is left over in the second was
// added. A three-way merge aligns each side with the base; a sync aligns
// the history with what the last sync left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Line OLD of the first sequence is line NEW of the second.
struct aligned_pair
{
  size_t old_line, new_line;
};

// The pairs of OLD and NEW that align, both indices increasing. The lines
// they start and end with alike are taken first, which is how a history
// grows; between them, lines that each side holds as often as the other,
// and as rarely as any, anchor the rest, so that a dedupe or a delete of
// many lines costs little more than reading them.
std::vector<aligned_pair> align_lines (const std::vector<uint64_t> &old_keys,
                                       const std::vector<uint64_t> &new_keys);
