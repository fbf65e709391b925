/*
 * Turns the gateway-tls settings into what a gRPC channel needs. LoadGatewaySecurity reads and
 * checks the PEM files into a GatewaySecurity, from which ChannelCredentials builds the
 * credentials and ApplySecurity sets a channel argument. The first failed check returns its error,
 * so a partly filled result does not reach the caller.
 */
#include "rpc/gateway_security.h"

#include <string_view>

#include "rpc/tls_files.h"

namespace rfid_agent::rpc {

namespace {

// The file's content once it holds certificates that all decode.
common::Result<std::string> ReadCertificates(std::string_view key, const std::string& path) {
  auto pem = ReadTlsFile(key, path);
  if (!pem.ok()) return pem.error();
  if (const common::Error error = CheckCertificates(key, path, pem.value())) return error;
  return pem;
}

}  // namespace

common::Result<GatewaySecurity> LoadGatewaySecurity(const common::Config& config) {
  GatewaySecurity security;
  // Returns before the other keys are looked at, so a lone gateway-cert is no error while
  // gateway-tls is off.
  if (!config.GatewayTls) return security;
  security.tls = true;
  security.serverName = config.GatewayServerName;
  // The two differ in emptiness when exactly one is set. Past this check, a non-empty gateway-cert
  // means that gateway-key is set too.
  if (config.GatewayCert.empty() != config.GatewayKey.empty()) {
    return common::Error::New(
        config.GatewayCert.empty()
            ? "'gateway-key' is set without 'gateway-cert': a client certificate needs both"
            : "'gateway-cert' is set without 'gateway-key': a client certificate needs both");
  }
  if (!config.GatewayCa.empty()) {
    auto roots = ReadCertificates("gateway-ca", config.GatewayCa);
    if (!roots.ok()) return roots.error();
    security.rootCertificates = std::move(roots).value();
  }
  if (!config.GatewayCert.empty()) {
    auto chain = ReadCertificates("gateway-cert", config.GatewayCert);
    if (!chain.ok()) return chain.error();
    auto key = ReadTlsFile("gateway-key", config.GatewayKey);
    if (!key.ok()) return key.error();
    // The key is checked against the chain, so the certificates have to be read first; both move
    // into the result only after this passes.
    if (const common::Error error = CheckPrivateKey("gateway-key", config.GatewayKey, key.value(),
                                                    "gateway-cert", chain.value())) {
      return error;
    }
    security.certificateChain = std::move(chain).value();
    security.privateKey = std::move(key).value();
  }
  return security;
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const GatewaySecurity& security) {
  if (!security.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = security.rootCertificates;
  options.pem_cert_chain = security.certificateChain;
  options.pem_private_key = security.privateKey;
  return grpc::SslCredentials(options);
}

void ApplySecurity(const GatewaySecurity& security, grpc::ChannelArguments& arguments) {
  if (security.tls && !security.serverName.empty()) {
    arguments.SetSslTargetNameOverride(security.serverName);
  }
}

}  // namespace rfid_agent::rpc
