#include "app/console/console_options.h"

#include "app/provider_profiles.h"
#include "common/own_address.h"

namespace {

bool known_provider(const std::string& name) {
  // "none" has no profile of its own, so it is accepted before the lookup.
  if (name == "none") return true;
  return profile_by_radio(name) != nullptr;
}

// Decimal digits only: "+80", " 80", "0x50" and "80abc" are mistakes, not
// ports, and an overlong run of digits must not wrap into range.
bool parse_port(const std::string& text, int32_t& port) {
  // Five digits give at most 99999, which int32_t holds, so the range check below sees the true
  // value. Leading zeros count: "00080" is 80, but "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  // Written only on success; a refused text leaves the caller's port as it was.
  port = value;
  return true;
}

ConsoleOptions failed(std::string why) {
  // Starts from fresh options, so nothing parsed before the mistake reaches the caller.
  ConsoleOptions o;
  o.action = ConsoleAction::usage_error;
  o.error = std::move(why);
  return o;
}

}  // namespace

ConsoleOptions parse_console_options(const std::vector<std::string>& args) {
  ConsoleOptions o;
  bool help = false, version = false, restore = false, check = false, lan = false, hosts_file = false, port = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    // The end of the options; the program takes no other arguments.
    if (name == "--") {
      if (i + 1 < args.size()) return failed("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    std::string value;
    bool has_value = false;
    if (name.rfind("--", 0) == 0) {
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
    }
    const bool takes_value = name == "--provider" || name == "--hosts-file" || name == "--port" ||
                             name == "--listen" || name == "--dns-config" || name == "--config";
    if (!takes_value && has_value) return failed(name + " takes no value");
    if (takes_value && !has_value) {
      if (i + 1 >= args.size()) return failed(name + " needs a value");
      value = args[++i];
    }

    if (name == "--help" || name == "-h") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--restore") {
      restore = true;
    } else if (name == "--check") {
      check = true;
    } else if (name == "--json") {
      o.json = true;
    } else if (name == "--no-measure") {
      o.measure = false;
    } else if (name == "--lan") {
      lan = true;
    } else if (name == "--listen") {
      if (value.empty()) return failed("--listen needs an address");
      o.listen = value;
    } else if (name == "--dns-config") {
      if (value.empty()) return failed("--dns-config needs one of dnsmasq, unbound, adguard, hosts");
      o.dns_config = value;
    } else if (name == "--start") {
      o.start = true;
    } else if (name == "--provider") {
      if (!known_provider(value)) return failed("no provider named '" + value + "'");
      o.provider = value;
    } else if (name == "--hosts-file") {
      if (value.empty()) return failed("--hosts-file needs a path");
      o.hosts_file = value;
      hosts_file = true;
    } else if (name == "--port") {
      if (!parse_port(value, o.port)) return failed("port must be a number from 1 to 65535, not '" + value + "'");
      port = true;
    } else if (name == "--config") {
      if (value.empty()) return failed("--config needs a path");
      o.config = value;
    } else if (name.empty() || name[0] != '-') {
      return failed("unexpected argument '" + args[i] + "'");
    } else {
      return failed("unknown option '" + args[i] + "'");
    }
  }
  // No radio checked means no host to send anyone to: Start would write the
  // hosts lines and redirect nothing.
  if (!help && !version && o.start && o.provider == "none") {
    return failed("--provider none picks no provider, so --start would redirect nothing");
  }
  if (o.json && !check && !help && !version) return failed("--json goes with --check");
  if (!help && !version) {
    const bool dns_config = !o.dns_config.empty();
    if (lan && dns_config) return failed("--lan serves, --dns-config prints; give one of them");
    if (!o.listen.empty() && !lan && !dns_config) return failed("--listen goes with --lan or --dns-config");
    if (lan || dns_config) {
      const std::string mode = lan ? "--lan" : "--dns-config";
      if (o.listen.empty()) return failed(mode + " needs --listen ADDR, the box's address on the LAN");
      if (o.provider.empty() || o.provider == "none") return failed(mode + " needs --provider NAME");
      // The box edits no hosts file: its LAN's DNS server points the hosts at it.
      if (hosts_file || restore || check) return failed(mode + " touches no hosts file and checks nothing; drop the other options");
    }
    if (dns_config && (o.start || port)) return failed("--dns-config only prints; --start and --port go with --lan");
  }
  if (help) {
    o.action = ConsoleAction::help;
  } else if (version) {
    o.action = ConsoleAction::version;
  } else if (lan) {
    o.action = ConsoleAction::lan;
  } else if (!o.dns_config.empty()) {
    o.action = ConsoleAction::dns_config;
  } else if (check || restore) {
    // Every option the mode does not take, named in one line.
    std::string extra;
    const auto refuse = [&extra](bool given, const char* option) {
      if (given) extra += (extra.empty() ? "" : ", ") + std::string(option);
    };
    refuse(check && restore, "--restore");
    refuse(o.start, "--start");
    refuse(!o.provider.empty(), "--provider");
    refuse(port, "--port");
    refuse(!o.measure, "--no-measure");
    if (!extra.empty()) {
      return failed(check ? "--check takes only --hosts-file, --config and --json, not " + extra
                          : "--restore takes only --hosts-file and --config, not " + extra);
    }
    o.action = check ? ConsoleAction::check : ConsoleAction::restore;
  }
  return o;
}

