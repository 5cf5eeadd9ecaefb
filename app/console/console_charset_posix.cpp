#include "app/console/console_charset_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/unique_handle.h"

namespace {

// from -> to with iconv; what cannot be converted becomes '?', one per
// character of the input (`lead` says how long the character at a byte is).
template <typename Lead>
std::string convert(const char* to, const char* from, std::string_view in_text, Lead lead, bool& complete) {
  complete = true;
  std::string out;
  UniqueIconv cd(::iconv_open(to, from));
  // With no converter for this pair, ASCII is kept and each other byte gives its own '?', so a
  // three-byte UTF-8 character shows as three.
  if (!cd) {
    complete = false;
    for (unsigned char c : in_text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  char* in = const_cast<char*>(in_text.data());
  size_t in_left = in_text.size();
  char buffer[1024];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    // iconv moves in and in_left past what it converted even when it stops early, so the next
    // round resumes there. E2BIG only means the buffer is full: its bytes are already appended and
    // the loop goes on.
    const size_t rc = ::iconv(cd.get(), &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // EILSEQ or EINVAL (a character cut at the end): mark it, go on.
      complete = false;
      out += '?';
      // At least one byte is skipped, or the loop would never end, and at most in_left, or the
      // subtraction below would wrap.
      const size_t n = std::min(in_left, std::max<size_t>(1, lead(in, in_left)));
      in += n;
      in_left -= n;
      ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Shift sequences a stateful set needs at the end.
  char* o = buffer;
  size_t o_left = sizeof buffer;
  ::iconv(cd.get(), nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<size_t>(o - buffer));
  return out;
}

// One byte is dropped and decoding restarts at the next, so 0x81 before a space gives '?' and
// keeps the space.
size_t gbk_lead(const char*, size_t) { return 1; }

// The arrow E2 86 92 gives 3 and so a single '?'; E2 before 'A' gives 1, and the 'A' survives.
// `left` must be at least 1, as the first byte is read unchecked.
size_t utf8_lead(const char* p, size_t left) {
  const unsigned char c = static_cast<unsigned char>(*p);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Continuation bytes after the lead only.
  size_t k = 1;
  while (k < n && k < left && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Locales spell the name in several ways: "utf8", "UTF-8" and "utf_8" all match.
bool is_utf8(const std::string& codeset) {
  std::string c;
  for (char ch : codeset) {
    if (ch != '-' && ch != '_') c += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  }
  return c == "UTF8";
}

std::string& codeset_now() {
  static std::string codeset = "UTF-8";
  return codeset;
}
// Must agree with codeset_now(): true fits the initial UTF-8, and select_terminal_codeset sets
// both together.
bool g_shows_chinese = true;

// Every Chinese text the program shows, and the words for a terminal that
// cannot show it. Longer texts first, so that a whole sentence wins over a
// word inside it.
const std::vector<std::pair<Text, Text>>& words() {
  static const std::vector<std::pair<Text, Text>> table = [] {
    std::vector<std::pair<Text, Text>> t = {
        {"网宿", "wangsu"},
        {"金山云", "ksyun"},
        {"白山云", "baishan"},
        {"华为云", "hicloud"},
        {"腾讯云", "qcloud"},
        {"阿里云", "ali"},
        {"启动重定向", "Start"},
        {"关于", "About"},
        {"退出", "Exit"},
        {"凹", "v"},
        {"凸", "^"},
        {"→", "->"},
        {"·", "|"},
        {"重定向仅在Steam下载区设置为China(不含香港)时生效",
         "The redirect works only while Steam's download region is China (Hong Kong not included)"},
        {"上次未正常退出,已恢复hosts文件", "The last run did not end properly; the hosts file was put back"},
        {"Tovrendi启动成功....", "Tovrendi started...."},
        {"若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度",
         "If it is still slow, [Quellix Hosts Editor] can change the hosts lines of Steam's download CDN"},
        {"载入hosts文件失败!请检查程序是否权限不足/安全软件阻止了该行为!",
         "Could not load the hosts file! Check whether the program lacks the rights or security software "
         "blocked it!"},
        {"Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!",
         "Could not write the hosts file; check whether the program lacks the rights or security software "
         "blocked it!"},
        {"Hosts删除失败,请尝试手动删除,涉及域名:",
         "Could not take the lines out of the hosts file; please take them out by hand. Host names:"},
        {"Tovrendi启动失败....请检查是否被防火墙阻止了端口监听/本地",
         "Tovrendi could not start.... check whether a firewall blocks the listening, or local port "},
        {"端口被占用", " is taken"},
        {"原因:没有在", "cause: no permission to listen on "},
        {"监听的权限(", " ("},
        {"端口1024以下需要root权限,请用sudo运行", "ports below 1024 need root; run it with sudo"},
        {"原因:本机没有地址", "cause: this machine has no address "},
        {"已被其他程序占用", " is in use by another program"},
        {"原因:", "cause: "},
        {"已被", " is in use by "},
        {"占用", ""},
        {"系统错误", "system error"},
        {"无法创建主窗口", "cannot create the main window"},
        {"按下启动重定向之后, 关于将打开状态页 ", "once Start has been pressed, About opens the status page "},
        {"未选择服务商: 先按 1-6 选择一个, 再按 s 启动", "no provider picked: press 1-6 to pick one, then s"},
        {"目标主机已无解析，可在 ", "the target host no longer resolves; change it in "},
        {" 中更换", ""},
    };
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
  }();
  return table;
}

}  // namespace

std::string gbk_to_utf8(std::string_view gbk) {
  bool complete = true;
  return convert("UTF-8", "GB18030", gbk, gbk_lead, complete);
}

std::string utf8_to(const std::string& codeset, std::string_view utf8) {
  // Returned without a check, so malformed bytes pass through here instead of becoming '?'.
  if (is_utf8(codeset)) return std::string(utf8);
  bool complete = true;
  return convert(codeset.c_str(), "UTF-8", utf8, utf8_lead, complete);
}

bool codeset_shows_chinese(const std::string& codeset) {
  if (is_utf8(codeset)) return true;
  // Every Chinese character of ours must come through.
  std::string all;
  for (const auto& [chinese, ascii] : words()) all += chinese;
  bool complete = true;
  // Only the flag matters, not the converted text. One character that fails, or a codeset iconv
  // cannot open, makes the answer false.
  convert(codeset.c_str(), "GB18030", all, gbk_lead, complete);
  return complete;
}

void select_terminal_codeset(const std::string& codeset) {
  // An empty name counts as plain ASCII, under the name glibc reports for the C locale. The name
  // must be stored first, since the next line tests it.
  codeset_now() = codeset.empty() ? std::string("ANSI_X3.4-1968") : codeset;
  g_shows_chinese = codeset_shows_chinese(codeset_now());
}

const std::string& terminal_codeset() { return codeset_now(); }
bool terminal_shows_chinese() { return g_shows_chinese; }

bool locale_names_chinese(const char* lc_all, const char* lc_messages, const char* lang) {
  for (const char* name : {lc_all, lc_messages, lang}) {
    if (name && *name) return std::string_view(name).substr(0, 2) == "zh";
  }
  return false;
}

bool terminal_speaks_chinese() {
  return g_shows_chinese &&
         locale_names_chinese(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

Text ascii_text(const Text& gbk) {
  Text t = gbk;
  // Text around a match stays in place, so a sentence can be built from pieces: "已被foo占用" becomes
  // " is in use by foo", with "占用" replaced by nothing.
  for (const auto& [chinese, ascii] : words()) {
    if (text_contains(t, chinese)) t = text_replace(t, chinese, ascii);
  }
  // What no table knows: one '?' a character, never half of one.
  Text out;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      out += t[i];
      continue;
    }
    out += '?';
    // A GBK second byte is 0x40 or more: D6 D0 gives one '?', while D6 before a space gives '?'
    // and leaves the space.
    if (i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x40) ++i;
  }
  return out;
}

Text shown_text(const Text& gbk) { return g_shows_chinese ? gbk : ascii_text(gbk); }

std::string to_terminal(std::string_view utf8) {
  // Where Chinese does not show, the bytes go out unchanged, so the caller must have made them
  // ASCII already.
  if (is_utf8(codeset_now()) || !g_shows_chinese) return std::string(utf8);
  return utf8_to(codeset_now(), utf8);
}
