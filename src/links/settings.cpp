// config.json, the token file and the configuration directory.
#include "links/settings.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/os.h"

namespace loomlink {

namespace {

using json = nlohmann::json;

// One adapter map: every key becomes an entry, true only for a literal true. A value of another
// type still makes a false entry, as a tolerant decoder into a map of flags does.
void decodeFlagMap(const json& v, std::map<std::string, bool>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [name, flag] : v.items()) out[name] = flag.is_boolean() && flag.get<bool>();
}

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// A JSON string with <, > and & escaped, and U+2028/U+2029 too, so the file is safe inside HTML and
// script. Bytes that are not UTF-8 become \ufffd.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendHex4(out, c); break;
        default:
          if (c < 0x20) appendHex4(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") appendHex4(out, 0x2028);
    else if (seq == "\xE2\x80\xA9") appendHex4(out, 0x2029);
    else out += seq;
    i += n;
  }
  out += '"';
}

void appendFlagMap(std::string& out, const std::map<std::string, bool>& m) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, flag] : m) {  // std::map orders its keys bytewise
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    appendString(out, name);
    out += flag ? ": true" : ": false";
  }
  out += "\n  }";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Settings decodeSettings(std::string_view text) {
  Settings s;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    // A key of the wrong type is passed over; the others still apply. null leaves a value as it is.
    if (auto it = doc.find("mode"); it != doc.end() && it->is_string()) s.Mode = it->get<std::string>();
    if (auto it = doc.find("useSameNetwork"); it != doc.end() && it->is_boolean()) s.UseSameNetwork = it->get<bool>();
    if (auto it = doc.find("disabled"); it != doc.end()) decodeFlagMap(*it, s.Disabled);
    if (auto it = doc.find("backup"); it != doc.end()) decodeFlagMap(*it, s.Backup);
    if (auto it = doc.find("sysProxy"); it != doc.end() && it->is_boolean()) s.SysProxy = it->get<bool>();
  }
  if (s.Mode != "failover") s.Mode = "merge";
  return s;
}

std::string encodeSettings(const Settings& s) {
  std::string out = "{\n  \"mode\": ";
  appendString(out, s.Mode);
  out += ",\n  \"useSameNetwork\": ";
  out += s.UseSameNetwork ? "true" : "false";
  out += ",\n  \"disabled\": ";
  appendFlagMap(out, s.Disabled);
  out += ",\n  \"backup\": ";
  appendFlagMap(out, s.Backup);
  out += ",\n  \"sysProxy\": ";
  out += s.SysProxy ? "true" : "false";
  out += "\n}";
  return out;
}

std::string configDir() {
  std::string base = os::userConfigDir();
  if (base.empty()) base = os::tempDir();
  std::string dir = (std::filesystem::path(base) / "loomlink").string();
  os::makeDirs(dir);
  return dir;
}

std::string loadToken(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "token").string();
  if (std::ifstream in(path, std::ios::binary); in) {
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string_view stored = trimSpace(content);
    if (stored.size() >= 16) return std::string(stored);
  }
  uint8_t raw[16];
  if (!os::secureRandom(raw, sizeof raw)) throw std::runtime_error("no secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : raw) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  writeFileAtomic(path, token);  // a failure is ignored: the token still serves this run
  return token;
}

bool writeFileAtomic(const std::string& path, std::string_view data) { return os::replaceFile(path, data); }

}  // namespace loomlink
