// Outbound connections: through one link (dialOn), or placed on the best links (DialAuto), or direct.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "links/config.h"
#include "links/link_table.h"
#include "links/site_pins.h"
#include "net/conn.h"
#include "net/connect.h"
#include "net/context.h"
#include "platform/result.h"

namespace loomlink {

namespace asio = boost::asio;

class Dialer {
 public:
  // Told of a link that may have gone silent: its attempt failed, or was overtaken and never connected.
  using Suspect = std::function<void(const std::shared_ptr<Adapter>&, std::string why)>;
  // localDirect: local targets (loopback, private, link-local) are reached directly, off the links;
  // off while test links stand in for the real ones, which reach such targets themselves.
  Dialer(LinkTable& links, const Tuning& tuning, bool localDirect, Suspect suspect);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // A dial placed on a link counts in that link's load (`placing`) from the moment it is placed until
  // it ends, so that dials placed meanwhile see it.
  class Placing {
   public:
    Placing() = default;
    explicit Placing(std::shared_ptr<Adapter> a) : a_(std::move(a)) { a_->placing.fetch_add(1); }
    Placing(Placing&& o) noexcept = default;
    Placing& operator=(Placing&& o) noexcept {
      release();
      a_ = std::move(o.a_);
      return *this;
    }
    ~Placing() { release(); }
    void release() {
      if (a_) a_->placing.fetch_sub(1);
      a_.reset();
    }

   private:
    std::shared_ptr<Adapter> a_;
  };

  // Where a new connection to host goes: the links in the order to try them (none: dial direct), the
  // first of them already counted as placed, and, while sites are kept on one link, the hold that
  // pins the host's site to the first of them.
  struct Placement {
    LinkTable::Links links;
    Placing first;
    SitePins::Hold site;
  };
  Placement place(std::string_view host);

  // A connection through link a: tied to its interface, from its address, its name looked up through
  // the link; counted in the link.
  asio::awaitable<Result<net::Conn>> dialOn(net::ContextPtr ctx, std::shared_ptr<Adapter> a, std::string network,
                                            std::string address);
  // A connection over the best usable links (see place), or direct to a local target or when no link
  // is usable.
  asio::awaitable<Result<net::Conn>> DialAuto(net::ContextPtr ctx, std::string address);
  bool isLocalTarget(std::string_view host) const;

 private:
  // DialAuto's dial over the placed links, with the target's addresses already looked up: the first
  // link first; when it has not connected within its stagger, or has failed, the next is tried beside
  // it, and the first to connect is used (the others are closed at once). A link that fails, or whose
  // attempt was overtaken and still had not connected, is suspected.
  asio::awaitable<Result<net::Conn>> dialPlaced(net::ContextPtr ctx, std::string address,
                                                std::vector<asio::ip::tcp::endpoint> endpoints, Placement placed);
  // dialPlaced on its one link.
  asio::awaitable<Result<net::Conn>> dialOne(net::ContextPtr ctx, std::string address,
                                             std::vector<asio::ip::tcp::endpoint> endpoints, Placement placed);
  // How a connection through link a, reached as route says, is set up: tied to its interface, from
  // its address.
  net::DialPlan linkPlan(const Adapter& a, const LinkRoute& route) const;
  // Where a name is looked up through link a, and when the next link is asked beside it.
  net::NameRoute nameRoute(const Adapter& a, const LinkRoute& route) const;
  // Where a name is looked up through these links, in their order.
  std::vector<net::NameRoute> nameRoutes(const LinkTable::Links& links) const;

  LinkTable& links_;
  const Tuning& tuning_;
  const bool localDirect_;
  const Suspect suspect_;
  // One placement at a time, from reading the links' loads to counting the new dial in, so that dials
  // placed at the same moment on several threads each see the ones before. Taken before the table's lock.
  std::mutex placeMu_;
};

}  // namespace loomlink
