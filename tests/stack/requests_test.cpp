// Requests: posting, acknowledging, and the stack limit they lower.
#include "stack/flavour.h"
#include "stack/requests.h"

#include <gtest/gtest.h>

TEST(ObjRequests, PostingAndAcknowledging) {
  clearAllRequests();
  EXPECT_FALSE(isRequested(scavengeRequest));
  setRequest(scavengeRequest);
  EXPECT_TRUE(isRequested(scavengeRequest));
  EXPECT_FALSE(anyAsyncRequests());
  EXPECT_NE(anyReq, anyAck);
  EXPECT_EQ(globalStackLimit, 0xFFFFFFFFu);
  setRequest(timerRequest);
  EXPECT_TRUE(anyAsyncRequests());
  handleAsyncRequests();
  EXPECT_FALSE(isRequested(timerRequest));
  EXPECT_TRUE(isRequested(scavengeRequest));  // synchronous ones wait
  clearRequest(scavengeRequest);
  EXPECT_FALSE(isRequested(scavengeRequest));
  assertsOn = 0;
  setRequest(10);  // out of range: posts nothing
  assertsOn = 1;
  EXPECT_FALSE(isRequested(10));
  clearAllRequests();
}
