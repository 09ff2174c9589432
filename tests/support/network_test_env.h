#pragma once

// Process set-up for tests that talk HTTP(S): libcurl initialised once for the whole process (as
// the daemon's entry does) and SIGPIPE ignored, since the stand-in writes to clients that left.
// Include it in exactly one source file of a test program.

#include <signal.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace keelstone::test {

class NetworkTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override { curl_global_cleanup(); }
};

inline ::testing::Environment* const kNetworkTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetworkTestEnvironment);

}  // namespace keelstone::test
