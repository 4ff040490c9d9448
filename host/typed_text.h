// Text typed at the terminal, between its bytes and the wide characters
// that libedit edits. libedit turns bytes into characters with the C
// library's mbrtowc and drops a byte that starts none, which in the C
// locale, with no LANG set, is every byte past ASCII. Here such a byte
// becomes one of U+DC00 to U+DCFF, which no locale's characters are, and
// turns back into the very same byte, so that a line reaches the command
// and the history as it was typed, in any locale.
#ifndef HOST_TYPED_TEXT_H
#define HOST_TYPED_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

// The character that the LENGTH bytes at BYTES start with, in *C, and the
// number of bytes it took, from 1; 0 when they may start one that is not
// whole yet and MORE_MAY_COME. A byte that starts none is a character of
// its own.
size_t take_character (const char *bytes, size_t length, bool more_may_come,
                       wchar_t *c);

// BYTES as characters, each byte that starts none as its own.
std::wstring wide_of (std::string_view bytes);

// The bytes of TEXT, whose characters wide_of or take_character made in
// this locale.
std::string bytes_of (std::wstring_view text);

#endif
