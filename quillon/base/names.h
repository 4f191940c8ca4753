// Texts made safe for one line: a field of a blank-separated line, and a
// file name, which is kept as given but for the bytes that could end the
// line or steer a terminal.
#pragma once

#include <cstdio>
#include <string>

// Writes a text as one field of a blank-separated line: graphic characters
// as they are, white space as "_", anything else as a backslash and three
// octal digits.
void emit_string(const char *str, std::FILE *out);
// Writes a file name as the last field of a line on standard output: as it
// is, unless it holds a control character (below 0x20, or 0x7F) or a
// backslash; then each of those bytes is a backslash and three octal
// digits, so that the line stays one line and the name can be recovered.
void emit_name(const char *name, std::FILE *out);
// The same text as emit_name writes, for a line built in memory.
std::string escaped_name(const char *name);
