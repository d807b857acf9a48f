// The headers a download server answers a turbo download with. The input is up to four lines: the
// Content-Disposition value, the final URL, the Content-Range value and the Content-Length value.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "turbo/download_headers.h"

using namespace loomlink::turbo;
using loomlink::fuzz::escaped;

namespace {

// Takes the text up to the first line feed off the front of `in`. Without a line feed it takes
// everything and leaves `in` empty, so missing lines read as empty: "a\nb" gives "a", "b", then
// "".
std::string_view nextLine(std::string_view& in) {
  const auto nl = in.find('\n');
  const auto line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return line;
}

// The unsigned parameter keeps bytes from 0x80 up from counting as below 0x20. Tab counts as a
// control byte here, so checkDisposition exempts it.
bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The name the browser is offered: one plain element, and it reads back from its header.
void checkName(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name != "." && name != "..", "unusable name %s", escaped(name).c_str());
  for (unsigned char c : name)
    FUZZ_CHECK(c != '/' && c != '\\' && !controlByte(c), "name %s holds a separator or control byte",
               escaped(name).c_str());
}

// Takes any bytes as a name: the header built from them must be ASCII and parse back to exactly
// the same name.
void checkDisposition(std::string_view name) {
  const std::string header = contentDisposition(name);
  for (unsigned char c : header)
    FUZZ_CHECK((c == '\t' || !controlByte(c)) && c < 0x80, "header %s", escaped(header).c_str());
  const auto mt = parseMediaType(header);
  FUZZ_CHECK(mt && mt->type == "attachment", "header %s does not parse", escaped(header).c_str());
  const auto it = mt->params.find("filename");
  FUZZ_CHECK(it != mt->params.end() && it->second == name, "header %s does not give back %s", escaped(header).c_str(),
             escaped(name).c_str());
}

void checkRange(std::string_view text) {
  const auto r = parseContentRange(text);
  if (!r) return;
  FUZZ_CHECK(r->total >= -1, "total %lld", static_cast<long long>(r->total));
  // A negative first marks the unsatisfied form, which must still give a size. Otherwise a total
  // of -1 skips the upper bound; first 0, last 99, total 100 passes, while last 100 aborts.
  if (r->first < 0) {
    FUZZ_CHECK(r->first == -1 && r->last == -1 && r->total >= 0, "unsatisfied range %s", escaped(text).c_str());
    return;
  }
  FUZZ_CHECK(r->first <= r->last, "range %s backwards", escaped(text).c_str());
  FUZZ_CHECK(r->total < 0 || r->last < r->total, "range %s outside its size", escaped(text).c_str());
}

void checkLength(std::string_view text) {
  const int64_t n = parseContentLength(text);
  if (n < 0) {
    FUZZ_CHECK(n == -1, "length %lld", static_cast<long long>(n));
    return;
  }
  // Comparing as text catches overflow, signs and stray characters alike. Leading zeros are
  // dropped first: "007" must give 7, and "000" gives "0".
  const auto digits = text.find_first_not_of('0');
  const std::string_view significant = digits == std::string_view::npos ? "0" : text.substr(digits);
  FUZZ_CHECK(std::to_string(n) == significant, "length %lld from %s", static_cast<long long>(n), escaped(text).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Declarators are initialized left to right, so each call takes the next input line.
  const auto disposition = nextLine(in), url = nextLine(in), range = nextLine(in), length = nextLine(in);

  boost::beast::http::fields h;
  if (!disposition.empty()) h.set(boost::beast::http::field::content_disposition, disposition);
  const std::string name = fileNameFor(h, url);
  checkName(name);
  checkDisposition(name);
  // The raw value serves as a name too, bringing separators and control bytes that checkName rules
  // out for `name`.
  checkDisposition(disposition);
  checkRange(range);
  checkLength(length);
  return 0;
}
