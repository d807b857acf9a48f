/*
 * Reads header text into values and writes one header back: media types with parameters, byte
 * ranges and lengths are parsed, a Content-Disposition is composed, and a download's name is
 * chosen. The token and quoted-string helpers take the text by reference as a cursor and cut off
 * what they consumed, so parseMediaType goes on where they stopped. The name comes from the
 * filename parameter of Content-Disposition, else from the last element of the URL's path, else it
 * is "download"; fileNameFor then replaces the bytes that must not stay in it.
 */
#include "turbo/download_headers.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <utility>

#include "net/text.h"

namespace loomlink::turbo {
namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7f).
bool isTokenChar(char c) { return c > ' ' && c < 0x7f && !isTSpecial(c); }
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}
// Optional white space of a header value: blank or tab only.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// May return an empty token and leave s as it was; callers must check for that.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted-string after its opening quote; a backslash takes the next byte literally.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    // The escaped byte skips the quote test, so a\"b" yields a"b. A backslash that ends the text
    // has nothing to escape, and the missing quote then fails the parse.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// charset'language'percent-encoded, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
  // In utf-8'en'a%20b the quotes are at 5 and 8: the charset is utf-8, the language en is ignored,
  // and a%20b is decoded.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const auto charset = net::lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return net::percentDecode(v.substr(q2 + 1));
}

// The last slash-separated element, trailing slashes ignored; "/" for a text of slashes only.
std::string_view lastElement(std::string_view p) {
  // For "a/b//" the trailing slashes go first, leaving "a/b", and the result is "b". The view
  // points into the caller's text.
  const auto end = p.find_last_not_of('/');
  if (end == std::string_view::npos) return p.empty() ? p : std::string_view("/");
  p = p.substr(0, end + 1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Names that say nothing about the file.
bool unusable(std::string_view name) { return name.empty() || name == "/" || name == "." || name == ".."; }

bool attributeChar(unsigned char c) { return c > ' ' && c < 0x7f && c != '*' && c != '\'' && c != '%' && !isTSpecial(static_cast<char>(c)); }

bool needsEncoding(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' && c != '\t') || c > '~') return true;
  return false;
}

bool parseInt(std::string_view s, int64_t& out) {
  // The largest int64_t has 19 digits. A 19-digit number that is still too large is caught by
  // from_chars, whose result is checked below.
  if (s.empty() || s.size() > 19) return false;
  // from_chars alone would accept a leading minus sign.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view s) {
  MediaType mt;
  skipSpace(s);
  auto type = takeToken(s);
  if (type.empty()) return std::nullopt;
  mt.type = net::lower(type);
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    auto sub = takeToken(s);
    if (sub.empty()) return std::nullopt;
    mt.type.append("/").append(net::lower(sub));
  }
  // Extended parameters are collected apart and merged after the loop, so filename and filename*
  // give the same result in either order.
  std::map<std::string, std::string> extended;
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";"
    auto name = net::lower(takeToken(s));
    skipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      auto q = takeQuoted(s);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      auto t = takeToken(s);
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    // The name keeps its star here, so filename beside filename* is no duplicate, while a second
    // filename fails the whole header.
    auto& into = name.ends_with('*') ? extended : mt.params;
    if (!into.emplace(name, std::move(value)).second) return std::nullopt;  // a duplicate
  }
  // An extended value in a known charset stands for the plain parameter, and wins over it.
  for (auto& [name, raw] : extended) {
    // Only a decoded value replaces the plain one. An undecodable one is stored raw under its
    // starred name, so the plain filename still counts.
    if (auto v = decodeExtended(raw)) mt.params[name.substr(0, name.size() - 1)] = std::move(*v);
    else mt.params.emplace(name, raw);
  }
  return mt;
}

std::string contentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename";
  if (needsEncoding(name)) {
    out += "*=utf-8''";
    // Unsigned, so that the shift and mask below index kHex within 0 to 15: the byte 0xC3 becomes
    // %C3.
    for (unsigned char c : name) {
      if (attributeChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  out += '=';
  // report.pdf goes out bare; a name with a blank, or an empty one, is quoted.
  if (isToken(name)) return out + std::string(name);
  out += '"';
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

namespace {

// The name as the server or the URL gives it.
std::string givenName(const boost::beast::http::fields& headers, std::string_view finalURL) {
  auto cd = headers[boost::beast::http::field::content_disposition];
  if (!cd.empty()) {
    // Content-Disposition has the shape of a media type without a subtype, so the same parser
    // serves.
    if (auto mt = parseMediaType(cd)) {
      auto it = mt->params.find("filename");
      if (it != mt->params.end() && !it->second.empty()) {
        // Directories the server put before the name are dropped: "dir/a.txt" gives "a.txt".
        auto name = lastElement(it->second);
        if (!unusable(name)) return std::string(name);
      }
    }
  }
  std::string path;
  // A URL that does not parse leaves the path empty, which ends in "download" below.
  if (auto u = boost::urls::parse_uri_reference(finalURL)) path = u->path();
  auto element = lastElement(path);
  if (unusable(element)) return "download";
  auto decoded = net::percentDecode(element);
  if (!decoded) return std::string(element);
  // Checked again, as decoding can produce a name such as "..".
  return unusable(*decoded) ? "download" : *decoded;
}

}  // namespace

// A path separator or control byte in the name becomes "_": the name is one plain element, and
// no line break reaches the job list or the log.
std::string fileNameFor(const boost::beast::http::fields& headers, std::string_view finalURL) {
  std::string name = givenName(headers, finalURL);
  for (char& c : name) {
    // As a signed char, the bytes of a UTF-8 name would be negative and pass for control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  return name;
}

std::optional<ContentRange> parseContentRange(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto span = s.substr(0, slash), total = s.substr(slash + 1);
  ContentRange r;
  // With "*" the total stays -1, which the checks below read as unknown.
  if (total != "*" && !parseInt(total, r.total)) return std::nullopt;
  if (span == "*") return r.total >= 0 ? std::optional(r) : std::nullopt;  // "*/" needs the size
  const auto dash = span.find('-');
  if (dash == std::string_view::npos || !parseInt(span.substr(0, dash), r.first) ||
      !parseInt(span.substr(dash + 1), r.last) || r.last < r.first)
    return std::nullopt;
  // last is inclusive: 0-9/10 is the whole file, 0-10/10 is refused.
  if (r.total >= 0 && r.last >= r.total) return std::nullopt;  // a range outside the file
  return r;
}

int64_t parseContentLength(std::string_view s) {
  // Read only after parseInt succeeded; until then it holds no value.
  int64_t n;
  return parseInt(s, n) ? n : -1;
}

}  // namespace loomlink::turbo
