// File names, Content-Disposition and the size headers of a turbo download.
#include <gtest/gtest.h>

#include "turbo/download_headers.h"

namespace loomlink::turbo {
namespace {

namespace bhttp = boost::beast::http;

// The header's name wins when it is usable, and filename* wins over filename if its charset is
// understood: the iso-8859-1 row falls back to cafe.txt. Otherwise the last element of the URL's
// path is taken, and "download" when that leaves nothing.
TEST(FileNameFor, Table) {
  struct Row {
    const char* disposition;  // "" for none
    const char* url;
    const char* want;
  };
  // A slash in the header's name cuts it to its last element, so ../../etc/passwd gives passwd,
  // but a backslash is only replaced. The URL's name is decoded twice: a%2520b becomes a%20b and
  // then "a b". A slash that appears only in the second decoding, as in a%252Fb, becomes "_" and
  // does not cut the name.
  const Row rows[] = {
      {"attachment; filename=report.pdf", "https://x/dl?id=1", "report.pdf"},
      {"attachment; filename=\"my report.pdf\"", "https://x/a", "my report.pdf"},
      {"inline; filename=\"q\\\"uote.txt\"", "https://x/a", "q\"uote.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "https://x/a", "passwd"},
      {"attachment; filename=\"dir/sub/\"", "https://x/a", "sub"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "https://x/a", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"attachment; filename=plain.txt; filename*=utf-8''fancy%20name.txt", "https://x/a", "fancy name.txt"},
      {"attachment; filename=a%20b.txt", "https://x/a", "a%20b.txt"},  // taken without decoding
      {"attachment; filename*=iso-8859-1''caf%E9.txt; filename=cafe.txt", "https://x/a", "cafe.txt"},
      // Unusable or unparseable dispositions fall back to the URL.
      {"attachment; filename=\"/\"", "https://x/files/f.bin", "f.bin"},
      {"attachment; filename=\"..\"", "https://x/files/f.bin", "f.bin"},
      {"attachment; filename=", "https://x/files/f.bin", "f.bin"},
      {"attachment; filename=a; filename=b", "https://x/files/f.bin", "f.bin"},
      {"attachment", "https://x/files/f.bin", "f.bin"},
      // From the URL's path.
      {"", "https://x/files/", "files"},
      {"", "https://x/", "download"},
      {"", "https://x", "download"},
      {"", "https://x/.", "download"},
      {"", "https://x/a%2520b", "a b"},
      {"", "https://x/dir/file.iso?x=1#frag", "file.iso"},
      {"", "https://x/100%25", "100%"},     // decoding "100%" again fails: kept
      // One plain element: separators and control bytes become "_".
      {"", "https://x/a%252Fb", "a_b"},
      {"", "https://x/a%255Cb%2500c%250Ad", "a_b_c_d"},
      {"attachment; filename=\"..\\\\..\\\\evil.exe\"", "https://x/a", ".._.._evil.exe"},
      {"attachment; filename*=utf-8''a%0D%0Ab%7F", "https://x/a", "a__b_"},
  };
  for (const auto& r : rows) {
    bhttp::fields h;
    // An empty disposition leaves the header out altogether, which is not the same as sending an
    // empty one.
    if (*r.disposition) h.set(bhttp::field::content_disposition, r.disposition);
    EXPECT_EQ(fileNameFor(h, r.url), r.want) << "disposition [" << r.disposition << "] url " << r.url;
  }
}

// The simplest form that can carry the name is used: bare for a plain token, quoted with backslash
// escapes for spaces, quotes and separators, and percent-encoded UTF-8 under filename* for control
// or non-ASCII bytes.
TEST(ContentDisposition, Table) {
  struct Row {
    std::string name;
    std::string want;
  };
  const Row rows[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"x;y=z", "attachment; filename=\"x;y=z\""},
      {"r\xC3\xA9sum\xC3\xA9 1.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.pdf"},
      // A line break never reaches the header: control bytes take the encoded form.
      {"a\r\nSet-Cookie: x", "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x"},
  };
  for (const auto& r : rows) EXPECT_EQ(contentDisposition(r.name), r.want) << r.name;
}

// What contentDisposition writes, parseMediaType must read back byte for byte. "50% off" goes out
// quoted, so its percent sign must not be decoded on the way in.
TEST(ContentDisposition, RoundTrips) {
  for (std::string name : {"report.pdf", "my report.pdf", "a\"b\\c", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "50% off"}) {
    auto mt = parseMediaType(contentDisposition(name));
    ASSERT_TRUE(mt) << name;
    EXPECT_EQ(mt->type, "attachment");
    // The Japanese name is sent as filename*, yet it is found under "filename": the parser decodes
    // the extended form and drops the star.
    EXPECT_EQ(mt->params["filename"], name);
  }
}

// A parameter needs a name, an equals sign and a closed quote. Names compare without case, so a=1
// and A=2 are a duplicate, which rejects the whole value.
TEST(ParseMediaType, Rejects) {
  for (const char* text : {"", ";filename=a", "attachment; filename", "attachment; filename=\"open",
                           "attachment; =x", "attachment filename=a", "attachment; a=1; A=2"})
    EXPECT_FALSE(parseMediaType(text)) << text;
  // Spaces around the separators and a trailing semicolon are allowed; the type and the parameter
  // names come back in lower case.
  auto ok = parseMediaType("Attachment ; FileName = \"x\" ;");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "attachment");
  EXPECT_EQ(ok->params["filename"], "x");
}

TEST(ContentRange, Table) {
  struct Row {
    const char* text;
    bool ok;
    int64_t first, last, total;
  };
  // Positions count from 0 and last is inclusive, so with a total of 5 the range 4-4 is the final
  // byte and 5-5 is already outside. The twenty-digit total does not fit in int64_t and must be
  // rejected, not wrapped.
  const Row rows[] = {
      {"bytes 0-0/5000000", true, 0, 0, 5'000'000},
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 0-0/*", true, 0, 0, -1},
      {"bytes */0", true, -1, -1, 0},
      {"bytes */1000", true, -1, -1, 1000},
      {"bytes */*", false},  // an unsatisfied range names the size
      {"bytes 0-0/-5", false},
      {"bytes 5-4/10", false},
      {"bytes 4-4/5", true, 4, 4, 5},
      {"bytes 0-10/5", false},  // outside the file
      {"bytes 5-5/5", false},
      {"bytes 0-0/0", false},
      {"bytes 0-0/99999999999999999999", false},
      {"bytes=0-0/10", false},
      {"items 0-0/10", false},
      {"bytes 0-0", false},
      {"", false},
  };
  for (const auto& r : rows) {
    auto got = parseContentRange(r.text);
    // Must stop the test on a mismatch: an unexpected empty result would otherwise be skipped by
    // the next line or read through.
    ASSERT_EQ(got.has_value(), r.ok) << r.text;
    if (!got) continue;
    EXPECT_EQ(got->first, r.first) << r.text;
    EXPECT_EQ(got->last, r.last) << r.text;
    EXPECT_EQ(got->total, r.total) << r.text;
  }
  EXPECT_EQ(parseContentLength("12345"), 12345);
  // -1 stands for no usable length, which keeps it apart from a genuine length of 0. The whole
  // text must be digits, so "12 3" is not read as 12.
  EXPECT_EQ(parseContentLength(""), -1);
  EXPECT_EQ(parseContentLength("12 3"), -1);
  EXPECT_EQ(parseContentLength("-1"), -1);
}

}  // namespace
}  // namespace loomlink::turbo
