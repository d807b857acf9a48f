// How many proxy clients are being served right now (from accept to close), process-wide.
#pragma once

#include <cstdint>

namespace loomlink::proxy {

int64_t liveClients();

}  // namespace loomlink::proxy
