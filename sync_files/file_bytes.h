// A sync's files read and written whole through their descriptors: a
// journal is megabytes, and every sync reads every one.
#ifndef SYNC_FILES_FILE_BYTES_H
#define SYNC_FILES_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends to BYTES what FD holds from its offset to its end, in as few
// reads as its size allows; false on a read error, with errno set.
bool read_to_end (int fd, std::string &bytes);

// LENGTH bytes of FD from OFFSET into INTO; false when it holds fewer.
bool read_exactly (int fd, void *into, size_t length, uint64_t offset);

// Writes BYTES whole to FD; false on an error, with errno set.
bool write_whole (int fd, std::string_view bytes);

#endif
