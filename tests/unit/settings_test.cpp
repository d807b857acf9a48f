/*
 * Checks how the settings, the access token and the share password are read from and written to
 * disk. Decoding accepts any input and falls back to defaults key by key, while encoding gives one
 * exact layout that decodes to the same settings. Token and share password follow the same
 * pattern: a usable one in the folder is kept, and a missing or too short one is replaced by a
 * random one that is stored. The file tests work in temporary folders, and the one for the
 * configuration folder changes environment variables and puts them back at its end.
 */
#include "links/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/os.h"
#include "support/files.h"

namespace fs = std::filesystem;
using loomlink::Settings;

namespace {

// Fills the fields by position, so it depends on their order in Settings. The two sharing fields
// are not among the parameters and keep their defaults.
Settings make(std::string mode, bool same, std::map<std::string, bool> disabled, std::map<std::string, bool> backup,
              bool sys, bool keepSites = false) {
  return Settings{std::move(mode), same, std::move(disabled), std::move(backup), sys, keepSites};
}

using loomlink::testing::slurp;
using loomlink::testing::TempDir;
using loomlink::testing::writeFile;

unsigned modeOf(const fs::path& p) {
  // The permission bits alone are returned, without the file type. A missing file fails the test
  // here.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

// Decoding has no way to report an error, so each bad input has a defined result. Text that is not
// a complete JSON object gives the defaults throughout: in the truncated case even the readable
// "failover" before the cut is dropped. In a valid object a bad value costs only its own key.
TEST(Settings, DecodeIsTolerant) {
  const Settings defaults;
  struct Case {
    const char* why;
    std::string json;
    Settings want;
  } cases[] = {
      {"empty file", "", defaults},
      {"not JSON", "{mode: failover", defaults},
      {"truncated object", R"({"mode": "failover", "sysProxy": tr)", defaults},
      {"JSON but not an object", R"(["failover"])", defaults},
      {"all keys", R"({"mode":"failover","useSameNetwork":true,"disabled":{"eth0":true},"backup":{"Phone":false},"sysProxy":true})",
       make("failover", true, {{"eth0", true}}, {{"Phone", false}}, true)},
      {"mode is exact and case-sensitive", R"({"mode":"Failover"})", defaults},
      {"unknown mode becomes merge", R"({"mode":"turbo"})", defaults},
      {"wrong type for one key leaves the others", R"({"mode":"failover","useSameNetwork":"yes","sysProxy":true})",
       make("failover", false, {}, {}, true)},
      {"null maps are empty", R"({"disabled":null,"backup":null})", defaults},
      {"a map of the wrong type is passed over", R"({"disabled":"eth0","backup":[1]})", defaults},
      {"a badly typed entry is a false entry", R"({"backup":{"a":"yes","b":true,"c":null}})",
       make("merge", false, {}, {{"a", false}, {"b", true}, {"c", false}}, false)},
      {"null scalars keep the defaults", R"({"mode":null,"useSameNetwork":null,"sysProxy":null})", defaults},
      {"unknown keys are ignored", R"({"extra":{"x":1},"sysProxy":true})", make("merge", false, {}, {}, true)},
      {"keeping sites on one link", R"({"keepSites":true})", make("merge", false, {}, {}, false, true)},
      {"sharing with the network", R"({"shareNetwork":true,"shareAdapters":["eth0",1,null,"wlan0"]})",
       [] {
         Settings s;
         s.ShareNetwork = true;
         s.ShareAdapters = {"eth0", "wlan0"};  // entries that are not names are passed over
         return s;
       }()},
      {"sharing keys of the wrong type are passed over", R"({"shareNetwork":1,"shareAdapters":"eth0"})", defaults},
      {"keepSites of the wrong type is passed over", R"({"keepSites":"1","sysProxy":true})",
       make("merge", false, {}, {}, true)},
  };
  // In a map a badly typed value still leaves its name behind as false, whereas a badly typed
  // entry in the list of adapters disappears.
  for (const auto& c : cases) EXPECT_EQ(loomlink::decodeSettings(c.json), c.want) << c.why << ": " << c.json;
}

TEST(Settings, EncodeLayoutIsExact) {
  // Every key is written even at its default value, empty maps and lists stay on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(loomlink::encodeSettings(make("merge", false, {}, {{"Phone", true}}, false)),
            "{\n"
            "  \"mode\": \"merge\",\n"
            "  \"useSameNetwork\": false,\n"
            "  \"disabled\": {},\n"
            "  \"backup\": {\n"
            "    \"Phone\": true\n"
            "  },\n"
            "  \"sysProxy\": false,\n"
            "  \"keepSites\": false,\n"
            "  \"shareNetwork\": false,\n"
            "  \"shareAdapters\": []\n"
            "}");
  // Keys sorted by bytes (capitals first), several entries separated by commas.
  EXPECT_EQ(loomlink::encodeSettings(make("failover", true, {{"wlan0", true}, {"Eth", true}, {"eth", false}}, {}, true, true)),
            "{\n"
            "  \"mode\": \"failover\",\n"
            "  \"useSameNetwork\": true,\n"
            "  \"disabled\": {\n"
            "    \"Eth\": true,\n"
            "    \"eth\": false,\n"
            "    \"wlan0\": true\n"
            "  },\n"
            "  \"backup\": {},\n"
            "  \"sysProxy\": true,\n"
            "  \"keepSites\": true,\n"
            "  \"shareNetwork\": false,\n"
            "  \"shareAdapters\": []\n"
            "}");
  Settings shared;
  shared.ShareNetwork = true;
  // Unlike the maps, the list keeps the order it was given: "wlan0" stays before "Eth <1>", though
  // byte order would turn them round. Angle brackets are escaped here as well.
  shared.ShareAdapters = {"wlan0", "Eth <1>"};
  const std::string out = loomlink::encodeSettings(shared);
  EXPECT_TRUE(out.ends_with("  \"shareNetwork\": true,\n"
                            "  \"shareAdapters\": [\n"
                            "    \"wlan0\",\n"
                            "    \"Eth \\u003c1\\u003e\"\n"
                            "  ]\n"
                            "}"))
      << out;
}

TEST(Settings, EncodeEscapesNames) {
  const struct {
    // want is the quoted name as it must stand in the file; the raw literals show the backslashes
    // as they are written.
    std::string name, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"Wi-Fi \u00e9\u4e2d\U0001F600", "\"Wi-Fi \u00e9\u4e2d\U0001F600\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  // Letters outside ASCII and the emoji pass through unchanged, while the line separators U+2028
  // and U+2029 are escaped. In the last case neither byte is valid UTF-8 where it stands, and each
  // is replaced by its own U+FFFD.
  for (const auto& c : cases) {
    const std::string out = loomlink::encodeSettings(make("merge", false, {{c.name, true}}, {}, false));
    // The indent and the ": true" are part of the search, so the name must match in full as a key
    // of the map.
    EXPECT_NE(out.find("    " + c.want + ": true"), std::string::npos) << c.want << " in\n" << out;
  }
}

TEST(Settings, RoundTrip) {
  // The names need escaping, one backup entry is false, and the list is unsorted with an empty
  // name in it; none of this may be lost or put in order on the way.
  Settings s =
      make("failover", true, {{"a<&>", true}, {"Wi-Fi 2", true}}, {{"wwan0", false}, {"\u2028", true}}, true, true);
  s.ShareNetwork = true;
  s.ShareAdapters = {"b", "a<&>", ""};
  EXPECT_EQ(loomlink::decodeSettings(loomlink::encodeSettings(s)), s);
}

TEST(Settings, WriteFileAtomicReplacesWholeWithMode0600) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  // Longer than its replacement, so a write over the old bytes would leave a tail behind. The mode
  // is widened next, so that 0600 afterwards can only come from the replacement.
  writeFile(file, "old content that is longer than the new one");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(loomlink::os::replaceFile(file.string(), "new"));
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // A folder that does not exist: failure, nothing created.
  EXPECT_FALSE(loomlink::os::replaceFile((dir / "missing" / "x").string(), "y"));
}

TEST(Settings, LoadToken) {
  // Matched against the whole text, so a newline or a space in the token would fail as well.
  const std::regex hex32("[0-9a-f]{32}");
  {
    TempDir dir;  // missing: made, stored without newline, 0600, then read back unchanged
    const std::string t = loomlink::loadToken(dir.path);
    EXPECT_TRUE(std::regex_match(t, hex32)) << t;
    EXPECT_EQ(slurp(dir / "token"), t);
    EXPECT_EQ(modeOf(dir / "token"), 0600u);
    EXPECT_EQ(loomlink::loadToken(dir.path), t);
    TempDir other;
    // Another folder gets another token, so the value is neither fixed nor kept in the process.
    EXPECT_NE(loomlink::loadToken(other.path), t);
  }
  {
    TempDir dir;  // a hand-made token is trimmed and kept; the file is not rewritten
    // The token has 18 characters once the white space is gone, enough for the minimum of 16.
    writeFile(dir / "token", "  \t my-own-token-20-ch\r\n\n");
    EXPECT_EQ(loomlink::loadToken(dir.path), "my-own-token-20-ch");
    EXPECT_EQ(slurp(dir / "token"), "  \t my-own-token-20-ch\r\n\n");
  }
  // The second entry is 21 characters long in the file but 15 after trimming, which shows that the
  // length is measured on the trimmed text.
  for (const char* shortToken : {"123456789012345", "   123456789012345  \n", ""}) {
    TempDir dir;  // under 16 characters after trimming: replaced
    writeFile(dir / "token", shortToken);
    const std::string t = loomlink::loadToken(dir.path);
    EXPECT_TRUE(std::regex_match(t, hex32)) << shortToken;
    EXPECT_EQ(slurp(dir / "token"), t);
  }
  {
    // A folder that cannot be written: a fresh token is still returned.
    const std::string t = loomlink::loadToken("/proc/loomlink-no-such-dir");
    // New folders cannot be made under /proc even by root, so the write fails whichever user runs
    // the test.
    EXPECT_TRUE(std::regex_match(t, hex32)) << t;
  }
}

TEST(Settings, ConfigDirFollowsXdgAndFallsBack) {
  TempDir dir;
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  const char* oldTmp = std::getenv("TMPDIR");
  // The values are copied at once, because the pointers from getenv may no longer be valid after
  // the setenv calls below. Later the pointers only tell whether a variable was set at all.
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "", savedTmp = oldTmp ? oldTmp : "";

  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  // Not even the parent "xdg" exists beforehand, so configDir has to create the whole path.
  EXPECT_EQ(loomlink::configDir(), (dir / "xdg" / "loomlink").string());
  EXPECT_TRUE(fs::is_directory(dir / "xdg" / "loomlink"));
  EXPECT_EQ(modeOf(dir / "xdg" / "loomlink"), 0700u);

  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // ignored
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // A relative XDG_CONFIG_HOME is passed over, and the folder under HOME is used in its place.
  EXPECT_EQ(loomlink::configDir(), (dir / "home" / ".config" / "loomlink").string());
  EXPECT_TRUE(fs::is_directory(dir / "home" / ".config" / "loomlink"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // With neither variable set, the folder for temporary files is the last resort.
  EXPECT_EQ(loomlink::configDir(), (dir / "tmp" / "loomlink").string());

  // A variable that was not set is removed again, not set to an empty text. The checks above are
  // EXPECT, which let the test go on after a failure, so this part is still reached.
  auto restore = [](const char* name, const char* had, const std::string& v) {
    if (had) ::setenv(name, v.c_str(), 1);
    else ::unsetenv(name);
  };
  restore("XDG_CONFIG_HOME", oldXdg, savedXdg);
  restore("HOME", oldHome, savedHome);
  restore("TMPDIR", oldTmp, savedTmp);
}

TEST(Settings, SharePassword) {
  // 26 symbols of 32 (130 bits), none of 0, o, 1, l to be mistaken when typed into a phone.
  const std::regex password("[a-km-np-z2-9]{26}");
  TempDir dir;
  // The folder is empty, so the first call has to make the password and store it; the later call
  // must read it back unchanged.
  const std::string first = loomlink::loadSharePassword(dir.path);
  EXPECT_TRUE(std::regex_match(first, password)) << first;
  EXPECT_EQ(slurp(dir / "share-password"), first);
  EXPECT_EQ(modeOf(dir / "share-password"), 0600u) << "readable by the user alone";
  EXPECT_EQ(loomlink::loadSharePassword(dir.path), first);
  // Makes a new password even though a good one is stored, and replaces the file, so the next load
  // returns the new one.
  const std::string second = loomlink::newSharePassword(dir.path).value();
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::regex_match(second, password)) << second;
  EXPECT_EQ(loomlink::loadSharePassword(dir.path), second);
  // A password too short to be one is replaced.
  writeFile(dir / "share-password", "1234\n");
  EXPECT_TRUE(std::regex_match(loomlink::loadSharePassword(dir.path), password));
  // Every symbol turns up: the bits are spread over the whole alphabet.
  std::set<char> seen;
  // 40 passwords of 26 symbols are 1040 draws, about 32 for each symbol, so a missing one points
  // to the generator and not to chance.
  for (int i = 0; i < 40; ++i)
    for (char c : loomlink::newSharePassword(dir.path).value()) seen.insert(c);
  // The pattern above allows 11 + 2 + 11 letters and 8 digits, which makes 32.
  EXPECT_EQ(seen.size(), 32u);
}
