// What a dry run shows of a change, before its summary: each entry that
// would go, after - and its number in the history as it is, each that would
// come, after + and its number in the history as it would be, and a changed
// one as both.
#ifndef TOOL_DRY_RUN_H
#define TOOL_DRY_RUN_H

#include <cstddef>
#include <string_view>

// SIGN, NUMBER, ], a tab and TEXT, a line of standard output.
void out_change (char sign, size_t number, std::string_view text);

// The lines of OLD that NEW no longer holds, and those it holds anew, as
// found between the lines both start and end with: where as many lines
// stand on each side there, each is shown beside the one in its place, when
// it differs. For changes that append, or change lines in place.
void show_difference (std::string_view old, std::string_view now);

#endif
