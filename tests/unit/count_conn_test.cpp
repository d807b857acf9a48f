// The counting connection on a loopback socket pair, and the speed test's capped byte sink.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "links/speed_sink.h"
#include "net/conn.h"

namespace loomlink {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Counters {
  std::atomic<int64_t> active{1};  // as after a successful dial
  std::atomic<uint64_t> down{0}, up{0}, totalDown{0}, totalUp{0};
  // Holds on to the counters above rather than to their values, since the tests read results
  // straight from them; a Counters must therefore outlive each connection that uses its meter.
  net::Meter meter{active, down, up, totalDown, totalUp};
};

// A counted connection and the plain socket at its other end.
struct Pair {
  // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
  // called because the listening socket queues the connection, so one thread can set up both ends.
  explicit Pair(asio::io_context& io, const net::Meter* meter) : peer(io), conn(tcp::socket(io), meter) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    conn.socket().connect(acceptor.local_endpoint());
    peer = acceptor.accept();
  }
  tcp::socket peer;
  net::Conn conn;
};

TEST(CountConn, ClosingTwiceLowersActiveOnce) {
  asio::io_context io;
  Counters c;
  {
    // The inner block makes the destructor run before active is checked again. Active starts at 1,
    // so a second decrement from any of the three closes would show as -1.
    Pair p(io, &c.meter);
    EXPECT_FALSE(p.conn.close());
    EXPECT_EQ(p.conn.close(), asio::error::bad_descriptor) << "a second close reports the closed socket";
    EXPECT_EQ(c.active.load(), 0);
    EXPECT_FALSE(p.conn.is_open());
  }  // the destructor closes once more
  EXPECT_EQ(c.active.load(), 0);

  Pair moved(io, &c.meter);
  // Building a Pair does not raise active, so the share that the moved connection carries is set
  // by hand.
  c.active = 1;
  net::Conn owner = std::move(moved.conn);
  moved.conn.close();
  EXPECT_EQ(c.active.load(), 1) << "a moved-from connection gave up its share";
  owner.close();
  EXPECT_EQ(c.active.load(), 0);
}

TEST(CountConn, ReadsWithoutBytesCountNothing) {
  asio::io_context io;
  Counters c;
  Pair p(io, &c.meter);
  // The three bytes and the end of the stream are already queued before the reader starts, so the
  // first read gets 3 bytes and the second gets 0 with eof.
  asio::write(p.peer, asio::buffer("abc", 3));
  p.peer.close();

  error_code readError;
  std::size_t first = 0, second = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[16];
        // as_tuple returns the error as a value. Without it the eof of the second read would
        // throw, and second and readError would never be set.
        auto [e1, n1] = co_await asio::async_read(p.conn, asio::buffer(buf, 3), asio::as_tuple(asio::use_awaitable));
        first = n1;
        auto [e2, n2] = co_await p.conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        second = n2;
        readError = e2;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(readError, asio::error::eof);
  EXPECT_EQ(c.down.load(), 3u);
  EXPECT_EQ(c.totalDown.load(), 3u);
  EXPECT_EQ(c.up.load() + c.totalUp.load(), 0u);
}

TEST(CountConn, BytesWrittenBeforeAnErrorStillCount) {
  asio::io_context io;
  Counters c;
  Pair p(io, &c.meter);
  // 64 << 20 is 67,108,864 bytes. The peer never reads, so the write stalls once the buffers are
  // full and is still pending when the timer fires.
  std::string big(64 << 20, 'x');  // far more than the socket buffers hold

  error_code writeError;
  std::size_t written = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [e, n] = co_await asio::async_write(p.conn, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
        writeError = e;
        written = n;
      },
      asio::detached);
  asio::steady_timer reset(io, std::chrono::milliseconds(100));
  reset.async_wait([&](error_code) {
    p.peer.set_option(tcp::socket::linger(true, 0));  // close with a reset: the writer fails mid-way
    p.peer.close();
  });
  io.run();
  ASSERT_TRUE(writeError);
  ASSERT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_EQ(c.up.load(), written);
  EXPECT_EQ(c.totalUp.load(), written);
}

TEST(SpeedSink, StopsTheTestOnlyPastTheCap) {
  struct Case {
    const char* name;
    std::vector<std::size_t> blocks;
    bool cancelled;
  } cases[] = {
      {"below the cap", {400, 599}, false},
      {"exactly the cap", {400, 600}, false},
      {"one byte past it", {400, 600, 1}, true},
      {"one block across it", {1500}, true},
  };
  for (auto& c : cases) {
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    auto ctx = net::Context::background();
    // Totals for the cap of 1000 are 999, 1000, 1001 and 1500. Blocks past the cap are still taken
    // whole and without an error; the stop shows only in the context. Each case needs its own
    // counter and context, or earlier bytes would carry over.
    auto sink = capSink(counter, 1000, ctx);
    uint64_t sum = 0;
    for (auto n : c.blocks) {
      auto [taken, err] = sink.write(std::string(n, 'x'));
      EXPECT_EQ(taken, n) << c.name;
      EXPECT_FALSE(err.code) << c.name;
      sum += n;
    }
    EXPECT_EQ(counter->load(), sum) << c.name;
    EXPECT_EQ(ctx->cancelled(), c.cancelled) << c.name;
  }
}

}  // namespace
}  // namespace loomlink
