// Errors as values: a system code for the callers that test it, and the text a user reads.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>

namespace loomlink {

struct Error {
  boost::system::error_code code;
  std::string text;  // empty: code.message()

  Error() = default;
  Error(boost::system::error_code c) : code(c) {}  // NOLINT: implicit on purpose
  Error(boost::system::error_code c, std::string t) : code(c), text(std::move(t)) {}
  explicit Error(std::string t) : code(boost::system::errc::make_error_code(boost::system::errc::io_error)), text(std::move(t)) {}

  std::string message() const { return text.empty() ? code.message() : text; }
  // "step: cause", like the "proxy port: ..." errors of run mode.
  Error wrap(std::string_view step) const { return {code, std::string(step) + ": " + message()}; }
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace loomlink
