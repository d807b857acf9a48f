// The tests' child-process runner: what the lab, install and command-line tests rely on (exit statuses,
// output modes, environment, and that a deadline ends the child together with what it started).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/files.h"
#include "support/loop.h"
#include "support/process.h"

namespace loomlink::testing {
namespace {

TEST(TestProcess, StatusOutputAndEnvironment) {
  TempDir dir;
  const std::string file = dir.path + "/out.log";
  using O = Command::Output;
  struct Case {
    const char* why;
    Command cmd;
    int status;
    std::string out, err;
  } cases[] = {
      {"separate streams", {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, 3, "out\n", "err\n"},
      {"merged in order", {.argv = {"sh", "-c", "echo a; echo b >&2; echo c"}, .output = O::merged}, 0, "a\nb\nc\n", ""},
      {"dropped", {.argv = {"sh", "-c", "echo a; echo b >&2"}, .output = O::discard}, 0, "", ""},
      {"to a file", {.argv = {"sh", "-c", "echo a; echo b >&2"}, .output = O::file, .file = file}, 0, "", ""},
      {"ended by a signal", {.argv = {"sh", "-c", "kill -TERM $$"}}, 128 + SIGTERM, "", ""},
      {"not found", {.argv = {"loomlink-no-such-program"}}, 127, "", ""},
      {"set over the inherited environment",
       {.argv = {"sh", "-c", "echo \"$LL_A $LL_B\""}, .env = {{"LL_A", "x"}, {"LL_B", "y"}}}, 0, "x y\n", ""},
      {"a clean environment", {.argv = {"/usr/bin/env"}, .env = {{"LL_A", "x"}}, .cleanEnv = true}, 0, "LL_A=x\n", ""},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.cmd, 10s);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.err, c.err) << c.why;
  }
  EXPECT_EQ(slurp(file), "a\nb\n");
}

TEST(TestProcess, ADeadlineEndsTheChildAndWhatItStarted) {
  // The grandchild keeps the output pipe open, so the output never ends by itself.
  Process p({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}});
  ASSERT_TRUE(p.waitForOutput("\n", 5s)) << p.err;
  const pid_t grandchild = std::stoi(p.out);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.finish(300ms), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(p.running());
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; })) << "the grandchild outlived the deadline";

  // A child still running when its Process goes is ended and reaped.
  pid_t pid;
  {
    Process sleeper({.argv = {"sleep", "30"}, .output = Command::Output::discard});
    pid = sleeper.pid();
    ASSERT_TRUE(sleeper.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace loomlink::testing
