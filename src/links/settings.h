// The user's persisted choices ("config.json"), the access token and the configuration directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace loomlink {

struct Settings {
  std::string Mode = "merge";  // "merge" or "failover"
  bool UseSameNetwork = false;
  std::map<std::string, bool> Disabled;
  std::map<std::string, bool> Backup;
  bool SysProxy = false;
  bool KeepSites = false;  // each site's connections stay on one link (see SitePins)
  bool ShareNetwork = false;  // the proxy also serves the devices of the PC's network, with credentials
  // The adapters whose addresses the shared proxy listens on; empty: the one carrying the private
  // network the PC is on.
  std::vector<std::string> ShareAdapters;

  bool operator==(const Settings&) const = default;
};

// Whether name is set to true in one of the settings' maps (Disabled, Backup).
inline bool marked(const std::map<std::string, bool>& m, const std::string& name) {
  const auto it = m.find(name);
  return it != m.end() && it->second;
}

// Decodes config.json over the defaults, tolerantly: a bad file or a badly typed key changes nothing.
Settings decodeSettings(std::string_view json);
// The exact file layout: fixed key order (the sharing keys last), two-space indent, sorted maps, <>&
// escaped, no final newline.
std::string encodeSettings(const Settings& s);

// The "loomlink" folder in the user's configuration directory (created 0700 on every call).
std::string configDir();

// Reads "token" in dir, or makes, stores (0600) and returns a new 32-hex-digit one.
std::string loadToken(const std::string& dir);
// The token stored in dir, without surrounding white space; empty when there is none.
std::string storedToken(const std::string& dir);

// The password devices on the network use the shared proxy with: "share-password" in dir (0600, like
// the token) when it holds at least 16 characters, or a new one made and stored.
std::string loadSharePassword(const std::string& dir);
// Makes a new password of 26 characters (130 random bits, letters and digits that are not easily
// mistaken for each other) and stores it in dir, on disk before it returns (blocking); the error when it
// could not be stored, and then the stored one stays.
Result<std::string> newSharePassword(const std::string& dir);

}  // namespace loomlink
