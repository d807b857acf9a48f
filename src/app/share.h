// Sharing the proxy with the other devices of the network: the gate their connections pass (the
// credentials, slowed-down failures, the devices using the share), and the listeners on the
// addresses of the chosen adapters, which follow the setting and the adapters as they change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "links/state.h"
#include "platform/result.h"

namespace loomlink {

class LinkTable;
namespace proxy {
class ShareGate;
class Server;
}  // namespace proxy

// The gate with the user name and the stored password of the configuration directory dir.
std::shared_ptr<proxy::ShareGate> openShareGate(const std::string& dir);

// The line logged when the proxy can be reached from other devices; names the user, never the password.
std::string shareNotice(const std::string& where);

// An adapter as sharing sees it.
struct ShareCandidate {
  std::string name;
  std::string kind;
  std::string ip;
};

// The IPv4 addresses to share on: those of the chosen adapters (by name), or with none chosen the
// one adapter carrying the private network the PC is on (a private address; Ethernet before Wi-Fi
// before other kinds before cellular, then by name). Loopback and unspecified addresses never count.
std::vector<std::string> shareAddresses(const std::vector<ShareCandidate>& present,
                                        const std::vector<std::string>& chosen);

class Share {
 public:
  // proxyLocal: where the proxy's own listener is bound. When that is not loopback, -proxy shares
  // the proxy by itself, and no other listener is opened.
  // links: the present adapters and the share settings; dir: where the share's password is kept.
  Share(LinkTable& links, std::string dir, proxy::Server& server, std::shared_ptr<proxy::ShareGate> gate,
        boost::asio::ip::tcp::endpoint proxyLocal);

  // Applies the setting and the adapters every period, for the life of the process.
  boost::asio::awaitable<void> follow(std::chrono::milliseconds period);
  // One pass: listeners opened on the addresses to share on, closed on those no longer wanted.
  void apply();
  void describe(ShareView& v);
  // The share's user name and password; with renew a new password first, stored before it holds
  // (blocking: the disk is waited for), which ends every connection signed in with the old one. The
  // error when it could not be stored; the old password then stays.
  Result<std::pair<std::string, std::string>> credentials(bool renew);
  // Closes every listener it opened.
  void closeAll();

 private:
  // A change of the share: logged, and an event on the page.
  void say(std::string sentence);

  LinkTable& links_;
  const std::string dir_;
  proxy::Server& server_;
  const std::shared_ptr<proxy::ShareGate> gate_;
  const boost::asio::ip::tcp::endpoint proxyLocal_;
  const bool forced_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> open_;  // mu_: "ip:port" → closes it
  std::set<std::string> failing_;                      // addresses whose bind failed, logged once
  std::optional<bool> shared_;                         // mu_: the setting as last applied
};

}  // namespace loomlink
