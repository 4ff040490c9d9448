// What check says of a history's syncs.
#pragma once

#include <string>

// For the history at PATH, shown as SHOWN: when it was last synced through
// each sync folder, and which other machines' journals have not merged what
// this machine wrote, or hold what it has not merged; a line each, or ""
// when it was never synced.
std::string sync_words (const std::string &path, const std::string &shown);
