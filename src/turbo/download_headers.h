// The header texts of a turbo download: the file name, its Content-Disposition, and the sizes
// that Content-Range and Content-Length announce. Pure functions over text.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace loomlink::turbo {

struct MediaType {
  std::string type;                           // lower case: "attachment", "text/plain"
  std::map<std::string, std::string> params;  // names in lower case; an RFC 2231 name* is decoded into name
};

// A MIME media type with its parameters (token or quoted-string values, RFC 2231 extended values
// in UTF-8 or US-ASCII); nullopt when it does not parse.
std::optional<MediaType> parseMediaType(std::string_view text);

// "attachment; filename=..." with the name as a token, a quoted string, or in the RFC 2231 form
// when it holds bytes outside printable ASCII.
std::string contentDisposition(std::string_view name);

// The name offered to the browser for a server's answer that came from finalURL; a path
// separator or control byte in it becomes "_".
std::string fileNameFor(const boost::beast::http::fields& headers, std::string_view finalURL);

struct ContentRange {
  int64_t first = -1;  // -1 with "*"
  int64_t last = -1;
  int64_t total = -1;  // -1: unknown ("*")
};

// "bytes 0-0/5000000", "bytes 0-0/*" or "bytes */5000000"; nullopt when it does not match.
std::optional<ContentRange> parseContentRange(std::string_view text);

// A Content-Length value; -1 when absent or not a plain decimal number.
int64_t parseContentLength(std::string_view text);

}  // namespace loomlink::turbo
