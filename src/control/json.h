// JSON text for the control API, written directly: keys in a fixed order, "<", ">", "&", U+2028
// and U+2029 escaped, whole floats without a fraction, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "links/events.h"
#include "links/rate_history.h"
#include "links/state.h"

namespace loomlink::control {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& integer(int64_t v);
  JsonWriter& unsignedInteger(uint64_t v);
  JsonWriter& number(double v);

  void reserve(size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  template <class Int>
  JsonWriter& whole(Int v);

  std::string out_;
  bool first_ = true;  // no value yet at this level
  bool afterKey_ = false;
};

// The shortest text that reads back to v; no exponent between 1e-6 and 1e21; "0", not "0.0".
// Not-a-number and infinities, which JSON cannot hold, are written as 0.
void appendNumber(std::string& out, double v);

std::string stateJSON(const StateView& s);

// {"id":..,"time":..,"text":..}: one event; time in milliseconds since the Unix epoch.
std::string eventJSON(const EventRecord& e);
// {"events":[...]}: events oldest first.
std::string eventsJSON(const std::vector<EventRecord>& events);
// {"interval":1000,"times":[...],"links":[{"name":..,"down":[...],"up":[...],"state":[...]}]}: each
// link's bytes per second by sample, oldest first; state 0 absent, 1 offline, 2 online.
std::string historyJSON(const RateHistory::Snapshot& h, int64_t intervalMs);

}  // namespace loomlink::control
