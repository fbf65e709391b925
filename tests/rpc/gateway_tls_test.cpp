/*
 * Checks the agent's TLS link to the gateway: which files load, which dials succeed and what a
 * failure says. Certificates and keys are generated once per test suite, with damaged variants
 * written beside them, and the tests share them through pki_ without changing them. Rows of the
 * parameterized tables become configs that go through LoadGatewaySecurity, and the dial tests then
 * use the result against a simulated gateway. Two tests start the whole runner, one to find the
 * cause of a failed dial in its log, the other to get a token across mutual TLS.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "gateway_sim/gateway_sim.h"
#include "rpc/dial.h"
#include "rpc/gateway_security.h"
#include "rpc/tls_files.h"
#include "rpc_test_support.h"
#include "test_pki.h"

namespace rfid_agent::rpc::testing {
namespace {

using gateway_sim::GatewaySim;

// Files the tests write beside the PKI's.
constexpr const char* kGarbageBody = "garbage-body.pem";
// The body is valid base64 but no certificate, so it fails one stage later than the file above.
constexpr const char* kNotDer = "not-der.pem";
// A good certificate comes first, so the check has to go on past block 1 to find the bad one.
constexpr const char* kCaThenGarbage = "ca-then-garbage.pem";
constexpr const char* kGarbageKey = "garbage.key";
// Exactly kMaxTlsFileBytes long and still accepted; the next file is one byte longer and refused.
constexpr const char* kCaAtLimit = "ca-at-limit.pem";
constexpr const char* kCaOverLimit = "ca-over-limit.pem";

class GatewayTlsTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, and each class derived from this fixture is a suite of
  // its own. The PKI is therefore generated anew for each of them, but not for each test.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TestPki>();
    // Nothing is asserted here: SetUp() checks Ok() before each test and reports the reason.
    if (!pki_->Ok()) return;
    // Files that pass a look for BEGIN and END lines yet hold nothing gRPC can use.
    const std::string notBase64 = "this is not base64 at all!\n";
    const std::string notDer = "AAECAwQFBgcICQ==\n";
    pki_->Write(kGarbageBody, Armored("CERTIFICATE", notBase64));
    pki_->Write(kNotDer, Armored("CERTIFICATE", notDer));
    pki_->Write(kCaThenGarbage, pki_->Read(TestPki::kCa) + Armored("CERTIFICATE", notDer));
    pki_->Write(kGarbageKey, Armored("PRIVATE KEY", notDer));
    pki_->Write(kCaAtLimit, Padded(pki_->Read(TestPki::kCa), kMaxTlsFileBytes));
    pki_->Write(kCaOverLimit, Padded(pki_->Read(TestPki::kCa), kMaxTlsFileBytes + 1));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // A fatal failure in SetUp keeps the test body from running, so no test works with a PKI that
  // was not generated.
  void SetUp() override { ASSERT_TRUE(pki_->Ok()) << pki_->Error(); }

  // Returns 0 when the gateway does not start. The check is an EXPECT because ASSERT macros need a
  // function returning void.
  static int StartGateway(GatewaySim& gateway) {
    const common::Result<int> port = gateway.Start("127.0.0.1:0");
    EXPECT_TRUE(port.ok()) << port.error().Message();
    return port.ok() ? port.value() : 0;
  }

  // A gateway serving TLS with the gateway certificate; requireClientCert asks every client for
  // one that the first CA verifies.
  static gateway_sim::Options GatewayOptions(bool requireClientCert) {
    gateway_sim::Options options;
    // Only the id and token are taken from TestConfig, so port 0 does not matter. The agent's
    // config comes from the same function with its real port, and the two sides match only while
    // id and token do not depend on it.
    options.expectedId = TestConfig(0).Id;
    options.expectedToken = TestConfig(0).Token;
    options.tls.certificateChain = pki_->Read(TestPki::kServerCert);
    options.tls.privateKey = pki_->Read(TestPki::kServerKey);
    if (requireClientCert) options.tls.clientRoots = pki_->Read(TestPki::kCa);
    return options;
  }

  // The certificate and key are set together or not at all, as one alone is refused on load. An
  // empty serverName leaves the gateway's certificate to be checked against the dialled address,
  // which is what the "NameMismatch" row relies on.
  static common::Config AgentConfig(int port, const std::string& ca, bool clientCert,
                                    const std::string& serverName) {
    common::Config config = TestConfig(port);
    config.GatewayTls = true;
    config.GatewayCa = pki_->File(ca).string();
    if (clientCert) {
      config.GatewayCert = pki_->File(TestPki::kClientCert).string();
      config.GatewayKey = pki_->File(TestPki::kClientKey).string();
    }
    config.GatewayServerName = serverName;
    return config;
  }

  // body has to end with a newline, or the END marker would not start on a line of its own.
  static std::string Armored(const std::string& label, const std::string& body) {
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
  }

  // pem followed by comment lines up to exactly size bytes: still valid, only large.
  static std::string Padded(std::string pem, std::size_t size) {
    // Adds lines of at most 79 "#" and a newline. The - 1 leaves room for that newline: 200
    // missing bytes are filled by 80, 80 and 40, a single missing byte by an empty line. The loop
    // condition keeps the unsigned subtraction from wrapping, and a pem already long enough comes
    // back unchanged.
    while (pem.size() < size)
      pem += std::string(std::min<std::size_t>(79, size - pem.size() - 1), '#') + "\n";
    return pem;
  }

  static std::unique_ptr<TestPki> pki_;
};

std::unique_ptr<TestPki> GatewayTlsTest::pki_;

struct DialCase {
  const char* name;
  bool serverRequiresClientCert;
  const char* ca;
  bool clientCert;
  const char* serverName;
  // Empty: the dial succeeds; else a part of the failure's reason.
  const char* failure;
};

class GatewayTlsDialTest : public GatewayTlsTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(GatewayTlsDialTest, DialsOrFailsWithTheReason) {
  const DialCase& c = GetParam();
  GatewaySim gateway(GatewayOptions(c.serverRequiresClientCert));
  const int port = StartGateway(gateway);
  const common::Config config = AgentConfig(port, c.ca, c.clientCert, c.serverName);
  const common::Result<GatewaySecurity> security = LoadGatewaySecurity(config);
  // Loading succeeds in each row, even with the wrong CA: a well-formed file does not tell whom it
  // will verify, so that failure belongs to the dial.
  ASSERT_TRUE(security.ok()) << security.error().Message();

  const auto channel = Dial(common::Context::Background(), config.Gateway, 5s, security.value());
  if (std::string(c.failure).empty()) {
    EXPECT_TRUE(channel.ok()) << channel.error().Message();
  } else {
    // Stops on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(channel.ok());
    EXPECT_NE(channel.error().Message().find(c.failure), std::string::npos)
        << channel.error().Message();
  }
}

// The first three rows vary what the agent trusts and which name it expects; in the last two the
// gateway demands a client certificate. "ClientCertMissing" looks for the word "failed" alone, so
// it does not pin down the reason. The row names become part of the test names and have to be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayTlsDialTest,
    ::testing::Values(
        DialCase{"RightCa", false, TestPki::kCa, false, TestPki::kServerName, ""},
        DialCase{"WrongCa", false, TestPki::kOtherCa, false, TestPki::kServerName,
                 "certificate verify failed"},
        DialCase{"NameMismatch", false, TestPki::kCa, false, "", "is not in peer certificate"},
        DialCase{"ClientCertMissing", true, TestPki::kCa, false, TestPki::kServerName, "failed"},
        DialCase{"ClientCertGiven", true, TestPki::kCa, true, TestPki::kServerName, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The agent and the gateway disagreeing about TLS: the failure names the likely cause, and
// nothing is guessed for failures of other kinds.
enum class Gateway { Tls, Plaintext, None };

struct MismatchCase {
  const char* name;
  Gateway gateway;
  bool agentTls;
  const char* likelyCause;  // a part of it; empty: none named
};

class GatewayTlsMismatchTest : public GatewayTlsTest,
                               public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(GatewayTlsMismatchTest, TheFailureNamesTheLikelyCause) {
  const MismatchCase& c = GetParam();
  gateway_sim::Options options = GatewayOptions(false);
  // Empty TLS options make the gateway serve plaintext.
  if (c.gateway != Gateway::Tls) options.tls = {};
  GatewaySim gateway(options);
  // For None the gateway object exists but is not started, and the dial goes to the port from
  // ClosedPort().
  const int port = c.gateway == Gateway::None ? ClosedPort() : StartGateway(gateway);
  // Left at its defaults for a plaintext agent; the TLS rows replace it with loaded files.
  GatewaySecurity security;
  if (c.agentTls) {
    const common::Result<GatewaySecurity> loaded =
        LoadGatewaySecurity(AgentConfig(port, TestPki::kCa, false, TestPki::kServerName));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    security = loaded.value();
  }
  const auto channel =
      Dial(common::Context::Background(), "127.0.0.1:" + std::to_string(port), 5s, security);
  ASSERT_FALSE(channel.ok());
  // The likely cause is kept on DialFailure, apart from the message, so the error has to be
  // recovered as that type first.
  const auto* failure = channel.error().As<DialFailure>();
  ASSERT_NE(failure, nullptr) << channel.error().Message();
  if (std::string(c.likelyCause).empty()) {
    // Must be exactly empty: with no gateway there, a hint about TLS would mislead.
    EXPECT_EQ(failure->LikelyCause(), "") << channel.error().Message();
  } else {
    EXPECT_NE(failure->LikelyCause().find(c.likelyCause), std::string::npos)
        << failure->LikelyCause() << "\n"
        << channel.error().Message();
  }
  // The plaintext failure's text stays as it was.
  if (!c.agentTls) {
    EXPECT_EQ(channel.error().Message(),
              "connection to 127.0.0.1:" + std::to_string(port) + " failed");
  }
}

// In two rows the sides disagree about TLS; in the other two there is no gateway, once for each
// kind of agent.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayTlsMismatchTest,
    ::testing::Values(MismatchCase{"PlaintextAgentTlsGateway", Gateway::Tls, false,
                                   "it may expect TLS"},
                      MismatchCase{"TlsAgentPlaintextGateway", Gateway::Plaintext, true,
                                   "it seems to speak plaintext"},
                      MismatchCase{"PlaintextAgentNoGateway", Gateway::None, false, ""},
                      MismatchCase{"TlsAgentNoGateway", Gateway::None, true, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The runner's line for such a failure carries the cause as a field of its own.
TEST_F(GatewayTlsTest, TheRunnerLogsTheLikelyCauseOfAFailedDial) {
  // The gateway speaks TLS while TestConfig leaves the agent on plaintext, so the dial fails.
  GatewaySim gateway(GatewayOptions(false));
  const int port = StartGateway(gateway);
  auto sink = std::make_shared<LineSink>();
  RunnerThread runner(TestConfig(port), TestOptions(sink), std::make_shared<RecordingAgent>());
  ASSERT_TRUE(sink->WaitFor("Gateway connection failed"));
  runner.Stop();
  EXPECT_TRUE(runner.Wait());
  const std::string fields = FieldsOf(sink->Messages("Gateway connection failed").at(0));
  EXPECT_NE(fields.find("\"error\": \"connection to 127.0.0.1:"), std::string::npos) << fields;
  EXPECT_NE(fields.find("\"cause\": \"the gateway closed the connection before answering"),
            std::string::npos)
      << fields;
}

// The whole runner over mutual TLS: the gateway admits the stream only with the agent's id and
// token, so an open stream shows both arrived intact.
TEST_F(GatewayTlsTest, TokenReachesTheGatewayOverMutualTls) {
  GatewaySim gateway(GatewayOptions(/*requireClientCert=*/true));
  const int port = StartGateway(gateway);
  const common::Config config = AgentConfig(port, TestPki::kCa, true, TestPki::kServerName);
  const common::Result<GatewaySecurity> security = LoadGatewaySecurity(config);
  ASSERT_TRUE(security.ok()) << security.error().Message();
  auto sink = std::make_shared<LineSink>();
  RunnerOptions options = TestOptions(sink);
  options.security = security.value();
  RunnerThread runner(config, std::move(options), std::make_shared<RecordingAgent>());
  EXPECT_TRUE(gateway.WaitForStreams(1, 5s));
  // Without this check, a refused first attempt followed by a good one would go unnoticed.
  EXPECT_EQ(gateway.Count(gateway_sim::EventKind::Refused), 0u);
  runner.Stop();
  EXPECT_TRUE(runner.Wait());
  // The start says which link it dials, so a TLS mismatch can be seen before any failure.
  const std::string connecting = FieldsOf(sink->Messages("Connecting to the gateway").at(0));
  EXPECT_NE(connecting.find("\"tls\": true"), std::string::npos) << connecting;
}

