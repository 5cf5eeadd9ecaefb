#include "app/console/console_charset_posix.h"

#include <iconv.h>

#include <cerrno>

std::string gbk_to_utf8(std::string_view gbk) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: ASCII passes, everything else is marked.
    for (unsigned char c : gbk) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  char* in = const_cast<char*>(gbk.data());
  size_t in_left = gbk.size();
  char buffer[1024];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // EILSEQ or EINVAL (a lead byte at the end): mark one byte, go on.
      out += '?';
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}
