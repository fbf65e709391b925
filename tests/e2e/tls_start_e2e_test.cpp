// The real agent's start with the gateway-tls files: files gRPC could not use end it at once
// with one line; the good set reaches a TLS gateway-sim.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "rpc/test_pki.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using rpc::testing::TestPki;

constexpr auto kGuard = 10000ms;
const std::string kToken = "e2e-tls-token";

std::vector<std::string> LinesAfterVersionBlock(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Version : ") || line.starts_with("Commit  : ") ||
        line.starts_with("Built   : ")) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

std::map<std::string, std::string> TlsEnvironment(const TestPki& pki, const std::string& ca,
                                                  const std::string& cert, const std::string& key) {
  const auto path = [&](const std::string& name) {
    return name.starts_with("/") ? name : pki.File(name).string();
  };
  return {{"RFID_TOKEN", kToken},          {"RFID_GATEWAY_TLS", "true"},
          {"RFID_GATEWAY_CA", path(ca)},   {"RFID_GATEWAY_CERT", path(cert)},
          {"RFID_GATEWAY_KEY", path(key)}, {"RFID_GATEWAY_SERVER_NAME", TestPki::kServerName}};
}

TEST(TlsStartTest, FilesGrpcCannotUseEndTheStartWithOneLine) {
  const TestPki pki;
  ASSERT_TRUE(pki.Ok()) << pki.Error();
  pki.Write("garbage-body.pem",
            "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  std::string oversize = pki.Read(TestPki::kCa);
  while (oversize.size() <= (1u << 20))
    oversize += std::string(79, '#') + "\n";
  pki.Write("oversize-ca.pem", oversize);
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string keyName;  // the configuration key the line names
    std::string cause;
  };
  const Case cases[] = {
      {"key of another certificate", TestPki::kCa, TestPki::kClientCert, "other-ca.key",
       "gateway-key", "does not belong to the certificate of 'gateway-cert'"},
      {"encrypted key", TestPki::kCa, TestPki::kClientCert, TestPki::kClientKeyEncrypted,
       "gateway-key", "holds an encrypted private key"},
      {"garbage between BEGIN and END", "garbage-body.pem", TestPki::kClientCert,
       TestPki::kClientKey, "gateway-ca", "holds a PEM block that does not decode"},
      {"oversize CA file", "oversize-ca.pem", TestPki::kClientCert, TestPki::kClientKey,
       "gateway-ca", "is larger than 1 MiB"},
      {"device as CA file", "/dev/zero", TestPki::kClientCert, TestPki::kClientKey, "gateway-ca",
       "is not a regular file"},
  };
  const std::string keyBody = pki.Read(TestPki::kClientKey).substr(28, 40);  // past BEGIN
  for (const Case& c : cases) {
    ChildProcess agent({RFID_AGENT, "--id", "e2e-agent", "--gateway", "127.0.0.1:1"},
                       TlsEnvironment(pki, c.ca, c.cert, c.key));
    EXPECT_EQ(agent.Wait(kGuard), 1) << c.name << "\n" << agent.Output();
    const std::vector<std::string> lines = LinesAfterVersionBlock(agent.Output());
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << agent.Output();
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                                       "agent configuration error: '" +
                                                       c.keyName + "' ")))
        << c.name << "\n"
        << lines[0];
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << c.name << "\n" << lines[0];
    EXPECT_EQ(agent.Output().find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(agent.Output().find(keyBody), std::string::npos) << c.name;
    EXPECT_EQ(agent.Output().find("-----"), std::string::npos) << c.name;
  }
}

TEST(TlsStartTest, TheGoodFilesReachAMutualTlsGateway) {
  const TestPki pki;
  ASSERT_TRUE(pki.Ok()) << pki.Error();
  ChildProcess gateway(
      {GATEWAY_SIM, "--port", "0", "--id", "e2e-agent", "--tls-cert",
       pki.File(TestPki::kServerCert).string(), "--tls-key", pki.File(TestPki::kServerKey).string(),
       "--tls-client-ca", pki.File(TestPki::kCa).string()},
      {{"GATEWAY_SIM_TOKEN", kToken}});
  ASSERT_TRUE(gateway.WaitForOutput("\"listening\"", kGuard)) << gateway.Output();
  std::smatch port;
  const std::string listening = gateway.Output();
  ASSERT_TRUE(std::regex_search(listening, port, std::regex(R"("port":(\d+))")));
  ChildProcess agent({RFID_AGENT, "--id", "e2e-agent", "--gateway", "127.0.0.1:" + port[1].str()},
                     TlsEnvironment(pki, TestPki::kCa, TestPki::kClientCert, TestPki::kClientKey));
  // The agent's greeting on the command stream: id and token arrived over mutual TLS.
  ASSERT_TRUE(gateway.WaitForOutput("\"ack\"", kGuard)) << gateway.Output() << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kGuard), 0) << agent.Output();
  EXPECT_EQ(agent.Output().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace rfid_agent::testing