struct LoadCase {
  const char* name;
  const char* ca;          // a file of the PKI, an absolute path, "missing" or "" (none)
  const char* cert;        // likewise
  const char* key;         // likewise
  const char* error;       // empty: loads; else a part of the error, naming the key
  // Left empty, it matches whatever the message says, because find("") returns 0.
  const char* cause = "";  // a further part of the error: why
};

class GatewaySecurityLoadTest : public GatewayTlsTest,
                                public ::testing::WithParamInterface<LoadCase> {};

TEST_P(GatewaySecurityLoadTest, RefusesWhatCannotBeUsedWithoutShowingIt) {
  const LoadCase& c = GetParam();
  // Turns a table entry into a path: "" stays empty, "missing" names a file the tests do not
  // write, an absolute path such as /dev/zero is kept, and other names are looked up in the PKI.
  const auto path = [](const std::string& name) {
    if (name.empty()) return std::string();
    if (name == "missing") return pki_->File("missing.pem").string();
    if (name.starts_with("/")) return name;
    return pki_->File(name).string();
  };
  // Nothing is dialled here, so the port is arbitrary.
  common::Config config = TestConfig(1);
  config.GatewayTls = true;
  config.GatewayCa = path(c.ca);
  config.GatewayCert = path(c.cert);
  config.GatewayKey = path(c.key);
  const common::Result<GatewaySecurity> security = LoadGatewaySecurity(config);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(security.ok()) << security.error().Message();
    return;
  }
  ASSERT_FALSE(security.ok());
  const std::string message = security.error().Message();
  EXPECT_NE(message.find(c.error), std::string::npos) << message;
  EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  // No file's content reaches the error, the key's least of all.
  EXPECT_EQ(message.find("-----"), std::string::npos) << message;
}

