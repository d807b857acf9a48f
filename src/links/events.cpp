// The event list and its subscribers.
#include "links/events.h"

#include <algorithm>
#include <chrono>

namespace loomlink {

std::string eventText(std::string text, std::size_t limit) {
  for (char& c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20,
    // turning every non-ASCII letter into spaces.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  if (text.size() > limit) {
    // text[cut] is the first byte to go. With limit 4, "abcé" has five bytes and text[4] is the
    // second byte of é, so the cut moves to 3 and leaves "abc".
    std::size_t cut = limit;
    // Step back over UTF-8 continuation bytes, so no character is cut in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::vector<EventRecord> EventLog::Subscription::take() {
  std::lock_guard lock(mu_);
  std::vector<EventRecord> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool EventLog::Subscription::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

EventLog::EventLog(std::size_t kept, std::size_t queueLimit) : kept_(std::max<std::size_t>(kept, 1)), queueLimit_(queueLimit) {}

uint64_t EventLog::add(std::string text) {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  EventRecord e{.timeMs = duration_cast<milliseconds>(now).count(), .text = eventText(std::move(text))};
  const auto micros = static_cast<uint64_t>(std::max<int64_t>(duration_cast<microseconds>(now).count(), 0));

  std::vector<std::shared_ptr<Subscription>> toWake;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // The id follows the clock unless that would not exceed the last one: after id 1000, an event
    // at microsecond 1000, or at an earlier one because the clock was set back, gets 1001. The
    // binary searches in since() and subscribe() rely on this order.
    id = e.id = lastId_ = std::max(lastId_ + 1, micros);
    for (auto& s : subscribers_) {
      std::lock_guard slock(s->mu_);
      if (s->dropped_) continue;
      // With a limit of 64, the 65th untaken event drops the reader and discards the 64 waiting.
      // It is still woken this once, to notice the drop; later events pass it by.
      if (s->queue_.size() >= queueLimit_) {
        // A reader this far behind gets nothing more: its queue is freed and it reconnects.
        s->dropped_ = true;
        s->queue_.clear();
      } else {
        s->queue_.push_back(e);
      }
      toWake.push_back(s);
    }
    events_.push_back(std::move(e));
    while (events_.size() > kept_) events_.pop_front();
  }
  // Callbacks run with both locks released, so they may call take() or the log itself. The copied
  // pointers keep each subscription alive, and a wake can still arrive just after unsubscribe().
  for (auto& s : toWake)
    if (s->wake_) s->wake_();
  return id;
}

std::vector<EventRecord> EventLog::since(uint64_t after) const {
  std::lock_guard lock(mu_);
  auto from = std::upper_bound(events_.begin(), events_.end(), after,
                               [](uint64_t id, const EventRecord& e) { return id < e.id; });
  return {from, events_.end()};
}

std::vector<EventRecord> EventLog::last(std::size_t n) const {
  std::lock_guard lock(mu_);
  const auto from = events_.size() > n ? events_.end() - static_cast<std::ptrdiff_t>(n) : events_.begin();
  return {from, events_.end()};
}

std::shared_ptr<EventLog::Subscription> EventLog::subscribe(uint64_t after, std::function<void()> wake,
                                                            std::vector<EventRecord>& backlog) {
  auto s = std::make_shared<Subscription>();
  s->wake_ = std::move(wake);
  // The backlog is copied and the reader registered under one hold, so an event is either in the
  // backlog or queued, never both or neither. wake_ is set before this, as add() reads it without
  // a lock.
  std::lock_guard lock(mu_);
  auto from = std::upper_bound(events_.begin(), events_.end(), after,
                               [](uint64_t id, const EventRecord& e) { return id < e.id; });
  backlog.assign(from, events_.end());
  subscribers_.push_back(s);
  return s;
}

void EventLog::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mu_);
  std::erase(subscribers_, s);
}

std::size_t EventLog::subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::size_t EventLog::queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : subscribers_) {
    std::lock_guard slock(s->mu_);
    n += s->queue_.size();
  }
  return n;
}

}  // namespace loomlink
