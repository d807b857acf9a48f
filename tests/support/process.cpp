/*
 * Starts a child with its own environment and output routing, collects what it writes, and turns
 * its end into one status number. The constructor forks and keeps the read ends of the pipes;
 * waitForOutput and finish both read through pump, which appends to out and err and sets a
 * descriptor to -1 when its stream ends. Once waitpid has collected the child, its id may pass to
 * another process, so reaped_ is checked before a signal is sent.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace loomlink::testing {

using Clock = std::chrono::steady_clock;

namespace {

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

}  // namespace

Process::Process(const Command& c) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::map<std::string, std::string> merged;
  if (!c.cleanEnv)
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without '=' is
      // dropped.
      if (auto eq = kv.find('='); eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  for (const auto& [k, v] : c.env) merged[k] = v;
  std::vector<std::string> envStore, argStore(c.argv);
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of envStore, which must stay unchanged from here until
  // exec.
  for (auto& x : envStore) envp.push_back(x.data());
  envp.push_back(nullptr);
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  if (argStore.empty()) return;

  // O_CLOEXEC keeps the original descriptors out of the new program; dup2 clears the flag on its
  // copies, so those stay open across exec.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int childOut = devnull, childErr = devnull;
  switch (c.output) {
    case Command::Output::separate:
      if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
      childOut = outPipe[1];
      childErr = errPipe[1];
      break;
    case Command::Output::merged:
      if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
      childOut = childErr = outPipe[1];
      break;
    case Command::Output::file:
      childOut = childErr = ::open(c.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case Command::Output::discard:
      break;
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (c.dieWithTest) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(devnull, 0);
    ::dup2(childOut >= 0 ? childOut : devnull, 1);
    ::dup2(childErr >= 0 ? childErr : devnull, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so that the group exists before the first signal
  // While the parent holds a write end, the matching read end cannot report its end.
  for (int fd : {outPipe[1], errPipe[1]})
    if (fd >= 0) ::close(fd);
  if (c.output == Command::Output::file && childOut >= 0) ::close(childOut);
  if (devnull >= 0) ::close(devnull);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) {
    for (int* fd : {&outFd_, &errFd_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

// The source keeps -1 for its id and descriptors, so its destructor neither kills the child nor
// closes the pipes.
Process::Process(Process&& o) noexcept
    : out(std::move(o.out)),
      err(std::move(o.err)),
      status(o.status),
      pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      outFd_(std::exchange(o.outFd_, -1)),
      errFd_(std::exchange(o.errFd_, -1)) {}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    killGroup();
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {outFd_, errFd_})
    if (fd >= 0) ::close(fd);
}

void Process::killGroup() {
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

// Reaches the child alone, not its group as killGroup does.
void Process::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Process::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // 0 means not ended yet; an error from waitpid counts as ended and leaves status as it was.
  if (r == 0) return true;
  reaped_ = true;
  if (r == pid_) status = decode(st);
  return false;
}

bool Process::pump(Clock::time_point end) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return false;
  // poll skips a negative descriptor, so a stream that has ended needs no case of its own.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(left)) <= 0) return false;
  auto readInto = [](const pollfd& p, int& fd, std::string& into) {
    // A closed write end can show as POLLHUP without POLLIN. Output still buffered is read first,
    // at most 64 KiB a round, and then a read of 0 closes this side.
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  };
  readInto(fds[0], outFd_, out);
  readInto(fds[1], errFd_, err);
  return true;
}

// Searches all of out each time, since want may arrive split over two reads. A separate stderr is
// collected along the way, so a child that writes much there does not block on a full pipe.
bool Process::waitForOutput(const std::string& want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (out.find(want) == std::string::npos && pump(end)) {
  }
  return out.find(want) != std::string::npos;
}

int Process::finish(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (pump(end)) {
  }
  // A pipe still open here may be held by a descendant after the child itself exited; the result
  // is then -1 even for exit code 0, unless running() had already reaped the child. With file or
  // discard there is no pipe, so this is true at once.
  const bool drained = outFd_ < 0 && errFd_ < 0;
  while (drained && running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (pid_ > 0 && !reaped_ && (!drained || running())) {
    killGroup();
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    status = -1;
  } else if (pid_ <= 0) {
    status = -1;
  }
  for (int* fd : {&outFd_, &errFd_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  return status;
}

Ran run(const Command& c, std::chrono::milliseconds limit) {
  Process p(c);
  // finish fills out and err, so it must come before they are moved from.
  const int status = p.finish(limit);
  return {status, std::move(p.out), std::move(p.err)};
}

}  // namespace loomlink::testing
