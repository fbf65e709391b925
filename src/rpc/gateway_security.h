#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

#include "common/config.h"
#include "common/result.h"

namespace rfid_agent::rpc {

// How the gateway link is secured: plaintext by default, else TLS with the gateway's certificate
// verified and, for mutual TLS, a client certificate of the agent's. Read once at start.
struct GatewaySecurity {
  bool tls = false;
  std::string rootCertificates;  // PEM; empty: the system's roots
  std::string certificateChain;  // PEM; set together with privateKey
  std::string privateKey;        // PEM; a secret: never logged, never part of an error
  std::string serverName;        // name to verify the certificate against; empty: dialled host
};

// Reads and checks the files that the gateway-tls keys name (see tls_files.h). Fails, naming
// the key and the cause but never a file's content, when a file cannot be read, is not a
// regular file or is too large, when a certificate or the key does not decode, when the key is
// encrypted or does not belong to the client certificate, or when only one of gateway-cert and
// gateway-key is set. Without gateway-tls nothing is read and the link stays plaintext.
common::Result<GatewaySecurity> LoadGatewaySecurity(const common::Config& config);

// The channel credentials for security.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const GatewaySecurity& security);

// Adds what the credentials alone cannot say: the name to verify the certificate against.
void ApplySecurity(const GatewaySecurity& security, grpc::ChannelArguments& arguments);

}  // namespace rfid_agent::rpc
