#include "control/json.h"

#include <charconv>
#include <cmath>

namespace loomlink::control {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
  return n;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v) || v == 0) {
    out += '0';
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  const bool plain = a >= 1e-6 && a < 1e21;
  const auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!plain) {  // "1e-07" is written "1e-7"
    const auto e = text.find("e-0");
    if (e != std::string_view::npos && e + 4 == text.size()) {
      out.append(text.substr(0, e + 2));
      out += text.back();
      return;
    }
  }
  out.append(text);
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::integer(int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  return *this;
}
JsonWriter& JsonWriter::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  return *this;
}
JsonWriter& JsonWriter::number(double v) {
  separate();
  appendNumber(out_, v);
  return *this;
}

namespace {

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

}  // namespace

std::string stateJSON(const StateView& s) {
  JsonWriter j;
  j.reserve(512 + 448 * s.Adapters.size() + 256 * s.Jobs.size());
  j.beginObject()
      .key("version").string(s.Version)
      .key("mode").string(s.Mode)
      .key("useSameNetwork").boolean(s.UseSameNetwork)
      .key("sysProxy").boolean(s.SysProxy)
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
  j.endArray().key("uptimeSec").integer(s.UptimeSec).endObject();
  return j.take();
}

}  // namespace loomlink::control
