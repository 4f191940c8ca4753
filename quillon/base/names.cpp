/*
 * Rewrites text so that it cannot break the output line it is printed on. emit_string also
 * replaces blanks, which makes its result a single field, while the two file-name functions keep
 * blanks and share one test of which bytes to escape, so their results agree. Bytes from 0x80 up
 * pass through that test unchanged, which keeps UTF-8 names readable.
 */
#include "base/names.h"

#include <cstdio>
#include <string>

void emit_string(const char *str, std::FILE *out) {
  for (; *str != '\0'; ++str) {
    const unsigned char c = static_cast<unsigned char>(*str);
    if (c >= 0x21 && c <= 0x7E)
      std::putc(c, out);
    else if (c == 0x20 || (c >= 0x09 && c <= 0x0D))
      std::putc('_', out);
    else
      std::fprintf(out, "\\%.3o", unsigned{c});
  }
}

namespace {

// The bytes that would end a line, move the cursor or start a terminal
// sequence, and the backslash that introduces an escape.
bool name_byte_escaped(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

} // namespace

void emit_name(const char *name, std::FILE *out) {
  bool plain = true;
  for (const char *p = name; *p != '\0'; ++p) {
    if (name_byte_escaped(static_cast<unsigned char>(*p))) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::fputs(name, out);
    return;
  }
  for (; *name != '\0'; ++name) {
    const unsigned char c = static_cast<unsigned char>(*name);
    if (name_byte_escaped(c))
      std::fprintf(out, "\\%.3o", unsigned{c});
    else
      std::putc(c, out);
  }
}

std::string escaped_name(const char *name) {
  std::string text;
  for (; *name != '\0'; ++name) {
    const unsigned char c = static_cast<unsigned char>(*name);
    if (name_byte_escaped(c)) {
      text += '\\';
      // Three octal digits, from the top two bits down: 0x1B is 27, giving 0, 3 and 3, so the name
      // shows \033.
      text += static_cast<char>('0' + (c >> 6));
      text += static_cast<char>('0' + ((c >> 3) & 7));
      text += static_cast<char>('0' + (c & 7));
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
