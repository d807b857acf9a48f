/*
 * Writes the JSON texts for the dashboard by appending to one string, with no document tree in
 * between. JsonWriter remembers only whether a comma is due and whether a key was just written; it
 * does not check nesting, so callers must pair each begin with its end and follow each key with
 * one value. Each document function fills a writer of its own, passes it to the helpers for nested
 * parts and takes the finished text out at the end.
 */
#include "control/json.h"

#include "net/json_text.h"

#include <charconv>
#include <cmath>

namespace loomlink::control {


// NaN and the infinities have no JSON form and are written as 0; negative zero also loses its
// sign. Other values get the shortest digits that read back as the same double.
void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v) || v == 0) {
    out += '0';
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // The same limits at which JavaScript changes notation: 0.000001 stays plain, while 1e21 is
  // written "1e+21". Within them the text fits easily into 64 bytes.
  const bool plain = a >= 1e-6 && a < 1e21;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!plain) {  // "1e-07" is written "1e-7"
    // to_chars pads the exponent to two digits. Only negative ones can need trimming, as positive
    // exponents start at 21 here; "1e-10" holds no "e-0" and passes unchanged.
    const auto e = text.find("e-0");
    if (e != std::string_view::npos && e + 4 == text.size()) {
      out.append(text.substr(0, e + 2));
      out += text.back();
      return;
    }
  }
  out.append(text);
}

// Called before each key and each value. In {"a":1,"b":2} the key a finds first_ set and gets no
// comma, the 1 finds afterKey_ set and gets none either, and the key b gets one.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

// A container is itself a value, so the separator comes before the bracket; after it, the first
// member must not get a comma.
JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // The enclosing container now holds at least this element, so its next member needs a comma.
  // That is why one flag is enough and no stack of levels is kept, also after an empty array.
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::beginObject() { return open('{'); }
JsonWriter& JsonWriter::endObject() { return close('}'); }
JsonWriter& JsonWriter::beginArray() { return open('['); }
JsonWriter& JsonWriter::endArray() { return close(']'); }
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  net::appendJSONString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  net::appendJSONString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
// 24 bytes hold the longest cases: 20 digits unsigned, or a sign and 19 digits.
template <class Int>
JsonWriter& JsonWriter::whole(Int v) {
  separate();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  return *this;
}
JsonWriter& JsonWriter::integer(int64_t v) { return whole(v); }
JsonWriter& JsonWriter::unsignedInteger(uint64_t v) { return whole(v); }
JsonWriter& JsonWriter::number(double v) {
  separate();
  appendNumber(out_, v);
  return *this;
}

namespace {

// The status listing looks up several of these keys by name and falls back to a default when one
// is missing, so a renamed key would spoil its output without an error.
void writeAdapter(JsonWriter& j, const AdapterView& a) {
  j.beginObject()
      .key("name").string(a.Name)
      .key("kind").string(a.Kind)
      .key("ip").string(a.IP)
      .key("publicIp").string(a.PublicIP)
      .key("online").boolean(a.Online)
      .key("enabled").boolean(a.Enabled)
      .key("backup").boolean(a.Backup)
      .key("redundant").boolean(a.Redundant)
      .key("sameAs").string(a.SameAs)
      .key("inUse").boolean(a.InUse)
      .key("testing").boolean(a.Testing)
      .key("latencyMs").integer(a.LatencyMs)
      .key("speedMbps").number(a.SpeedMbps)
      .key("active").integer(a.Active)
      .key("pinnedSites").integer(a.PinnedSites)
      .key("rateDown").number(a.RateDown)
      .key("rateUp").number(a.RateUp)
      .key("bytesDown").unsignedInteger(a.BytesDown)
      .key("bytesUp").unsignedInteger(a.BytesUp)
      .key("error").string(a.Error)
      .endObject();
}

void writeJob(JsonWriter& j, const JobView& v) {
  j.beginObject()
      .key("id").integer(v.ID)
      .key("name").string(v.Name)
      .key("total").integer(v.Total)
      .key("done").integer(v.Done)
      .key("mode").string(v.Mode)
      .key("finished").boolean(v.Finished)
      .key("failed").boolean(v.Failed)
      .key("mbps").number(v.Mbps)
      .key("byAdapter").beginObject();
  for (const auto& [name, n] : v.ByAdapter) j.key(name).integer(n);  // std::map: ascending byte order
  j.endObject().endObject();
}

// The document carries the share's user name but not its password.
void writeShare(JsonWriter& j, const ShareView& s) {
  j.beginObject()
      .key("on").boolean(s.On)
      .key("forced").boolean(s.Forced)
      .key("user").string(s.User)
      .key("addresses").beginArray();
  for (const auto& a : s.Addresses) j.string(a);
  j.endArray().key("adapters").beginArray();
  for (const auto& a : s.Adapters) j.string(a);
  j.endArray()
      .key("failures").unsignedInteger(s.Failures)
      .key("refusals").unsignedInteger(s.Refusals)
      .key("devices").beginArray();
  for (const auto& d : s.Devices)
    j.beginObject()
        .key("address").string(d.Address)
        .key("connections").integer(d.Connections)
        .key("bytesDown").unsignedInteger(d.BytesDown)
        .key("bytesUp").unsignedInteger(d.BytesUp)
        .endObject();
  j.endArray().endObject();
}

}  // namespace