namespace {

// The providers in the window's order, as the keys 1-6 take them.
std::string english_usage(const std::string& program) {
  return "Usage: " + program +
         " [options]\n"
         "Points the CDN host names at " TOVRENDI_OWN_ADDRESS " in the hosts file and redirects\n"
         "their requests to the provider you pick; Exit puts the hosts file back.\n"
         "\n"
         "  --provider NAME    ksyun, baishan, hicloud, wangsu, qcloud, ali, or none\n"
         "                     (default: baishan, as the window opens; none opens it\n"
         "                     with no provider picked, to choose one by key)\n"
         "  --start            press Start as soon as the window is ready\n"
         "  --hosts-file PATH  the hosts file to edit (default /etc/hosts)\n"
         "  --port N           the port to listen on at " TOVRENDI_OWN_ADDRESS " (default 80)\n"
         "  --config FILE      the host names to use (default /etc/tovrendi/tovrendi.conf,\n"
         "                     if it is there): lines H1=NAME .. H10=NAME, S1=.SUFFIX\n"
         "  --restore          put the hosts file back after a run that did not end\n"
         "                     properly, with no window (for scripts and services)\n"
         "  --check            check the six providers from here and exit: one line\n"
         "                     each, NAME TARGET ADDRESS CONNECT_MS STATUS VERDICT;\n"
         "                     needs no root and writes nothing\n"
         "  --json             with --check: the same as a JSON array\n"
         "  --no-measure       measure nothing: no check, no race, no HTTPS count;\n"
         "                     the program then makes no connection of its own\n"
         "  --lan              serve the whole LAN from this box (with --listen and\n"
         "                     --provider): no hosts file is edited; the LAN's DNS\n"
         "                     server points the provider's hosts at ADDR\n"
         "  --listen ADDR      the box's own private (10/8, 172.16/12, 192.168/16) or\n"
         "                     loopback IPv4 address to serve on, port 80 or --port\n"
         "  --dns-config KIND  print the DNS server's lines for --listen ADDR and\n"
         "                     --provider NAME and exit: dnsmasq, unbound, adguard\n"
         "                     or hosts\n"
         "  --help             print this and exit\n"
         "  --version          print the version and exit\n"
         "  --                 ends the options\n"
         "\n"
         "Keys: s Start, a About, q Exit, t check the providers (the table shows\n"
         "under the window); 1-6 pick the providers in the order the window shows\n"
         "them (1 ksyun, 2 baishan, 3 hicloud, 4 wangsu, 5 qcloud, 6 ali).\n"
         "Ctrl-C, SIGTERM and SIGHUP exit the same way as q. The status\n"
         "line counts the requests redirected and those passed through (echoed\n"
         "back, as they name no host of the provider); its last sign, 凹 or 凸,\n"
         "flips with every answered request. Once the race on the first chunk is\n"
         "done, it names the fastest provider. While serving, the status page is\n"
         "at http://" TOVRENDI_OWN_ADDRESS "/ (with the port). With no terminal for its output\n"
         "it writes one line per event instead (for a service's journal).\n"
         "\n"
         "Exit codes:\n"
         "  0  normal end\n"
         "  1  --dns-config could not write its lines\n"
         "  2  bad command line\n"
         "  3  another copy already runs for this hosts file\n"
         "  4  --start failed and standard input is not a terminal\n"
         "  5  writing the hosts file or taking the lines out again failed\n"
         "  130  ended by Ctrl-C (SIGINT), after the exit sequence\n";
}

std::string chinese_usage(const std::string& program) {
  return "用法: " + program +
         " [选项]\n"
         "在 hosts 文件中把 CDN 域名指向 " TOVRENDI_OWN_ADDRESS ", 并把对它们的请求重定向到\n"
         "你选择的服务商; 退出时把 hosts 文件恢复原样.\n"
         "\n"
         "  --provider NAME    ksyun, baishan, hicloud, wangsu, qcloud, ali 或 none\n"
         "                     (默认 baishan, 与窗口打开时相同; none 表示不选服务商,\n"
         "                     之后用按键选择)\n"
         "  --start            窗口就绪后立即按下启动\n"
         "  --hosts-file PATH  要修改的 hosts 文件 (默认 /etc/hosts)\n"
         "  --port N           在 " TOVRENDI_OWN_ADDRESS " 上监听的端口 (默认 80)\n"
         "  --config FILE      使用的域名表 (默认 /etc/tovrendi/tovrendi.conf, 若存在):\n"
         "                     每行 H1=域名 .. H10=域名, S1=.后缀\n"
         "  --restore          上次未正常退出时恢复 hosts 文件, 不打开窗口 (供脚本和服务使用)\n"
         "  --check            从本机检查六个服务商后退出: 每个一行,\n"
         "                     NAME TARGET ADDRESS CONNECT_MS STATUS VERDICT;\n"
         "                     不需要 root, 不写任何文件\n"
         "  --json             与 --check 同用: 以 JSON 数组输出\n"
         "  --lan              由本机为整个局域网服务 (与 --listen 和 --provider 同用):\n"
         "                     不修改 hosts 文件; 由局域网的 DNS 服务器把服务商的域名\n"
         "                     指向 ADDR\n"
         "  --listen ADDR      本机在局域网中的私有地址 (10/8, 172.16/12, 192.168/16)\n"
         "                     或环回 IPv4 地址, 端口 80 或 --port\n"
         "  --dns-config KIND  按 --listen ADDR 和 --provider NAME 输出 DNS 服务器的\n"
         "                     配置行后退出: dnsmasq, unbound, adguard 或 hosts\n"
         "  --help             显示本说明后退出\n"
         "  --version          显示版本后退出\n"
         "  --                 选项到此结束\n"
         "\n"
         "按键: s 启动, a 关于, q 退出, t 检查服务商 (结果显示在窗口下方);\n"
         "1-6 按窗口中的顺序选择服务商 (1 ksyun, 2 baishan, 3 hicloud, 4 wangsu,\n"
         "5 qcloud, 6 ali). Ctrl-C, SIGTERM 和 SIGHUP 与 q 一样退出.\n"
         "状态行统计重定向的请求和原样返回的请求 (不含该服务商域名的请求);\n"
         "末尾的 凹 或 凸 每应答一个请求翻转一次. 首个分块的测速完成后, 状态行显示\n"
         "最快的服务商. 运行期间状态页在 http://" TOVRENDI_OWN_ADDRESS "/ (带端口).\n"
         "输出不是终端时, 每个事件写一行 (供服务日志使用).\n"
         "\n"
         "退出码:\n"
         "  0  正常结束\n"
         "  2  命令行有误\n"
         "  3  已有一个副本在使用此 hosts 文件\n"
         "  4  --start 失败且标准输入不是终端\n"
         "  5  写入 hosts 文件或从中删除程序的行失败\n"
         "  130  被 Ctrl-C (SIGINT) 结束, 退出流程已执行\n";
}

}  // namespace

std::string console_usage(const std::string& program, bool chinese) {
  return chinese ? chinese_usage(program) : english_usage(program);
}
