#pragma once

// The PEM files of the gateway link, read and checked once at start with OpenSSL (the library
// gRPC's TLS runs on), so that a file gRPC would refuse at every dial is a configuration error
// instead. Every error names the configuration key and the file's path, never its content.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace rfid_agent::rpc {

// A certificate or key file is a few kilobytes; a CA bundle rarely passes 300 KiB.
inline constexpr std::size_t kMaxTlsFileBytes = std::size_t{1} << 20;

// The file's content. Fails when it cannot be opened, is not a regular file (a device or a pipe
// could block or never end) or holds more than kMaxTlsFileBytes; never reads more than that.
common::Result<std::string> ReadTlsFile(std::string_view key, const std::string& path);

// Fails unless pem holds at least one certificate and every certificate block decodes.
common::Error CheckCertificates(std::string_view key, const std::string& path,
                                const std::string& pem);

// Fails unless pem holds a private key that decodes without a pass phrase and belongs to the
// first certificate of certificatePem (already checked by CheckCertificates); certificateKey
// names that certificate's key in the error.
common::Error CheckPrivateKey(std::string_view key, const std::string& path, const std::string& pem,
                              std::string_view certificateKey, const std::string& certificatePem);

}  // namespace rfid_agent::rpc
