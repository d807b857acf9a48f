// Captures the program's log lines (message text only) while it lives.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace loomlink::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // The sink is matched by pointer, so the logger's other sinks stay. It must go before out_ is
    // destroyed, or later log lines would be written to a dead stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }
  // The lines since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::string all = text();
    // Only the text past read_ is split: with 10 characters taken earlier and 16 now captured, the
    // last 6 are returned and read_ becomes 16.
    std::istringstream in(all.substr(read_));
    read_ = all.size();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::mutex mu_;
  // Declared before sink_, which holds a reference to it and so must be destroyed first.
  std::ostringstream out_;
  std::size_t read_ = 0;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace loomlink::testing