std::string stateJSON(const StateView& s) {
  JsonWriter j;
  // An estimate to save reallocations, not a limit: 3 adapters and 2 jobs reserve 512 + 1344 + 512
  // = 2368 bytes.
  j.reserve(512 + 448 * s.Adapters.size() + 256 * s.Jobs.size());
  j.beginObject()
      .key("version").string(s.Version)
      .key("mode").string(s.Mode)
      .key("useSameNetwork").boolean(s.UseSameNetwork)
      .key("sysProxy").boolean(s.SysProxy)
      .key("keepSites").boolean(s.KeepSites)
      .key("shareNetwork").boolean(s.ShareNetwork)
      .key("proxyAddr").string(s.ProxyAddr)
      .key("merging").boolean(s.Merging)
      .key("usableLinks").integer(s.UsableLinks)
      .key("adapters").beginArray();
  for (const auto& a : s.Adapters) writeAdapter(j, a);
  j.endArray()
      .key("rateDown").number(s.RateDown)
      .key("rateUp").number(s.RateUp)
      .key("totalDown").unsignedInteger(s.TotalDown)
      .key("totalUp").unsignedInteger(s.TotalUp)
      .key("jobs").beginArray();
  for (const auto& v : s.Jobs) writeJob(j, v);
  // The open key makes the object from writeShare its value, so nothing may be written between the
  // two.
  j.endArray().key("uptimeSec").integer(s.UptimeSec).key("share");
  writeShare(j, s.Share);
  j.endObject();
  return j.take();
}

namespace {

// Shared by the list and the stream, so a reader finds id, time and text in the same form in both.
void writeEvent(JsonWriter& j, const EventRecord& e) {
  j.beginObject().key("id").unsignedInteger(e.id).key("time").integer(e.timeMs).key("text").string(e.text).endObject();
}

}  // namespace

std::string eventJSON(const EventRecord& e) {
  JsonWriter j;
  writeEvent(j, e);
  return j.take();
}

std::string eventsJSON(const std::vector<EventRecord>& events) {
  JsonWriter j;
  j.reserve(64 + 160 * events.size());
  // formatEvents expects the list under this key and reports an error without it; an empty list
  // still gives "events":[].
  j.beginObject().key("events").beginArray();
  for (const auto& e : events) writeEvent(j, e);
  j.endArray().endObject();
  return j.take();
}

// The down, up and state arrays carry no times of their own; a reader matches them to "times" by
// position.
std::string historyJSON(const RateHistory::Snapshot& h, int64_t intervalMs) {
  JsonWriter j;
  j.reserve(64 + 16 * h.timesMs.size() * (1 + h.links.size()));
  j.beginObject().key("interval").integer(intervalMs).key("times").beginArray();
  for (const auto t : h.timesMs) j.integer(t);
  j.endArray().key("links").beginArray();
  for (const auto& l : h.links) {
    j.beginObject().key("name").string(l.name).key("down").beginArray();
    // Whole bytes per second: a fraction of a byte says nothing on a graph.
    for (const auto v : l.down) j.integer(static_cast<int64_t>(std::lround(v)));
    j.endArray().key("up").beginArray();
    for (const auto v : l.up) j.integer(static_cast<int64_t>(std::lround(v)));
    j.endArray().key("state").beginArray();
    // Goes out as a bare number, so changing the values behind presence changes what readers
    // receive.
    for (const auto p : l.presence) j.integer(static_cast<int64_t>(p));
    j.endArray().endObject();
  }
  j.endArray().endObject();
  return j.take();
}

}  // namespace loomlink::control
