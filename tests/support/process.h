// One runner for child processes: argv with environment changes, output captured (or sent to a
// file, or dropped), signals by pid, and waits that end at a deadline. Every child gets a process
// group of its own, so a child that overstays its deadline is killed together with what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace loomlink::testing {

struct Command {
  enum class Output {
    separate,  // stdout into Process::out, stderr into Process::err
    merged,    // both into Process::out, in the order written
    file,      // both into `file` (truncated first)
    discard,   // both to /dev/null
  };

  std::vector<std::string> argv;             // argv[0] is searched in PATH unless it holds a '/'
  std::map<std::string, std::string> env;    // set over the inherited environment
  bool cleanEnv = false;                     // start from an empty environment instead
  Output output = Output::separate;
  std::string file;                          // for Output::file
  bool dieWithTest = false;                  // killed when the test process ends, however it ends
};

class Process {
 public:
  // Starts the command; stdin is /dev/null. pid() is -1 when it could not be started.
  explicit Process(const Command& c);
  // A child still running is killed with its process group and reaped.
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // False once the child has ended (it is then reaped, and its id is never signalled again).
  bool running();

  // Reads output until stdout holds want, the output ends, or limit passes.
  bool waitForOutput(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Reads the output to its end and waits for the exit, all within limit. Returns the exit status
  // (128 + the signal for a child ended by one), or -1 when limit passed: the child's group is then
  // killed.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string out, err;
  int status = -1;  // as finish returned it

 private:
  bool pump(std::chrono::steady_clock::time_point end);
  void killGroup();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1, errFd_ = -1;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command to its end (killed past limit) and returns its status and output.
Ran run(const Command& c, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace loomlink::testing
