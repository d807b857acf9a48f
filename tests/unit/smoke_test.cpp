#include <gtest/gtest.h>

#include "links/manager.h"
#include "net/http_client.h"
#include "platform/os.h"

TEST(Smoke, HeadersCompile) { SUCCEED(); }
