// The marks a sync leaves of the files it read and wrote, and reading on
// from them: a journal whose mark says it is unchanged is not read again,
// one that only grew is read from where the last sync stopped, with the
// dictionary and the numbers it had there.
#pragma once

#include "journal.h"
#include "sync_state.h"

#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>

// BYTES as the mark of a file that starts with them.
file_mark mark_of (std::string_view bytes);

// The file FD, whole, as a mark: {0, 0} when it cannot be read.
file_mark mark_file (int fd);

// Whether ST is the file that MARK was taken of, as it was then.
bool unchanged (const journal_mark &mark, const struct stat &st);

// The XXH3 of the bytes of PARTS, one after the other.
uint64_t hash_of (std::initializer_list<std::string_view> parts);

// The mark of the journal NAME, which ST describes and whose bytes hash to
// HASH, with the records FACTS says it holds, their strings in SET.
journal_mark mark_journal (const std::string &name, const struct stat &st,
                           uint64_t hash, const journal_set &set,
                           const journal_facts &facts);

// What a reader of MARK's journal knew where it stopped, its strings
// numbered in SET, which refers into MARK.
journal_facts facts_of (const journal_mark &mark, journal_set &set);

// The highest sequence number that MARKS says any journal of MACHINE used.
uint64_t highest_seq (const sync_marks &marks, std::string_view machine);

// MARKS.awaited from the tombstones of SET: those about an entry that no
// journal in MARKS holds yet, as its sequence number says.
void await_tombstones (sync_marks &marks, const journal_set &set);
