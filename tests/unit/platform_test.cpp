#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/listen.h"
#include "platform/os.h"
#include "support/files.h"

namespace fs = std::filesystem;
using loomlink::testing::slurp;
using namespace std::chrono_literals;

namespace {

// Children of this process that still exist, zombies included.
std::string childrenOfThisProcess() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) all += slurp(task.path() / "children");
  return all;
}

}  // namespace

TEST(Platform, StartDetachedRunsInItsOwnSessionAndIsReaped) {
  const loomlink::testing::TempDir dir("loomlink-os");
  const fs::path out = dir / "out";
  // The child reports its pid and session id; in a session of its own they are equal.
  ASSERT_TRUE(loomlink::os::startDetached(
      "sh", {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", out.string()}));
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = slurp(out);
  }
  std::istringstream words(got);
  std::string pid, sid;
  words >> pid >> sid;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, sid) << got;
  // No zombie is left once the child has ended.
  std::string left = childrenOfThisProcess();
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = childrenOfThisProcess();
  }
  EXPECT_EQ(left, "");

  const auto missing = loomlink::os::startDetached("loomlink-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"loomlink-no-such-program\": No such file or directory");
  EXPECT_EQ(missing.error().code, boost::system::errc::no_such_file_or_directory);
}

TEST(Platform, SmallOperations) {
  EXPECT_TRUE(loomlink::os::executablePath().ends_with("/unit_tests")) << loomlink::os::executablePath();

  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(loomlink::os::secureRandom(a, sizeof a));
  ASSERT_TRUE(loomlink::os::secureRandom(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

  loomlink::os::raiseOpenFileLimit();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

// A listener owns its port: a second one on it is refused as in use, on every system; once it is
// closed, the port is taken again at once, though a connection of the old one waits out TIME_WAIT.
TEST(Platform, AListenerOwnsItsPort) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto first = loomlink::net::listenOn(io, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first) << first.error().message();
  const auto at = first->local_endpoint();
  auto second = loomlink::net::listenOn(io, at);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, asio::error::address_in_use) << second.error().message();
  EXPECT_NE(second.error().message().find("bind: address already in use"), std::string::npos) << second.error().message();
  {
    asio::ip::tcp::socket client(io);
    client.connect(at);
    auto served = first->accept();
    served.close();  // this side closes first: its end of the connection waits in TIME_WAIT
  }
  first->close();
  auto again = loomlink::net::listenOn(io, at);
  EXPECT_TRUE(again) << (again ? "" : again.error().message());
}
