// config.json, the token file and the configuration directory.
#include "links/settings.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "net/json_text.h"
#include "net/text.h"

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
    net::appendJSONString(out, name);
    out += flag ? ": true" : ": false";
  }
  out += "\n  }";
}

// A list of names: its texts, in order; entries of another type are passed over.
void decodeNameList(const json& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return;
  out.clear();
  for (const auto& name : v)
    if (name.is_string()) out.push_back(name.get<std::string>());
}

void appendNameList(std::string& out, const std::vector<std::string>& names) {
  if (names.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i ? ",\n    " : "    ";
    net::appendJSONString(out, names[i]);
  }
  out += "\n  ]";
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
    if (auto it = doc.find("keepSites"); it != doc.end() && it->is_boolean()) s.KeepSites = it->get<bool>();
    if (auto it = doc.find("shareNetwork"); it != doc.end() && it->is_boolean()) s.ShareNetwork = it->get<bool>();
    if (auto it = doc.find("shareAdapters"); it != doc.end()) decodeNameList(*it, s.ShareAdapters);
  }
  if (s.Mode != "failover") s.Mode = "merge";
  return s;
}

std::string encodeSettings(const Settings& s) {
  std::string out = "{\n  \"mode\": ";
  net::appendJSONString(out, s.Mode);
  out += ",\n  \"useSameNetwork\": ";
  out += s.UseSameNetwork ? "true" : "false";
  out += ",\n  \"disabled\": ";
  appendFlagMap(out, s.Disabled);
  out += ",\n  \"backup\": ";
  appendFlagMap(out, s.Backup);
  out += ",\n  \"sysProxy\": ";
  out += s.SysProxy ? "true" : "false";
  out += ",\n  \"keepSites\": ";
  out += s.KeepSites ? "true" : "false";
  out += ",\n  \"shareNetwork\": ";
  out += s.ShareNetwork ? "true" : "false";
  out += ",\n  \"shareAdapters\": ";
  appendNameList(out, s.ShareAdapters);
  out += "\n}";
  return out;
}

std::string configDir() {
  std::string base = os::userConfigDir();
  if (base.empty()) base = os::tempDir();
  std::string dir = (std::filesystem::path(base) / "loomlink").string();
  (void)os::makeDirs(dir);  // a folder that cannot be made fails the first write in it
  return dir;
}

std::string storedToken(const std::string& dir) {
  std::ifstream in(std::filesystem::path(dir) / "token", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return std::string(net::trimSpace(content));
}

std::string loadToken(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / "token").string();
  if (std::string stored = storedToken(dir); stored.size() >= 16) return stored;
  uint8_t raw[16];
  if (!os::secureRandom(raw, sizeof raw)) throw std::runtime_error("no secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : raw) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  (void)os::replaceFile(path, token);  // a failure is ignored: the token still serves this run
  return token;
}

namespace {

constexpr std::string_view kSharePasswordFile = "share-password";
// 32 symbols, 5 bits each: no 0/o, 1/l to mix up when the password is typed into a phone.
constexpr std::string_view kPasswordSymbols = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t kPasswordLength = 26;  // 130 bits

}  // namespace

namespace {

// 26 characters of 130 random bits.
std::string makeSharePassword() {
  uint8_t raw[17];  // 136 bits, of which the first 130 are used
  if (!os::secureRandom(raw, sizeof raw)) throw std::runtime_error("no secure random source");
  std::string password;
  for (std::size_t i = 0; i < kPasswordLength; ++i) {
    unsigned v = 0;
    for (std::size_t bit = i * 5; bit < i * 5 + 5; ++bit) v = v << 1 | ((raw[bit / 8] >> (7 - bit % 8)) & 1u);
    password += kPasswordSymbols[v];
  }
  return password;
}

}  // namespace

Result<std::string> newSharePassword(const std::string& dir) {
  auto password = makeSharePassword();
  auto stored = os::replaceFile((std::filesystem::path(dir) / kSharePasswordFile).string(), password);
  if (!stored) return stored.error().wrap("new password not stored");
  return Result<std::string>(boost::system::in_place_value, std::move(password));
}

std::string loadSharePassword(const std::string& dir) {
  std::ifstream in(std::filesystem::path(dir) / kSharePasswordFile, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (auto stored = net::trimSpace(content); stored.size() >= 16) return std::string(stored);
  auto made = makeSharePassword();
  // A failure is ignored: the password still serves this run.
  (void)os::replaceFile((std::filesystem::path(dir) / kSharePasswordFile).string(), made);
  return made;
}


}  // namespace loomlink
