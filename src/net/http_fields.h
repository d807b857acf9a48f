// HTTP header fields read one way by every part: token lists, interim answers, the head's size limit.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string_view>

#include "net/text.h"

namespace loomlink::net {

// The most a request or response head (start line and fields) may hold, in every reader of heads.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

// Calls f with each element of a comma-separated list, blanks and tabs around it removed, empty
// elements passed over.
template <class F>
void forEachListed(std::string_view list, F&& f) {
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const auto item = trimBlanks(list.substr(start, comma - start));
    if (!item.empty()) f(item);
    start = comma + 1;
  }
}

// Calls f with each element of every line of field `name` in h: repeated lines form one list.
template <class F>
void forEachListed(const boost::beast::http::fields& h, boost::beast::http::field name, F&& f) {
  for (auto it = h.find(name); it != h.end() && it->name() == name; ++it) forEachListed(it->value(), f);
}

// Whether any line of field `name` lists token, letter case aside ("Connection: keep-alive, close").
inline bool listsToken(const boost::beast::http::fields& h, boost::beast::http::field name, std::string_view token) {
  bool found = false;
  forEachListed(h, name, [&](std::string_view item) { found = found || equalFold(item, token); });
  return found;
}

// An interim (1xx) answer that the final one follows; 101 (switching protocols) is final.
inline bool interimAnswer(unsigned status) { return status / 100 == 1 && status != 101; }

}  // namespace loomlink::net
