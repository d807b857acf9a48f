/*
 * Switches the desktop's proxy setting by running command-line tools. One builder makes the
 * registry commands and the other the GNOME ones; setSystemProxy picks the list for the platform
 * and runs it in order. In both lists the command that turns the proxy on comes last, so a failure
 * before it leaves the switch as it was, though values already written stay.
 */
#include "sys/sysproxy.h"

#include <fmt/format.h>

#include "platform/os.h"
#include "net/text.h"

namespace loomlink::sys {

namespace {

constexpr std::string_view kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
constexpr std::string_view kProxyOverride = "<local>;localhost;127.*;10.*;192.168.*";
// The same destinations as kProxyOverride, in the desktop's notation.
constexpr std::string_view kIgnoreHosts = "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '192.168.0.0/16']";
// Applies to each child, not to the list: the eight gsettings runs for "on" can take up to 80
// seconds together.
constexpr auto kChildLimit = std::chrono::seconds(10);

Command regAdd(std::string_view name, std::string_view type, std::string data) {
  // /f overwrites an existing value without asking; otherwise reg would prompt for an answer.
  return {"reg", "add", std::string(kInternetSettings), "/v", std::string(name), "/t", std::string(type), "/d",
          std::move(data), "/f"};
}

Command gset(std::string_view schema, std::string_view key, std::string value) {
  return {"gsettings", "set", std::string(schema), std::string(key), std::move(value)};
}

}  // namespace

std::vector<Command> regProxyCommands(bool on, std::string_view host, int port) {
  // Only the switch changes; the stored server and override list stay in the registry.
  if (!on) return {regAdd("ProxyEnable", "REG_DWORD", "0")};
  return {regAdd("ProxyServer", "REG_SZ", fmt::format("{}:{}", host, port)),
          regAdd("ProxyOverride", "REG_SZ", std::string(kProxyOverride)), regAdd("ProxyEnable", "REG_DWORD", "1")};
}

std::vector<Command> gsettingsProxyCommands(bool on, std::string_view host, int port) {
  constexpr std::string_view kSchema = "org.gnome.system.proxy";
  if (!on) return {gset(kSchema, "mode", "'none'")};
  // Hosts and ports first and the mode last, so the proxy is never on with half of its settings.
  std::vector<Command> cmds;
  for (std::string_view proto : {"http", "https", "socks"}) {
    const std::string schema = fmt::format("{}.{}", kSchema, proto);
    // The inner single quotes are part of the value, as gsettings parses it as a GVariant string;
    // the port is a bare number.
    cmds.push_back(gset(schema, "host", fmt::format("'{}'", host)));
    cmds.push_back(gset(schema, "port", std::to_string(port)));
  }
  cmds.push_back(gset(kSchema, "ignore-hosts", std::string(kIgnoreHosts)));
  cmds.push_back(gset(kSchema, "mode", "'manual'"));
  return cmds;
}

Result<void> setSystemProxy(bool on, std::string_view host, int port) {
  const auto cmds = os::kWindows ? regProxyCommands(on, host, port) : gsettingsProxyCommands(on, host, port);
  for (const auto& cmd : cmds) {
    // The first element is the program, so a Command must never be empty.
    const os::RunResult r = os::runWait(cmd[0], {cmd.begin() + 1, cmd.end()}, kChildLimit);
    if (!r.ok()) return Error(fmt::format("{}: {} {}", cmd[0], r.failure, net::trimSpace(r.output)));
  }
  return {};
}

}  // namespace loomlink::sys
