/*
 * Recognises requests for the program's own address, sorts them into routes, and turns a
 * StatusSnapshot into either JSON or a complete HTML page. The functions read only their arguments
 * and constant tables, so no state is kept between calls. A served page first shows the snapshot
 * as HTML; its script then fetches the JSON and rebuilds the answers and several tables with the
 * same logic written again in JavaScript. A changed key, element id, cell or rule therefore has to
 * be changed on both sides. Outside text is escaped to ASCII, while the program's own UTF-8 words
 * go in as they are.
 */
#include "probe/status_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "common/text.h"
#include "probe/json_text.h"

namespace probe {

namespace {

Text html_escape(std::string_view s) {
  Text out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Outside input may hold anything; the page is ASCII.
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    }
  }
  return out;
}

// An empty value shows as "-", so a blank cell is not taken for a layout error.
Text cell(std::string_view s) { return "<td>" + html_escape(s.empty() ? "-" : s) + "</td>"; }
// A negative number stands for "no value" and shows as "-"; zero is printed as a number.
Text num_cell(int64_t n) { return "<td>" + (n < 0 ? Text("-") : std::to_string(n)) + "</td>"; }

// Three decimals, so 1.23456 becomes "1.235".
Text seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// The one test for a usable row: it decides the row's colour, whether a speed is shown, and
// whether a switch button is offered.
bool good(Verdict v) { return v == Verdict::ok; }

// The page is UTF-8 whatever the program's texts are compiled to.
Text utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Under the check: the table in use, and for each target whose name no
// longer exists, the key to change and the file to change it in.
Text table_lines(const StatusSnapshot& s) {
  // Both languages stand side by side because this function is not told the page's language. The
  // script does not rebuild these lines, so they stay as they were when the page was loaded.
  Text h = "<p id=\"table\">" + utf8(u8"主机表") + " (host table): " + html_escape(s.table) + "</p>";
  for (const auto& c : s.probe.check) {
    // Other failed verdicts get no hint: a changed host name only answers a name that has no
    // address.
    if (c.verdict != Verdict::no_address) continue;
    Text key;
    // The scan runs to the end, so with a repeated target the last key wins. A target without an
    // entry leaves the key empty and the line is still written.
    for (const auto& [target, k] : s.target_keys) {
      if (target == c.target) key = k;
    }
    h += "<p class=\"no\" id=\"stale-" + html_escape(c.provider) + "\">" + utf8(u8"目标主机已无解析，可在 ") +
         html_escape(s.settings_file) + utf8(u8" 中更换") + ": " + html_escape(key) + " " + html_escape(c.target) +
         "</p>";
  }
  return h;
}

// The client's chunk path as the page shows it: its query may carry the
// CDN's token, and the page is for any local user, so it is left out.
std::string_view shown_path(std::string_view path) { return path.substr(0, path.find('?')); }
// Shared by the JSON and HTML forms, so both mark a dropped query the same way.
bool has_query(std::string_view path) { return path.find('?') != std::string_view::npos; }

// An empty path becomes a bare null, without quotes, so a reader can tell "no path" from a path.
Text shown_path_json(std::string_view path) {
  if (path.empty()) return "null";
  Text out = json_string(shown_path(path));
  // The mark goes in before the closing quote, hence size() - 1. It is already a JSON escape, so
  // it must be added after json_string or its backslash would be escaped again. "/a?t=1" ends as
  // "/a?" followed by an ellipsis.
  if (has_query(path)) out.insert(out.size() - 1, "?\\u2026");
  return out;
}

// The ellipsis entity is joined on after escaping; passed through html_escape its ampersand would
// show as text.
Text shown_path_html(std::string_view path) {
  return html_escape(shown_path(path)) + (has_query(path) ? "?&hellip;" : "");
}

}  // namespace

bool is_own_host_request(std::string_view request) { return is_own_host(request_host(request)); }

bool is_own_host(std::string_view host) { return is_own_host(host, OWN_ADDRESS); }

