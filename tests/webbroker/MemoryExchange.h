// The fixture of the tests that run the WebBroker model on one request
// without a server: a fresh in-memory request and the response that answers
// it, and the names of the test support every such test uses.
#pragma once

#include <gtest/gtest.h>

#include "tests/webbroker/WebBrokerTestSupport.h"

namespace quorvel::webbroker {

using testing::N;
using testing::S;
using testing::TMemoryRequest;
using testing::TMemoryResponse;

namespace testing {

// One request and its response, new for each test. The response refers to
// the request (not owned), which is made before it and outlives it.
class MemoryExchangeTest : public ::testing::Test {
 protected:
  TMemoryRequest request;
  TMemoryResponse response{&request};
};

}  // namespace testing
}  // namespace quorvel::webbroker
