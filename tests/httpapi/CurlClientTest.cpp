// An ordinary HTTP client (libcurl) against a real server on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;

// Status stays 0 when the transfer fails, because the response code is only read after a
// successful perform.
struct TCurlResult {
  long Status = 0;
  std::string Body;
  std::string Headers;
};

// Serves as both libcurl's body and header callback. sink is the string given as WRITEDATA or
// HEADERDATA, and returning size * count tells libcurl that every byte was taken.
size_t Collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// With a null postBody the request is a GET, otherwise a POST. A null acceptEncoding leaves
// libcurl's default, while a value makes libcurl send it and decode the reply.
TCurlResult Perform(const std::string& url, const std::string* postBody,
                    const char* acceptEncoding) {
  TCurlResult r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.Body);
  // Headers receives the header lines of every response in the transfer, including an interim 100
  // Continue, which the POST check looks for.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.Headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Stops libcurl from using signals, for example for its timeouts, inside the threaded test
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (acceptEncoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, acceptEncoding);
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
    // The explicit size keeps libcurl from taking the body's length with strlen; the body must
    // stay alive until perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.Status);
  curl_easy_cleanup(curl);
  return r;
}

class CurlClientTest : public ::testing::Test {
 protected:
  // The global init runs once, before any easy handle in the suite, and the matching cleanup runs
  // after all tests.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  TScopedLimits limits_{LoopbackLimits()};
};

TEST_F(CurlClientTest, GetPostWithExpectAndDeflatedPages) {
  const std::string page(50000, 'a');
  // /app/page answers with 50000 'a' as text/html, and other requests are echoed as "METHOD URL",
  // with ":body" added for a POST.
  TTestServer s(
      [&](THttpServerRequest& c) {
        if (c.URL() == "/app/page") {
          c.SetOutContent(page);
          c.SetOutContentType("text/html; charset=utf-8");
          return 200u;
        }
        return Echo(c);
      },
      "app");
  // Registered before cloning: clones copy the compression of that moment.
  s.Server->RegisterCompress(CompressDeflate, 1024);
  s.Server->Clone(3);
  const std::string base = "http://127.0.0.1:" + s.PortText();

  TCurlResult get = Perform(base + "/app/x?y=1", nullptr, nullptr);
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, "GET /app/x?y=1");
  // A path outside "app" is not echoed but answered 404.
  EXPECT_EQ(Perform(base + "/elsewhere", nullptr, nullptr).Status, 404);

  // A body this large makes libcurl ask "Expect: 100-continue" first.
  const std::string upload(2 * 1024 * 1024, 'u');
  TCurlResult post = Perform(base + "/app/up", &upload, nullptr);
  EXPECT_EQ(post.Status, 200);
  // EXPECT_TRUE on == keeps a failure message down to the body's size instead of printing 2 MiB.
  EXPECT_TRUE(post.Body == "POST /app/up:" + upload) << post.Body.size();
  EXPECT_NE(post.Headers.find("HTTP/1.1 100 Continue"), std::string::npos);

  // The 50000-byte text/html page is sent deflated only when the client asks for deflate. The
  // plain request below must come back without any Content-Encoding header.
  TCurlResult deflated = Perform(base + "/app/page", nullptr, "deflate");
  EXPECT_EQ(deflated.Status, 200);
  EXPECT_NE(deflated.Headers.find("Content-Encoding: deflate"), std::string::npos);
  EXPECT_TRUE(deflated.Body == page) << deflated.Body.size();  // decoded by libcurl
  TCurlResult plain = Perform(base + "/app/page", nullptr, nullptr);
  EXPECT_EQ(plain.Headers.find("Content-Encoding"), std::string::npos);
  EXPECT_TRUE(plain.Body == page) << plain.Body.size();
}

}  // namespace
}  // namespace quorvel::httpapi
