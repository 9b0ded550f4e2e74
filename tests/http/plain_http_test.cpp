// The client as a build with ZIR_ALLOW_PLAIN_HTTP makes it (zir_http_plain,
// for benchmarks with a plain baseline): plain HTTP is spoken beside HTTPS.
// run-transfer-test.sh starts the servers and passes the ports.
#include <gtest/gtest.h>

#include <string>

#include "curl_api.h"
#include "http_request.h"
#include "test_environment.h"
#include "transfer_handle.h"

namespace zir {
namespace {

TEST(PlainHttpBuild, SpeaksPlainHttpBesideHttps) {
  ASSERT_FALSE(test::EnvironmentText("ZIR_HTTP_PORT").empty()) << "run through run-transfer-test.sh";
  ASSERT_TRUE(CurlGlobalInit());
  const std::string plain = "http://127.0.0.1:" + test::EnvironmentText("ZIR_HTTP_PORT") + "/hello.txt";
  EXPECT_EQ(HttpRequest(plain), "hello\n");
  TransferHandle escaper;
  EXPECT_EQ(HttpRequest("https://localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT") + "/_/redirect?to=" + escaper.Escape(plain)),
            "hello\n");
  CurlGlobalCleanup();
}

}  // namespace
}  // namespace zir
