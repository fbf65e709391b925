#pragma once

#include <filesystem>
#include <string>

namespace rfid_agent::rpc::testing {

// Throwaway certificates made with the openssl tool in a temporary directory, removed with the
// object: two unrelated CAs, a gateway certificate for the name "gateway.test" (not for
// 127.0.0.1) and a client certificate, both signed by the first CA; the client key also
// encrypted, in PKCS #8 and in the older EC form.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // False, with the failing command in Error(), when the openssl tool failed.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  std::filesystem::path File(const std::string& name) const { return directory_ / name; }
  // A file's content.
  std::string Read(const std::string& name) const;
  // Writes a file of the test's own into the directory; its path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

  static constexpr const char* kCa = "ca.pem";
  static constexpr const char* kOtherCa = "other-ca.pem";
  static constexpr const char* kServerCert = "server.pem";
  static constexpr const char* kServerKey = "server.key";
  static constexpr const char* kClientCert = "client.pem";
  static constexpr const char* kClientKey = "client.key";
  static constexpr const char* kClientKeyEncrypted = "client-encrypted.key";
  static constexpr const char* kClientKeyEncryptedEc = "client-encrypted-ec.key";
  static constexpr const char* kServerName = "gateway.test";

 private:
  bool run(const std::string& command);

  std::filesystem::path directory_;
  std::string error_;
};

}  // namespace rfid_agent::rpc::testing
