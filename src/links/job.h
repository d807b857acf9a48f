// One turbo download and its counters, and the form the state document shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "links/events.h"

namespace loomlink {

struct JobView {
  int64_t ID = 0;
  std::string Name;
  int64_t Total = 0;
  int64_t Done = 0;
  std::string Mode;
  bool Finished = false;
  bool Failed = false;
  double Mbps = 0;
  std::map<std::string, int64_t> ByAdapter;
};

// Made by JobList::newJob; shared by the job list and the download that runs it.
struct Job {
  Job(int64_t id, std::string url, std::string name, int64_t total, std::string mode, EventLog* events = nullptr)
      : ID(id), URL(std::move(url)), Name(std::move(name)), Total(total), Started(std::chrono::system_clock::now()),
        Mode(std::move(mode)), events_(events) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const int64_t ID;
  const std::string URL;
  const std::string Name;
  const int64_t Total;  // -1: unknown
  const std::chrono::system_clock::time_point Started;
  const std::string Mode;  // "single" or "merged"

  std::atomic<int64_t> written{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> ended{0};  // nanoseconds since the Unix epoch; 0 while running

  // The byte counter of one link, made at 0 on first use; it lives as long as the job.
  std::atomic<int64_t>& adapterCounter(const std::string& name);
  JobView view() const;
  // Records the end: finished when ok, failed otherwise (why, when known), and tells the event list.
  void end(bool ok, std::string_view why = {});

 private:
  EventLog* const events_;
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>> byAdapter;  // mu
};

// The turbo downloads, numbered from 1 in the order they start; the newest 20 are kept. Each start
// and end is told to `events` when given.
class JobList {
 public:
  explicit JobList(EventLog* events = nullptr) : events_(events) {}

  // A new job, numbered and entered in the list.
  std::shared_ptr<Job> newJob(std::string url, std::string name, int64_t total, std::string mode);
  std::vector<std::shared_ptr<Job>> list() const;  // oldest first
  // The views of the newest n jobs, newest first.
  std::vector<JobView> newest(std::size_t n) const;

 private:
  EventLog* const events_;
  mutable std::mutex mu;
  int64_t seq = 0;                         // mu
  std::deque<std::shared_ptr<Job>> jobs;   // mu; oldest first
};

}  // namespace loomlink
