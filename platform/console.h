#pragma once
// The program's console: reading a secret (a password) from standard input.

#include <istream>
#include <string>

// Reads one line from `in` (standard input, or a test's stream), without its line break. When
// standard input is a terminal and `in` is standard input, the terminal's echo is off while the
// line is typed, so the secret is never shown; it is put back whatever happens.
// Returns false when no line could be read (end of input counts as an empty line only if some
// characters came before it).
bool ReadSecretLine(std::istream& in, std::string* line);