bool is_own_host(std::string_view host, std::string_view own_address) {
  if (own_address.empty() || host.substr(0, own_address.size()) != own_address) return false;
  const std::string_view rest = host.substr(own_address.size());
  if (rest.empty()) return true;
  // A colon and one to five digits. Only the form is tested, not the port's value, and a lone ":"
  // is refused.
  return rest.size() >= 2 && rest.size() <= 6 && rest[0] == ':' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Paths are compared exactly and methods are case-sensitive. The two GET routes need no token,
// because the page is what hands the token to its script. Whether the request is for this host at
// all is a separate question, answered by is_own_host_request.
PageRoute route_page_request(const RequestHead& head, std::string_view request, std::string_view token) {
  if (!head.has_version) return PageRoute::not_found;
  const std::string_view method = head.method;
  // The query is cut off before comparing, so "/?x=1" is still the page. Without a '?', find gives
  // npos and substr keeps the whole target.
  const std::string_view path = head.target.substr(0, head.target.find('?'));
  if (method == "GET" && path == "/") return PageRoute::page;
  if (method == "GET" && path == "/status.json") return PageRoute::json;
  if (method == "POST" && (path == "/race" || path == "/provider")) {
    const std::string_view given = request_header(request, "X-Race-Token");
    const Text origin = "http://" + Text(head.host);
    // Every byte compared, whatever the first difference.
    bool same = !token.empty() && given.size() == token.size();
    // Gathers the differing bits of all byte pairs; it stays 0 only if each pair is equal.
    unsigned diff = 0;
    // The loop runs only when the sizes are equal, which is what keeps given[i] in range. With an
    // empty run token `same` is false from the start, so no POST is let through, not even one with
    // an empty header.
    for (size_t i = 0; same && i < token.size(); ++i) diff |= static_cast<unsigned>(given[i] ^ token[i]);
    if (!same || diff != 0 || request_header(request, "Origin") != origin) return PageRoute::forbidden;
    return path == "/race" ? PageRoute::race : PageRoute::provider;
  }
  return PageRoute::not_found;
}

// The length is counted in bytes, not characters, so a UTF-8 body needs no special care. Reason
// and type are copied into the head as given and must hold no line breaks.
Text page_answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  Text out = "HTTP/1.1 " + std::to_string(status) + " " + Text(reason) + "\r\n";
  out += "Content-Type: " + Text(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The empty line at the end closes the head, so a further header has to be added before this
  // one.
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  out += body;
  return out;
}

// The page's script reads these keys by name, so renaming one breaks the refresh while the first
// load still looks right. The text is built by hand: each piece closes what the one before it
// opened, and the order of the pieces matters.
Text status_json(const StatusSnapshot& s) {
  Text out = "{\"provider\":" + json_string_or_null(s.provider) + ",\"target\":" + json_string_or_null(s.target);
  out += ",\"requests\":{";
  // Hosts are object keys here, so each should occur once; of two equal keys JavaScript's
  // JSON.parse keeps the last.
  for (size_t i = 0; i < s.requests.size(); ++i) {
    const auto& r = s.requests[i];
    if (i) out += ',';
    out += json_string(r.host) + ":{\"redirected\":" + std::to_string(r.redirected) +
           ",\"passed\":" + std::to_string(r.passed) + ",\"last_minute\":{\"redirected\":" +
           std::to_string(r.last_minute_redirected) + ",\"passed\":" + std::to_string(r.last_minute_passed) + "}}";
  }
  out += "},\"https\":{\"listener\":" + json_string(s.https_listener) + ",\"attempts\":{";
  for (size_t i = 0; i < s.https_attempts.size(); ++i) {
    if (i) out += ',';
    out += json_string(s.https_attempts[i].first) + ":" + std::to_string(s.https_attempts[i].second);
  }
  // Closes both "attempts" and "https". The Text around the literal makes the + a joining of
  // strings; the parentheses keep the ?: from taking in the whole sum.
  out += Text("}},\"measure\":") + (s.measure ? "true" : "false");
  out += ",\"check\":" + format_check_json(s.probe.check);
  // The path passes through shown_path_json, so its query stays out of the JSON just as it stays
  // out of the HTML.
  out += ",\"race\":{\"state\":" + json_string(race_state_name(s.probe.race_state)) +
         ",\"path\":" + shown_path_json(s.probe.race_path) + ",\"results\":[";
  for (size_t i = 0; i < s.probe.race.size(); ++i) {
    const auto& r = s.probe.race[i];
    // bytes_per_s is null unless the verdict is ok, so a failed run cannot be read as a slow one.
    // Bytes and seconds are still given for such a run.
    out += Text(i ? "," : "") + "{\"provider\":" + json_string(r.provider) + ",\"target\":" + json_string(r.target) +
           ",\"http_status\":" + json_count_or_null(r.http_status) + ",\"bytes\":" + std::to_string(r.bytes) +
           ",\"wire_bytes\":" + std::to_string(r.wire_bytes) +
           ",\"seconds\":" + seconds_text(r.seconds) +
           ",\"bytes_per_s\":" + (good(r.verdict) ? std::to_string(r.bytes_per_s) : Text("null")) +
           ",\"first_byte_ms\":" + json_count_or_null(r.first_byte_ms) + ",\"verdict\":" + json_string(verdict_name(r.verdict)) +
           ",\"reason\":" + json_string_or_null(r.reason) + "}";
  }
  // `fastest` is an index into the race rows. A negative or too large one gives an empty name,
  // which is written as null, so a stale index cannot read past the rows.
  const Text fastest =
      s.probe.fastest >= 0 && static_cast<size_t>(s.probe.fastest) < s.probe.race.size() ? s.probe.race[static_cast<size_t>(s.probe.fastest)].provider : "";
  out += "],\"fastest\":" + json_string_or_null(fastest) + "},\"clients\":{";
  for (size_t i = 0; i < s.clients.size(); ++i) {
    const auto& c = s.clients[i];
    if (i) out += ',';
    out += json_string(c.address) + ":{\"redirected\":" + std::to_string(c.redirected) +
           ",\"passed\":" + std::to_string(c.passed) + "}";
  }
  out += "},\"table\":" + json_string(s.table);
  // A negative start time becomes null, and the script then says it is waiting instead of counting
  // the minute from a false date.
  out += ",\"version\":" + json_string(s.version) +
         ",\"started_at\":" + (s.started_at < 0 ? Text("null") : json_string(iso_utc(s.started_at))) +
         ",\"now\":" + json_string(iso_utc(s.now)) + ",\"switch_error\":" + json_string_or_null(s.switch_error) + "}";
  return out;
}

namespace {

// Every word of the page in one language; UTF-8, as the page is.
struct PageWords {
  // Both word lists below fill these fields by position. A new field needs its text at the same
  // place in each list: all are plain char pointers, so swapped texts compile without complaint,
  // and a missing last one becomes a null pointer.
  const char* lang;  // <html lang>
  const char* title;
  // The marks are single digits because the script's fill, which works on the same patterns, looks
  // for one digit between braces.
  const char* steam_through;   // {0} redirected in all, {1} in the last minute
  const char* steam_waiting;   // the first minute after Start
  const char* steam_none;      // a minute gone and not one request
  const char* https_tried;     // {0} the hosts
  const char* list_joint;      // between those hosts
  const char* current_fastest; // {0} current, {1} its speed, {2} fastest, {3} its speed
  const char* race_pending;
  const char* race_running;
  const char* use_this;
  const char* requests, *host, *redirected, *passed, *last_minute;
  const char* clients, *address;
  const char* https, *attempts;
  const char* check, *running, *provider, *target, *connect_ms, *status, *verdict;
  const char* race, *speed, *first_byte, *bytes, *reason;
  const char* race_again;
  const char* switched;  // {0} the provider now in effect
  const char* switch_failed;
  const char* measure_off;
  const char* resolver_reads_hosts;  // after a verdict
};

// These texts are put into the HTML unescaped, here and by the script, so a '<' or '&' in one
// would be read as markup. The HTTPS sentence begins with a space because it is appended to
// another sentence.
const PageWords CHINESE = {
    "zh-CN", "Tovrendi 状态",
    "Steam 正在经过 Tovrendi：已重定向 {0} 个请求（最近 1 分钟 {1} 个）",
    "正在等待 Steam 的第一个请求…",
    "还没有收到 Steam 的请求：请确认 Steam 的下载地区为中国大陆，然后重启 Steam",
    " Steam 曾以 HTTPS 连接 {0}：重定向帮不了这些连接。", "、",
    "当前：{0} {1} · 最快：{2} {3}", "下载开始后将测速", "正在测速…", "换用",
    "请求", "主机", "已重定向", "已放行", "最近 1 分钟",
    "客户端", "地址",
    "HTTPS 尝试", "次数",
    "服务商检测", "（检测中）", "服务商", "目标主机", "连接(ms)", "状态", "结论",
    "测速", "速度", "首字节(ms)", "字节", "原因",
    "重新测速",
    "已换用 {0}", "换用失败：",
    "测速已关闭：不检测、不测速、不统计 HTTPS 尝试。", "（解析程序读取 hosts 文件）",
};

// The two languages may place the marks in a different order, as each is found by its number. The
// provider names and verdicts are not here; in English they appear under their ASCII names.
const PageWords ENGLISH = {
    "en", "Tovrendi status",
    "Steam goes through Tovrendi: {0} requests redirected ({1} in the last minute)",
    "Waiting for Steam's first request…",
    "No request from Steam yet: make sure Steam's download region is Mainland China, then restart Steam",
    " Steam tried HTTPS for {0}: a redirect cannot help those.", ", ",
    "Current: {0} {1} · Fastest: {2} {3}", "Speeds are measured once a download starts", "Measuring…", "Use this one",
    "Requests", "host", "redirected", "passed through", "last minute",
    "Clients", "address",
    "HTTPS attempts", "attempts",
    "Provider check", " (running)", "provider", "target", "connect ms", "status", "verdict",
    "Race", "speed", "first byte ms", "bytes", "reason",
    "Race again",
    "Now using {0}", "The switch failed: ",
    "Measuring is off: no check, no race, no HTTPS count.", " (resolver reads the hosts file)",
};

// Anything but English gets the Chinese words, the same default page_language has.
const PageWords& words(PageLanguage lang) { return lang == PageLanguage::english ? ENGLISH : CHINESE; }

// `name` is the ASCII form that the snapshot, the JSON and the posts use; `zh` is for display only
// and is never matched against.
struct Named {
  const char* name;
  const char* zh;
};
// The window's captions and the dialog's verdict words, in UTF-8.
constexpr Named CAPTIONS[] = {{"ksyun", "金山云"}, {"baishan", "白山云"}, {"hicloud", "华为云"},
                              {"wangsu", "网宿"},  {"qcloud", "腾讯云"},  {"ali", "阿里云"}};
// The keys must be spelled exactly as verdict_name gives them. A verdict absent from this table is
// shown under its ASCII name, on the page and by the script alike.
constexpr Named VERDICT_ZH[] = {{"ok", "可用"},          {"token", "需要令牌"},       {"no-address", "无解析"},
                                {"refused", "拒绝连接"}, {"timeout", "超时"},         {"error", "出错"},
                                {"dns-error", "DNS 出错"}, {"dns-timeout", "DNS 超时"}};

// "{0}".."{3}" in `pattern` replaced by the texts given.
Text fill(const char* pattern, std::initializer_list<Text> parts) {
  // With "{0} of {1}" and the texts "3" and "7" the steps are "3 of {1}", then "3 of 7". Only the
  // first occurrence of each mark is replaced, and later marks are also found inside texts already
  // put in, so a part should hold no mark itself.
  Text out = pattern;
  size_t i = 0;
  for (const Text& part : parts) {
    // Appended, not joined to a temporary: GCC 12 takes that for an overlapping copy.
    Text mark = "{";
    mark += std::to_string(i++);
    mark += '}';
    const size_t at = out.find(mark);
    // A pattern may leave out a mark; its text is then simply dropped.
    if (at != Text::npos) out.replace(at, mark.size(), part);
  }
  return out;
}

// Returns text ready for the page: it comes from fixed names, not from outside, and is not escaped
// again, which would turn the Chinese into question marks.
Text verdict_shown(Verdict v, PageLanguage lang) {
  const char* name = verdict_name(v);
  if (lang == PageLanguage::chinese) {
    for (const Named& n : VERDICT_ZH) {
      if (std::strcmp(n.name, name) == 0) return n.zh;
    }
  }
  return name;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q value of Accept-Language ("1", "0.8", "0.25"), read by hand: the
// C library's reading follows the locale's decimal point.
double quality(std::string_view v) {
  // For "0.25" the digits after the point add 2 * 0.1 and then 5 * 0.01. Reading stops at the
  // first other character, so trailing parameters do no harm, and text without a leading number
  // gives 0.
  double q = 0, scale = 1;
  bool after_point = false;
  for (char c : v) {
    if (c == '.' && !after_point) {
      after_point = true;
    } else if (ascii_digit(c)) {
      if (after_point) {
        scale /= 10;
        q += (c - '0') * scale;
      } else {
        q = q * 10 + (c - '0');
      }
    } else {
      break;
    }
  }
  return q;
}

// A JSON string of the program's own UTF-8 text: its bytes as they are.
Text json_utf8_string(std::string_view s) {
  // Only quotes and backslashes are escaped. A control byte becomes a space, as JSON allows none
  // inside a string, and bytes from 0x80 up pass through so the UTF-8 stays whole.
  Text out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A state without a translation falls through to its own name, escaped. The script does not
// refresh this line.
Text listener_shown(std::string_view state, PageLanguage lang) {
  if (lang == PageLanguage::chinese) {
    if (state == "listening") return "正在监听";
    if (state == "port taken") return "端口已被占用";
    if (state == "off") return "未监听";
  }
  return html_escape(state);
}

// A cell of the program's own UTF-8 text (not escaped to ASCII).
Text own_cell(const Text& s) { return "<td>" + (s.empty() ? Text("-") : s) + "</td>"; }
// The class "n" right-aligns the number; the script gives its number cells the same class.
Text count_cell(uint64_t n) { return "<td class=\"n\">" + thousands(n) + "</td>"; }
// The sign is tested before the cast: -1 made unsigned would show as a number of twenty digits.
Text ms_cell(int64_t ms) { return "<td class=\"n\">" + (ms < 0 ? Text("-") : thousands(static_cast<uint64_t>(ms))) + "</td>"; }

// The pointer leads into the snapshot's own vector, so it is good only while the snapshot lives
// unchanged. Null means the provider has no row in the race.
const RaceResult* race_row(const StatusSnapshot& s, std::string_view provider) {
  for (const auto& r : s.probe.race) {
    if (r.provider == provider) return &r;
  }
  return nullptr;
}

// The switch button of a usable row; the provider in effect gets it
// disabled, as there is nothing to switch to.
Text use_button(const StatusSnapshot& s, std::string_view provider, PageLanguage lang) {
  // The script's click handler finds buttons by this class and posts data-provider as it stands,
  // so the attribute holds the ASCII name and not the caption.
  return "<button class=\"use\" data-provider=\"" + html_escape(provider) + "\"" +
         (provider == s.provider ? " disabled" : "") + ">" + words(lang).use_this + "</button>";
}

// What the script needs to say what the server says: the words, the
// captions and the verdicts, as one JSON object.
Text script_words(PageLanguage lang) {
  const PageWords& w = words(lang);
  Text out = "{";
  // The keys are the properties the script reads from its object W; a key misspelt here shows up
  // as "undefined" on the page only after the first refresh.
  const std::pair<const char*, const char*> phrases[] = {
      {"through", w.steam_through}, {"waiting", w.steam_waiting}, {"none", w.steam_none},
      {"https", w.https_tried},     {"joint", w.list_joint},      {"current", w.current_fastest},
      {"pending", w.race_pending},  {"running", w.race_running},  {"use", w.use_this},
      {"switched", w.switched},     {"failed", w.switch_failed},  {"checking", w.running},
  };
  // Each phrase ends with a comma, which is valid only because "names" always follows.
  for (const auto& [key, text] : phrases) out += json_string(key) + ":" + json_utf8_string(text) + ",";
  out += "\"names\":{";
  for (size_t i = 0; i < std::size(CAPTIONS); ++i) {
    // In English each name maps to itself, so the script can use one lookup for both languages.
    out += Text(i ? "," : "") + json_string(CAPTIONS[i].name) + ":" +
           json_utf8_string(lang == PageLanguage::chinese ? CAPTIONS[i].zh : CAPTIONS[i].name);
  }
  out += "},\"verdicts\":{";
  for (size_t i = 0; i < std::size(VERDICT_ZH); ++i) {
    out += Text(i ? "," : "") + json_string(VERDICT_ZH[i].name) + ":" +
           json_utf8_string(lang == PageLanguage::chinese ? VERDICT_ZH[i].zh : VERDICT_ZH[i].name);
  }
  return out + "}}";
}

// The page's own script: every 2 s it reads /status.json and rewrites the
// two answers and the tables in place, so a reader who scrolled keeps the
// place; the buttons post to the page's own routes with the run's token.
// Without it the page shows what it showed when it was loaded.
constexpr const char* PAGE_SCRIPT = R"JS(
(function () {
  var W = JSON.parse(document.getElementById('words').textContent);
  var token = document.querySelector('meta[name=race-token]').content;
  function esc(s) { return String(s).replace(/[&<>"']/g, function (c) { return '&#' + c.charCodeAt(0) + ';'; }); }
  function fill(p, a) { return p.replace(/\{(\d)\}/g, function (m, i) { return a[i]; }); }
  function num(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }
  function mb(b) { return (b / 1048576).toFixed(1) + ' MB/s'; }
  function name(p) { return W.names[p] || p; }
  function verdict(v) { return W.verdicts[v] || v; }
  function dash(v) { return v === null || v === undefined || v === '' ? '-' : v; }
  function td(v, cls) { return '<td' + (cls ? ' class="' + cls + '"' : '') + '>' + v + '</td>'; }
  function useButton(s, p) {
    return '<button class="use" data-provider="' + esc(p) + '"' + (p === s.provider ? ' disabled' : '') + '>' + W.use + '</button>';
  }
  function steam(s) {
    var total = 0, minute = 0;
    for (var h in s.requests) { total += s.requests[h].redirected; minute += s.requests[h].last_minute.redirected; }
    var t;
    if (total > 0) t = fill(W.through, [num(total), num(minute)]);
    else if (s.started_at && Date.parse(s.now) - Date.parse(s.started_at) >= 60000) t = W.none;
    else t = W.waiting;
    var tried = Object.keys(s.https.attempts);
    if (tried.length) t += fill(W.https, [tried.map(esc).join(W.joint)]);
    return t;
  }
  function speedOf(r) { return r.verdict === 'ok' && r.bytes_per_s !== null ? mb(r.bytes_per_s) : verdict(r.verdict); }
  function fastest(s) {
    var rows = s.race.results;
    if (!rows.length) return s.race.state === 'running' ? W.running : W.pending;
    var cur = null, fast = null;
    rows.forEach(function (r) { if (r.provider === s.provider) cur = r; if (r.provider === s.race.fastest) fast = r; });
    var t = fill(W.current, [esc(name(s.provider)), cur ? speedOf(cur) : '-', fast ? esc(name(fast.provider)) : '-',
                             fast ? speedOf(fast) : '']);
    if (fast && fast.provider !== s.provider) t += ' ' + useButton(s, fast.provider);
    return t;
  }
  function body(id, html) { var t = document.getElementById(id); if (t) t.tBodies[0].innerHTML = html; }
  function render(s) {
    document.getElementById('steam').innerHTML = steam(s);
    document.getElementById('fastest').innerHTML = fastest(s);
    var h = '';
    for (var host in s.requests) {
      var r = s.requests[host];
      h += '<tr>' + td(esc(host)) + td(num(r.redirected), 'n') + td(num(r.passed), 'n') +
           td(num(r.last_minute.redirected + r.last_minute.passed), 'n') + '</tr>';
    }
    body('requests', h);
    h = '';
    for (var a in s.https.attempts) h += '<tr>' + td(esc(a)) + td(num(s.https.attempts[a]), 'n') + '</tr>';
    body('https', h);
    var raced = s.race.results.length > 0;
    h = '';
    s.check.forEach(function (c) {
      var ok = c.verdict === 'ok';
      h += '<tr' + (ok ? '' : ' class="no"') + '>' + td(esc(name(c.provider))) + td(esc(c.target)) + td(esc(dash(c.address))) +
           td(c.connect_ms === null ? '-' : num(c.connect_ms), 'n') + td(dash(c.http_status)) + td(verdict(c.verdict)) +
           td(ok && !raced ? useButton(s, c.provider) : '') + '</tr>';
    });
    body('check', h);
    h = '';
    s.race.results.forEach(function (r) {
      var ok = r.verdict === 'ok';
      h += '<tr' + (ok ? '' : ' class="no"') + '>' + td(esc(name(r.provider))) + td(esc(r.target)) +
           td(dash(r.http_status)) + td(ok ? mb(r.bytes_per_s) : '-', 'n') +
           td(r.first_byte_ms === null ? '-' : num(r.first_byte_ms), 'n') + td(num(r.bytes), 'n') +
           td(verdict(r.verdict)) + td(esc(dash(r.reason))) + td(ok ? useButton(s, r.provider) : '') + '</tr>';
    });
    body('race', h);
    var say = document.getElementById('switch');
    if (s.switch_error) say.textContent = W.failed + s.switch_error;
  }
  function post(path, body) {
    return fetch(path, {method: 'POST', body: body,
                        headers: {'X-Race-Token': token, 'Content-Type': 'application/x-www-form-urlencoded'}});
  }
  function tick() {
    fetch('/status.json', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(render)
      .catch(function () {}).then(function () { setTimeout(tick, 2000); });
  }
  setTimeout(tick, 2000);
  document.addEventListener('click', function (e) {
    var b = e.target;
    if (b.id === 'race-again') { post('/race', ''); return; }
    if (!b.classList || !b.classList.contains('use')) return;
    var p = b.getAttribute('data-provider');
    post('/provider', 'radio=' + encodeURIComponent(p)).then(function (r) {
      return r.text().then(function (t) {
        document.getElementById('switch').textContent = r.ok ? fill(W.switched, [name(p)]) : W.failed + t;
      });
    });
  });
})();
)JS";

// "answer", "n", "no" and "wrap" are the classes the HTML uses. Cells do not wrap, so a wide table
// scrolls inside its "wrap" box; the first column may break anywhere, which lets long host names
// fit a narrow screen.
constexpr const char* PAGE_STYLE =
    "*{box-sizing:border-box}body{font:15px/1.45 sans-serif;margin:0 auto;padding:10px 12px;max-width:1000px;"
    "color:#222;overflow-wrap:anywhere}h1{font-size:18px;margin:4px 0 8px}h2{font-size:16px;margin:16px 0 4px}"
    ".answer{font-size:18px;margin:6px 0 10px;padding:8px 10px;background:#f2f6f3;border-left:4px solid #3a8}"
    ".wrap{overflow-x:auto;max-width:100%}table{border-collapse:collapse;margin:4px 0 10px}"
    "td,th{padding:2px 8px;text-align:left;border-bottom:1px solid #ddd;white-space:nowrap}td.n{text-align:right}"
    "td:first-child{white-space:normal;word-break:break-all}"
    ".barcell{width:120px}.bar{background:#3a8;height:10px}.no{color:#b33}button{font:inherit}";

}  // namespace

// Only the single best range counts. "en;q=0.8, zh-CN" gives en 0.8 and zh-CN the default 1, so
// the page is Chinese; "fr, zh;q=0.9" gives English, as French is preferred.
PageLanguage page_language(std::string_view request) {
  const std::string_view value = request_header(request, "Accept-Language");
  // The range with the highest q wins; the first of equal ones.
  double best_q = -1;
  std::string_view best;
  size_t at = 0;
  // With <= an empty value still makes one pass, whose empty item is skipped. After the last item
  // `at` is size() + 1, which ends the loop.
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = trim(value.substr(at, comma - at));
    at = comma + 1;
    const size_t semi = item.find(';');
    std::string_view range = trim(item.substr(0, semi));
    // A range without a q counts as 1, and so does one whose parameter is not a q or is a bare
    // "q=".
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() > 2 && ascii_lower(param[0]) == 'q' && param[1] == '=') q = quality(param.substr(2));
    }
    // A q of 0 means the language is not wanted, so it must not win even when it is the only one
    // listed.
    if (range.empty() || q <= 0) continue;
    if (q > best_q) {
      best_q = q;
      best = range;
    }
  }
  // Nothing usable, or "*" for any language, states no preference and gets the default.
  if (best.empty() || best == "*") return PageLanguage::chinese;
  // The third character must be a hyphen, so "zh" and "zh-TW" count as Chinese but a longer tag
  // such as "zha" does not.
  const bool zh = best.size() >= 2 && ascii_lower(best[0]) == 'z' && ascii_lower(best[1]) == 'h' &&
                  (best.size() == 2 || best[2] == '-');
  return zh ? PageLanguage::chinese : PageLanguage::english;
}

// The result is ready for HTML: a caption is the program's own UTF-8, and anything else is
// escaped. It must go into own_cell, not cell, which would escape it a second time.
Text provider_shown(std::string_view provider, PageLanguage lang) {
  if (provider.empty()) return "-";
  if (lang == PageLanguage::chinese) {
    for (const Named& n : CAPTIONS) {
      if (provider == n.name) return n.zh;
    }
  }
  return html_escape(provider);
}

// A comma goes in where the digits still to come are a multiple of three. For 1204 that is at i =
// 1, with three left, giving "1,204"; the test of i keeps 204 from starting with a comma.
Text thousands(uint64_t n) {
  const Text digits = std::to_string(n);
  Text out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A unit here is 1048576 bytes, so 1572864 gives "1.5 MB/s". The script's mb() divides by the same
// number, or the speeds would jump at the first refresh.
Text mb_per_s(uint64_t bytes_per_s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(bytes_per_s) / (1024.0 * 1024.0));
  return buf;
}

Text iso_utc(int64_t t) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  // The days were rounded down, not towards zero, so this stays within 0 to 86399. For t = -1 the
  // day is -1 and the seconds are 86399, which is 1969-12-31T23:59:59Z.
  const int64_t secs = t - days * 86400;
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so the month
  // lengths before it never shift.
  days += 719468;
  // An era is 400 years, always 146097 days; the correction for negative days again rounds down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, which gives the year within the era, 0 to 399.
  // For 1970-01-01 the day of the era is 135080 and this yields 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March = 0, found from the five-month pattern of 153 days. In the same
  // example the day of the year is 306, so mp is 10: January, day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one: 369 + 4 * 400
  // + 1 = 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// Returns HTML, not plain text. The script's steam() makes the same choice from the JSON, so the
// 60 s limit and the order of the tests must agree in both.
Text steam_answer(const StatusSnapshot& s, PageLanguage lang) {
  const PageWords& w = words(lang);
  uint64_t total = 0, minute = 0;
  for (const auto& r : s.requests) {
    total += r.redirected;
    minute += r.last_minute_redirected;
  }
  Text t;
  if (total > 0) {
    t = fill(w.steam_through, {thousands(total), thousands(minute)});
  } else if (s.started_at >= 0 && s.now - s.started_at >= 60) {
    // Needs a known start time: started at 100, the page still waits at 159 and says this from 160
    // on. Passed requests do not count, only redirected ones.
    t = w.steam_none;
  } else {
    t = w.steam_waiting;
  }
  // Added to whichever sentence was chosen, since HTTPS attempts can explain why no request has
  // come.
  if (!s.https_attempts.empty()) {
    Text hosts;
    for (const auto& [host, n] : s.https_attempts) hosts += (hosts.empty() ? "" : w.list_joint) + html_escape(host);
    t += fill(w.https_tried, {hosts});
  }
  return t;
}

// Returns HTML that may end in a switch button. Mirrored by fastest() in the script.
Text fastest_answer(const StatusSnapshot& s, PageLanguage lang) {
  const PageWords& w = words(lang);
  // Without rows only the running state makes a difference; any other state reads as not yet
  // measured. Once there are rows, the state is no longer looked at.
  if (s.probe.race.empty()) return s.probe.race_state == RaceState::running ? w.race_running : w.race_pending;
  // A provider that failed shows its verdict where the speed would stand, and one that was not
  // raced shows "-".
  const auto speed = [lang](const RaceResult* r) {
    if (!r) return Text("-");
    return good(r->verdict) ? mb_per_s(r->bytes_per_s) : verdict_shown(r->verdict, lang);
  };
  // The index is checked on both sides before use; a null pointer below means there is no fastest
  // provider.
  const RaceResult* fast = s.probe.fastest >= 0 && static_cast<size_t>(s.probe.fastest) < s.probe.race.size()
                               ? &s.probe.race[static_cast<size_t>(s.probe.fastest)]
                               : nullptr;
  Text t = fill(w.current_fastest, {provider_shown(s.provider, lang), speed(race_row(s, s.provider)),
                                    fast ? provider_shown(fast->provider, lang) : Text("-"), fast ? speed(fast) : ""});
  // No button when the fastest is already in use. The current provider may be missing from the
  // race and the button is still offered.
  if (fast && fast->provider != s.provider) t += " " + use_button(s, fast->provider, lang);
  return t;
}

// The script finds its places by element id and writes into the first tbody of a table, so those
// paragraphs and table bodies are written even when they are empty.
Text status_html(const StatusSnapshot& s, PageLanguage lang) {
  const PageWords& w = words(lang);
  Text h = "<!doctype html><html lang=\"" + Text(w.lang) + "\"><head><meta charset=\"utf-8\">";
  // An icon of nothing: the browser asks for no /favicon.ico.
  h += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><link rel=\"icon\" href=\"data:,\">";
  // The script reads the token from this tag and sends it back in X-Race-Token, where
  // route_page_request compares it.
  h += "<meta name=\"race-token\" content=\"" + html_escape(s.race_token) + "\"><title>" + w.title + "</title>";
  h += "<style>" + Text(PAGE_STYLE) + "</style></head><body>";
  h += "<h1>Tovrendi " + html_escape(s.version) + "</h1>";
  // The two answers first, before any table.
  h += "<p id=\"steam\" class=\"answer\">" + steam_answer(s, lang) + "</p>";
  h += "<p id=\"fastest\" class=\"answer\">" + fastest_answer(s, lang) + "</p>";
  // Present even without an error, because the script writes the outcome of a switch here.
  h += "<p id=\"switch\" class=\"no\">" + (s.switch_error.empty() ? Text() : w.switch_failed + html_escape(s.switch_error)) + "</p>";
  h += "<p id=\"provider\">" + provider_shown(s.provider, lang) + " &rarr; " + html_escape(s.target.empty() ? "-" : s.target) + "</p>";

  if (!s.measure) h += "<p id=\"measure-off\">" + Text(w.measure_off) + "</p>";
  h += "<h2>" + Text(w.requests) + "</h2><div class=\"wrap\"><table id=\"requests\"><thead><tr><th>" + w.host +
       "</th><th>" + w.redirected + "</th><th>" + w.passed + "</th><th>" + w.last_minute + "</th></tr></thead><tbody>";
  // The last-minute cell is the sum of redirected and passed, unlike the answer at the top, which
  // counts redirected only.
  for (const auto& r : s.requests) {
    h += "<tr>" + cell(r.host) + count_cell(r.redirected) + count_cell(r.passed) +
         count_cell(r.last_minute_redirected + r.last_minute_passed) + "</tr>";
  }
  h += "</tbody></table></div>";

  // Left out entirely when there are no clients. The script does not refill this table, so it
  // keeps the counts from loading.
  if (!s.clients.empty()) {
    h += "<h2>" + Text(w.clients) + "</h2><div class=\"wrap\"><table id=\"clients\"><thead><tr><th>" + w.address +
         "</th><th>" + w.redirected + "</th><th>" + w.passed + "</th></tr></thead><tbody>";
    for (const auto& c : s.clients) h += "<tr>" + cell(c.address) + count_cell(c.redirected) + count_cell(c.passed) + "</tr>";
    h += "</tbody></table></div>";
  }

  h += "<h2>" + Text(w.https) + "</h2><p id=\"https-listener\">" + html_escape(s.https_address) + ": " +
       listener_shown(s.https_listener, lang) + "</p>";
  h += "<div class=\"wrap\"><table id=\"https\"><thead><tr><th>" + Text(w.host) + "</th><th>" + w.attempts +
       "</th></tr></thead><tbody>";
  for (const auto& [host, n] : s.https_attempts) h += "<tr>" + cell(host) + count_cell(n) + "</tr>";
  h += "</tbody></table></div>";

  // The check's rows offer switch buttons only until there are race results; from then on the
  // race's rows offer them, based on measured speed.
  const bool raced = !s.probe.race.empty();
  h += "<h2>" + Text(w.check) + (s.probe.check_running ? w.running : "") + "</h2>";
  h += "<div class=\"wrap\"><table id=\"check\"><thead><tr><th>" + Text(w.provider) + "</th><th>" + w.target +
       "</th><th>" + w.address + "</th><th>" + w.connect_ms + "</th><th>" + w.status + "</th><th>" + w.verdict +
       "</th><th></th></tr></thead><tbody>";
  for (const auto& c : s.probe.check) {
    const bool ok = good(c.verdict);
    // Provider and verdict use own_cell because they may be Chinese; target and address use cell
    // because they need escaping.
    h += Text("<tr") + (ok ? "" : " class=\"no\"") + ">" + own_cell(provider_shown(c.provider, lang)) + cell(c.target) +
         cell(c.address) + ms_cell(c.connect_ms) + num_cell(c.http_status) +
         own_cell(verdict_shown(c.verdict, lang) + (c.resolver_reads_hosts ? w.resolver_reads_hosts : "")) +
         "<td>" + (ok && !raced ? use_button(s, c.provider, lang) : Text()) + "</td></tr>";
  }
  h += "</tbody></table></div>" + table_lines(s);

  // The state's name is shown in ASCII in both languages, and the path without its query.
  h += "<h2>" + Text(w.race) + "</h2><p id=\"race-state\">" + Text(race_state_name(s.probe.race_state)) +
       (s.probe.race_path.empty() ? "" : ": " + shown_path_html(s.probe.race_path)) + "</p>";
  h += "<div class=\"wrap\"><table id=\"race\"><thead><tr><th>" + Text(w.provider) + "</th><th>" + w.target +
       "</th><th>" + w.status + "</th><th>" + w.speed + "</th><th>" + w.first_byte + "</th><th>" + w.bytes +
       "</th><th>" + w.verdict + "</th><th>" + w.reason + "</th><th></th></tr></thead><tbody>";
  // A failed row keeps its byte count and reason but shows "-" for speed, and gets no button.
  for (const auto& r : s.probe.race) {
    const bool ok = good(r.verdict);
    h += Text("<tr") + (ok ? "" : " class=\"no\"") + ">" + own_cell(provider_shown(r.provider, lang)) + cell(r.target) +
         num_cell(r.http_status) + "<td class=\"n\">" + (ok ? mb_per_s(r.bytes_per_s) : Text("-")) + "</td>" +
         ms_cell(r.first_byte_ms) + count_cell(r.bytes) + own_cell(verdict_shown(r.verdict, lang)) + cell(r.reason) +
         "<td>" + (ok ? use_button(s, r.provider, lang) : Text()) + "</td></tr>";
  }
  h += "</tbody></table></div>";
  h += "<button id=\"race-again\">" + Text(w.race_again) + "</button>";
  // The words as data, not as script: nothing in them can end the element.
  h += "<script type=\"application/json\" id=\"words\">" + text_replace(script_words(lang), "<", "\\u003c") + "</script>";
  // Has to come after the words element and the token tag: the script reads both as soon as it
  // runs, before the rest of the page would be there.
  h += "<script>" + Text(PAGE_SCRIPT) + "</script>";
  h += "</body></html>";
  return h;
}
}  // namespace probe
