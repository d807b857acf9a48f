// What mattered, as plain sentences: the newest events in memory, each with an id that only grows,
// and the subscribers of the dashboard's event stream, each with a bounded queue of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loomlink {

struct EventRecord {
  uint64_t id = 0;
  int64_t timeMs = 0;  // milliseconds since the Unix epoch
  std::string text;
};

// The event list. Ids are microseconds since the Unix epoch at the moment of the event, one more
// than the last where two fall in the same microsecond: they grow within a run, and a run started
// later never hands out an id that an earlier run gave, so a reader who resumes after a restart
// with its last id sees each event once. Safe from any thread; no other lock is taken under its own.
class EventLog {
 public:
  static constexpr std::size_t kKept = 200;           // events kept in memory
  static constexpr std::size_t kQueueLimit = 64;      // events queued for one subscriber
  static constexpr std::size_t kTextLimit = 400;      // bytes of one event's sentence

  // A reader of new events. Its queue takes what add() hands it until the reader takes them; a
  // reader that lets kQueueLimit events pile up is dropped: it sees dropped() and reconnects with its
  // last id. wake is called (from the adding thread) after each event queued or the drop.
  class Subscription {
   public:
    std::vector<EventRecord> take();
    bool dropped() const;

   private:
    friend class EventLog;
    mutable std::mutex mu_;
    std::deque<EventRecord> queue_;  // mu_
    bool dropped_ = false;           // mu_
    std::function<void()> wake_;
  };

  explicit EventLog(std::size_t kept = kKept, std::size_t queueLimit = kQueueLimit);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Enters one event; the sentence is kept to one line of at most kTextLimit bytes. Returns its id.
  uint64_t add(std::string text);
  // The kept events whose id is above `after`, oldest first.
  std::vector<EventRecord> since(uint64_t after) const;
  // The newest n kept events, oldest first.
  std::vector<EventRecord> last(std::size_t n) const;

  // A new reader: the kept events above `after` are its backlog (returned), and every later event is
  // queued for it. The reader ends its subscription with unsubscribe.
  std::shared_ptr<Subscription> subscribe(uint64_t after, std::function<void()> wake,
                                          std::vector<EventRecord>& backlog);
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  std::size_t subscribers() const;
  // Events queued for all subscribers together, for the tests of the bound.
  std::size_t queued() const;

 private:
  const std::size_t kept_;
  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::deque<EventRecord> events_;                          // mu_; oldest first
  uint64_t lastId_ = 0;                                     // mu_
  std::vector<std::shared_ptr<Subscription>> subscribers_;  // mu_
};

// One line of text from any bytes: control characters become spaces, and it is cut at a character's
// start to at most limit bytes.
std::string eventText(std::string text, std::size_t limit = EventLog::kTextLimit);

}  // namespace loomlink
