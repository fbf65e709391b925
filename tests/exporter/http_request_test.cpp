/*
 * Checks the request-head parser on strings alone, with no socket. Tables pair the bytes received
 * so far with the expected verdict, method, path or length, and each row is parsed afresh, so no
 * state passes between rows. The rows separate input that may still become a valid head from input
 * that is already wrong.
 */
#include "exporter/http_request.h"

#include <gtest/gtest.h>

namespace rfid_agent::exporter {
namespace {

using Status = RequestHead::Status;

// Method and path are expected empty unless the head is complete. "GET /metrics?x=1#y" yields
// "/metrics", so the query and fragment are cut off.
TEST(ParseRequestHeadTest, ReadsTheRequestLineOnceTheHeadIsComplete) {
  struct Case {
    std::string received;
    Status status;
    std::string method;
    std::string path;
  };
  // The last row gives its length explicitly, because its embedded zero bytes would end a plain C
  // string early.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", Status::Complete, "GET",
       "/metrics"},
      {"GET /metrics?x=1#y HTTP/1.0\r\n\r\n", Status::Complete, "GET", "/metrics"},
      {"HEAD /healthz HTTP/1.0\n\n", Status::Complete, "HEAD", "/healthz"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Status::Complete, "POST", "/"},
      // Not yet a whole head.
      {"", Status::Incomplete, "", ""},
      {"GET /metr", Status::Incomplete, "", ""},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Status::Incomplete, "", ""},
      {"GET /metrics HTTP/1.1\r\nHos", Status::Incomplete, "", ""},
      // Wrong as soon as a line is complete.
      {"\r\n", Status::Malformed, "", ""},
      {"GET /metrics\r\n", Status::Malformed, "", ""},
      {"GET  /metrics HTTP/1.1\r\n", Status::Malformed, "", ""},
      {"GET /metrics HTTP/2.0\r\n", Status::Malformed, "", ""},
      {"GET metrics HTTP/1.1\r\n", Status::Malformed, "", ""},
      {"get /metrics HTTP/1.1\r\n", Status::Malformed, "", ""},
      {"GET /met\x01rics HTTP/1.1\r\n", Status::Malformed, "", ""},
      {"GET /metrics HTTP/1.1 extra\r\n", Status::Malformed, "", ""},
      {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", Status::Malformed, "", ""},
      {"GET /metrics HTTP/1.1\r\n: empty name\r\n\r\n", Status::Malformed, "", ""},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 13), Status::Malformed, "",
       ""},
  };
  for (const Case& c : cases) {
    const RequestHead head = ParseRequestHead(c.received);
    EXPECT_EQ(head.status, c.status) << c.received;
    EXPECT_EQ(head.method, c.method) << c.received;
    EXPECT_EQ(head.path, c.path) << c.received;
  }
}

// The length counts the line ends and the blank line but no body. "GET / HTTP/1.0" is 14
// characters, giving 18 with two CRLFs and 16 with two bare LFs; the POST row is 17 + 17 + 4 = 38,
// without its "abc".
TEST(ParseRequestHeadTest, MeasuresTheHeadUpToItsBlankLine) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.0\n\n", 16},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 38},
  };
  for (const auto& [received, length] : cases) {
    const RequestHead head = ParseRequestHead(received);
    EXPECT_EQ(head.status, Status::Complete) << received;
    EXPECT_EQ(head.length, length) << received;
  }
}

}  // namespace
}  // namespace rfid_agent::exporter
