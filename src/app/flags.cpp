// The run-mode flag parser. Its messages and listing are fixed texts that users and scripts see.
#include "app/flags.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

namespace loomlink {

namespace {

// One row serves both directions: flagListing calls `current` on a default options object, and
// parseFlags calls `set` on the options it is filling. The two views are not copies, so a row's
// name and help must be string literals or other text that outlives the table.
struct FlagDef {
  std::string_view name;
  std::string_view help;
  bool isBool;
  std::function<std::string(const options&)> current;    // the default, as shown in the listing
  std::function<void(options&, std::string_view)> set;  // bool flags get "true" or "false"
};

const std::vector<FlagDef>& flagTable() {
  // Kept in alphabetical order: the listing shows them so.
  static const std::vector<FlagDef> table = {
      {"no-scan", "test only: do not use real network interfaces", true,
       [](const options& o) { return std::string(o.noScan ? "true" : "false"); },
       [](options& o, std::string_view v) { o.noScan = v == "true"; }},
      {"probe-url", "URL used to check each connection", false, [](const options& o) { return o.probeURL; },
       [](options& o, std::string_view v) { o.probeURL = v; }},
      {"proxy", "proxy address (SOCKS5 + HTTP)", false, [](const options& o) { return o.proxyAddr; },
       [](options& o, std::string_view v) { o.proxyAddr = v; }},
      {"speed-url", "URL used to measure each connection", false, [](const options& o) { return o.speedURL; },
       [](options& o, std::string_view v) { o.speedURL = v; }},
      {"ui", "dashboard address", false, [](const options& o) { return o.uiAddr; },
       [](options& o, std::string_view v) { o.uiAddr = v; }},
      {"virtual", "test only: name=ip,name=ip", false, [](const options& o) { return o.virtualAdapters; },
       [](options& o, std::string_view v) { o.virtualAdapters = v; }},
  };
  return table;
}

// A text in double quotes, with backslash escapes for quotes, backslashes and bytes that do not print.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not negative: they fail the `< 0x20` test and
  // pass through unchanged, which keeps UTF-8 text intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // Two hex digits, high half first: byte 0x1b gives index 1, then 11, and is written
          // \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A boolean flag's value: 1, t, T, TRUE, true or True; 0, f, F, FALSE, false or False.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), v) != yes.end()) return true;
  if (std::find(no.begin(), no.end(), v) != no.end()) return false;
  // Other spellings, such as "yes", "tRUE" or the empty value of "-no-scan=", give no result,
  // which parseFlags reports as an error.
  return std::nullopt;
}

ParsedFlags fail(ParsedFlags r, const std::string& message) {
  r.exit = true;
  r.status = 2;
  r.stderrText = message + "\n" + flagListing();
  return r;
}

}  // namespace

std::string flagListing() {
  // Fresh options, so the listing shows the built-in defaults even when it follows an error after
  // some flags were already applied.
  const options d;
  std::string out = "Usage of loomlink:\n";
  for (const auto& f : flagTable()) {
    out += "  -";
    out += f.name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    out += f.help;
    const std::string def = f.current(d);
    // An empty or false default is left out, so -virtual and -no-scan show no "(default ...)".
    if (!def.empty() && def != "false") {
      out += " (default ";
      out += f.isBool ? def : quote(def);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags r;
  // The header does not advance `i`: the body steps past the flag, and once more when the value is
  // a separate argument.
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // "---ui" leaves "-ui" and "-=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(std::move(r), "bad flag syntax: " + s);
    ++i;
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto& table = flagTable();
    const auto f = std::find_if(table.begin(), table.end(), [&](const FlagDef& d) { return d.name == name; });
    if (f == table.end()) {
      if (name == "h" || name == "help") {
        r.exit = true;
        r.status = 0;
        r.stderrText = flagListing();
        return r;
      }
      return fail(std::move(r), "flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument: "-no-scan false" turns it on, and "false" then ends
    // the parsing.
    if (f->isBool) {
      const std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) return fail(std::move(r), "invalid boolean flag " + std::string(name) + ": parse error");
      // The setter compares with "true" only, so accepted spellings such as "T" or "1" are
      // normalized first.
      f->set(r.opts, *on ? "true" : "false");
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail(std::move(r), "flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-ui -proxy" sets the dashboard address
      // to "-proxy".
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    f->set(r.opts, *value);
  }
  return r;
}

}  // namespace loomlink
