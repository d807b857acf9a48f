// Slow work stays off the Manager's lock and off the I/O threads: the settings file's flush to disk
// and interface discovery. fsync is interposed here to see which thread flushes, and when.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "links/manager.h"
#include "support/env.h"
#include "support/files.h"

namespace {

std::atomic<std::thread::id> gLockHolder{};  // the thread inside a Manager call that saves, if any
std::atomic<int> gSyncsUnderLock{0};
std::atomic<int> gSyncsElsewhere{0};

}  // namespace

// Every fsync of this test binary passes here (an executable's definition wins over the C library's).
extern "C" int fsync(int fd) {
  if (gLockHolder.load() == std::this_thread::get_id()) ++gSyncsUnderLock;
  else ++gSyncsElsewhere;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace loomlink {
namespace {

TEST(SaveLocked, WritesTheFileAtOnceAndFlushesItOffTheLock) {
  testing::Env env({}, {}, testing::Env::Loop::kIdle);
  Manager& m = *env.m;
  const auto& dir = env.dir;

  int before = gSyncsElsewhere.load();
  // The change saves under the lock on this thread: no flush may happen on it meanwhile.
  gLockHolder = std::this_thread::get_id();
  m.links().setSharing("failover", std::nullopt, std::nullopt);
  gLockHolder = std::thread::id{};
  EXPECT_EQ(gSyncsUnderLock.load(), 0) << "the save waited for the disk while holding mu";

  const std::string text = testing::slurp(dir / "config.json");
  EXPECT_NE(text.find("\"mode\": \"failover\""), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(dir / "config.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The flush still happens: the file and its folder.
  testing::eventually([&] { return gSyncsElsewhere.load() >= before + 2; });
  EXPECT_GE(gSyncsElsewhere.load(), before + 2) << "the saved file was never flushed";
}

TEST(Discovery, PeriodicPassesRunOffTheIoThreads) {
  std::atomic<int> onIo{0}, elsewhere{0}, inside{0};
  boost::asio::io_context* io = nullptr;
  auto tune = [&](Tuning& t) {
    t.scanPeriod = std::chrono::milliseconds(20);
    t.probePeriod = std::chrono::hours(1);
    t.ratePeriod = std::chrono::hours(1);
    t.discover = [&] {
      ++inside;
      (io->get_executor().running_in_this_thread() ? onIo : elsewhere)++;
      --inside;
      return std::vector<candidate>{};
    };
  };
  ManagerConfig o;
  o.noScan = false;
  {
    testing::Env env(o, tune);
    io = &env.loop.io;
    env.m->Start();  // its first pass runs on this thread
    testing::eventually([&] { return onIo + elsewhere >= 4; });
    env.loop.stop();
    // A pass that was on its way finishes (it only takes the lock and queues probes) before m goes.
    while (inside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(elsewhere.load(), 3) << "discovery did not run periodically";
  EXPECT_EQ(onIo.load(), 0) << "interface discovery ran on an I/O thread";
}

}  // namespace
}  // namespace loomlink