// "SystemRoots" shows that TLS without any file is a valid setup. The size rows sit on either side
// of the limit, so a comparison off by one fails one of them. "CaIsADevice" names a source that
// never ends, so the kind of file has to be settled before reading to the end. Blocks are counted
// from 1, which makes the broken certificate after the good CA block 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySecurityLoadTest,
    ::testing::Values(
        LoadCase{"Complete", TestPki::kCa, TestPki::kClientCert, TestPki::kClientKey, ""},
        LoadCase{"SystemRoots", "", "", "", ""},
        LoadCase{"CaMissing", "missing", "", "", "'gateway-ca' cannot be read"},
        LoadCase{"CaIsAKey", TestPki::kClientKey, "", "", "'gateway-ca' ("},
        LoadCase{"KeyIsACertificate", TestPki::kCa, TestPki::kClientCert, TestPki::kClientCert,
                 "'gateway-key' ("},
        LoadCase{"KeyWithoutCert", TestPki::kCa, "", TestPki::kClientKey,
                 "'gateway-key' is set without 'gateway-cert'"},
        LoadCase{"CertWithoutKey", TestPki::kCa, TestPki::kClientCert, "",
                 "'gateway-cert' is set without 'gateway-key'"},
        LoadCase{"CaBodyNotBase64", kGarbageBody, "", "", "'gateway-ca' (",
                 "holds a PEM block that does not decode (block 1: "},
        LoadCase{"CaBodyNotACertificate", kNotDer, "", "", "'gateway-ca' (",
                 "holds a certificate that does not decode"},
        LoadCase{"CaWithOneBrokenCertificate", kCaThenGarbage, "", "", "'gateway-ca' (",
                 "holds a certificate that does not decode (block 2: "},
        LoadCase{"CaAtTheSizeLimit", kCaAtLimit, "", "", ""},
        LoadCase{"CaOverTheSizeLimit", kCaOverLimit, "", "", "'gateway-ca' (",
                 "is larger than 1 MiB"},
        LoadCase{"CaIsADevice", "/dev/zero", "", "",
                 "'gateway-ca' (/dev/zero) is not a regular file"},
        LoadCase{"CertBodyNotBase64", TestPki::kCa, kGarbageBody, TestPki::kClientKey,
                 "'gateway-cert' (", "holds a PEM block that does not decode"},
        LoadCase{"KeyBodyNotAKey", TestPki::kCa, TestPki::kClientCert, kGarbageKey,
                 "'gateway-key' (", "holds a private key that does not decode"},
        LoadCase{"KeyEncrypted", TestPki::kCa, TestPki::kClientCert, TestPki::kClientKeyEncrypted,
                 "'gateway-key' (", "holds an encrypted private key"},
        LoadCase{"KeyEncryptedInTheEcForm", TestPki::kCa, TestPki::kClientCert,
                 TestPki::kClientKeyEncryptedEc, "'gateway-key' (",
                 "holds an encrypted private key"},
        LoadCase{"KeyOfAnotherCertificate", TestPki::kCa, TestPki::kClientCert, "other-ca.key",
                 "'gateway-key' (", "does not belong to the certificate of 'gateway-cert'"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// TestConfig leaves TLS off, so loading succeeds although neither path exists and the key is set
// without a certificate.
TEST(GatewaySecurityTest, PlaintextReadsNothing) {
  common::Config config = TestConfig(1);
  config.GatewayCa = "/nonexistent/ca.pem";
  config.GatewayKey = "/nonexistent/key.pem";
  const common::Result<GatewaySecurity> security = LoadGatewaySecurity(config);
  ASSERT_TRUE(security.ok());
  EXPECT_FALSE(security.value().tls);
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
