// The byte sink of a speed test: counts what the streams download and stops the test at its cap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "net/context.h"
#include "platform/result.h"

namespace loomlink {

// A function used as a writer: writing a block calls it and returns its count and error.
struct writerFunc {
  std::function<std::pair<std::size_t, Error>(std::string_view block)> f;
  std::pair<std::size_t, Error> write(std::string_view block) const { return f(block); }
};

// Adds every block to counter and cancels ctx once the total passes cap; takes every block whole.
inline writerFunc capSink(std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t cap, net::ContextPtr ctx) {
  return {[counter = std::move(counter), cap, ctx = std::move(ctx)](std::string_view block) {
    if (counter->fetch_add(block.size()) + block.size() > cap) ctx->cancel();
    return std::pair<std::size_t, Error>(block.size(), Error());
  }};
}

}  // namespace loomlink
