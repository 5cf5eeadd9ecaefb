#include "app/console/console_options.h"

#include "app/provider_profiles.h"
#include "common/own_address.h"

namespace {

bool known_provider(const std::string& name) {
  if (name == "none") return true;
  return profile_by_radio(name) != nullptr;
}

// Decimal digits only: "+80", " 80", "0x50" and "80abc" are mistakes, not
// ports, and an overlong run of digits must not wrap into range.
bool parse_port(const std::string& text, int32_t& port) {
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

ConsoleOptions failed(std::string why) {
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
                             name == "--listen" || name == "--dns-config";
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
  } else if (check) {
    if (restore || o.start || !o.provider.empty() || !o.measure) {
      return failed("--check takes only --hosts-file and --json");
    }
    o.action = ConsoleAction::check;
  } else if (restore) {
    if (o.start || !o.provider.empty() || !o.measure) return failed("--restore takes only --hosts-file");
    o.action = ConsoleAction::restore;
  }
  return o;
}

std::string console_usage(const std::string& program) {
  return "Usage: " + program +
         " [options]\n"
         "Points the CDN host names at " TOVRENDI_OWN_ADDRESS " in the hosts file and redirects\n"
         "their requests to the provider you pick; Exit puts the hosts file back.\n"
         "\n"
         "  --provider NAME    wangsu, ksyun, baishan, hicloud, qcloud, ali, or none\n"
         "                     (default: baishan, as the window opens; none opens it\n"
         "                     with no provider picked, to choose one by key)\n"
         "  --start            press Start as soon as the window is ready\n"
         "  --hosts-file PATH  the hosts file to edit (default /etc/hosts)\n"
         "  --port N           the port to listen on at " TOVRENDI_OWN_ADDRESS " (default 80)\n"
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
         "  2  bad command line\n"
         "  3  another copy already runs for this hosts file\n"
         "  4  --start failed and standard input is not a terminal\n"
         "  5  writing the hosts file or taking the lines out again failed\n"
         "  130  ended by Ctrl-C (SIGINT), after the exit sequence\n";
}
