#include "rpc/tls_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/unique_fd.h"

namespace rfid_agent::rpc {

namespace {

// OpenSSL keeps its errors in a queue per thread, and gRPC reads that queue after its own calls
// on the same thread: nothing of these checks may be left in it.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() { ERR_clear_error(); }
  ~ErrorQueueGuard() { ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

template <auto Free>
struct Releaser {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Bio = std::unique_ptr<BIO, Releaser<BIO_free>>;
using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;

// Files are at most kMaxTlsFileBytes, so the length fits an int.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key is refused rather than asked for: OpenSSL would otherwise prompt on the
// terminal.
int NoPassPhrase(char*, int, int, void*) {
  return -1;
}

// The reason of OpenSSL's latest error: a fixed text of the library's, never the input.
std::string LastReason() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : "no reason given";
}

// One PEM block as OpenSSL reads it: label, headers and decoded body. The body is wiped when
// released, since it may be a key.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

enum class BlockRead { Block, End, Broken };

// The next block; End when no BEGIN line follows, Broken when a block's lines or body do not
// decode.
BlockRead ReadBlock(BIO* bio, PemBlock& block) {
  if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) == 1) {
    return BlockRead::Block;
  }
  const unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE
             ? BlockRead::End
             : BlockRead::Broken;
}

common::Error BrokenBlock(std::string_view key, const std::string& path, int index) {
  return common::Error::New(
      fmt::format("'{}' ({}) holds a PEM block that does not decode "
                  "(block {}: {})",
                  key, path, index, LastReason()));
}

// The labels OpenSSL reads as a certificate; "TRUSTED CERTIFICATE" carries trust settings too.
bool IsCertificate(std::string_view label) {
  return label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD ||
         label == PEM_STRING_X509_TRUSTED;
}

}  // namespace

common::Result<std::string> ReadTlsFile(std::string_view key, const std::string& path) {
  const auto unreadable = [&](int cause) {
    return common::Error::New(fmt::format("'{}' cannot be read from {}: {}", key, path,
                                          std::generic_category().message(cause)));
  };
  const auto tooLarge = [&] {
    return common::Error::New(
        fmt::format("'{}' ({}) is larger than {} MiB", key, path, kMaxTlsFileBytes >> 20));
  };
  // Non-blocking, so that opening a pipe with no writer does not wait; a regular file reads
  // the same either way.
  const common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return unreadable(errno);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return unreadable(errno);
  if (!S_ISREG(info.st_mode)) {
    return common::Error::New(fmt::format("'{}' ({}) is not a regular file", key, path));
  }
  if (static_cast<std::size_t>(info.st_size) > kMaxTlsFileBytes) return tooLarge();
  // One byte more than allowed tells a file that grew since fstat.
  std::string content(kMaxTlsFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t count = ::read(file.Get(), content.data() + filled, content.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaxTlsFileBytes) return tooLarge();
  content.resize(filled);
  return content;
}

common::Error CheckCertificates(std::string_view key, const std::string& path,
                                const std::string& pem) {
  const ErrorQueueGuard guard;
  const Bio bio = MemoryBio(pem);
  int certificates = 0;
  for (int index = 1;; ++index) {
    PemBlock block;
    const BlockRead read = ReadBlock(bio.get(), block);
    if (read == BlockRead::End) break;
    if (read == BlockRead::Broken) return BrokenBlock(key, path, index);
    // Other blocks (a key kept beside its certificate) are skipped, as gRPC skips them.
    const std::string_view label(block.name);
    if (!IsCertificate(label)) continue;
    const unsigned char* cursor = block.data;
    const Certificate certificate(label == PEM_STRING_X509_TRUSTED
                                      ? d2i_X509_AUX(nullptr, &cursor, block.length)
                                      : d2i_X509(nullptr, &cursor, block.length));
    if (!certificate) {
      return common::Error::New(
          fmt::format("'{}' ({}) holds a certificate that does not decode (block {}: {})", key,
                      path, index, LastReason()));
    }
    ++certificates;
  }
  if (certificates == 0) {
    return common::Error::New(fmt::format("'{}' ({}) holds no PEM certificate", key, path));
  }
  return {};
}

common::Error CheckPrivateKey(std::string_view key, const std::string& path, const std::string& pem,
                              std::string_view certificateKey, const std::string& certificatePem) {
  const ErrorQueueGuard guard;
  // The first key block, the one gRPC will use: an encrypted one is told apart from a broken one.
  {
    const Bio bio = MemoryBio(pem);
    for (int index = 1;; ++index) {
      PemBlock block;
      const BlockRead read = ReadBlock(bio.get(), block);
      if (read == BlockRead::End) {
        return common::Error::New(fmt::format("'{}' ({}) holds no PEM private key", key, path));
      }
      if (read == BlockRead::Broken) return BrokenBlock(key, path, index);
      const std::string_view label(block.name);
      if (!label.ends_with("PRIVATE KEY")) continue;
      // PKCS #8 names it; the older formats say so in a "Proc-Type: 4,ENCRYPTED" header.
      if (label == PEM_STRING_PKCS8 ||
          (block.header != nullptr && std::strstr(block.header, "ENCRYPTED") != nullptr)) {
        return common::Error::New(fmt::format(
            "'{}' ({}) holds an encrypted private key: the agent needs one without a pass phrase",
            key, path));
      }
      break;
    }
  }
  const Bio keyBio = MemoryBio(pem);
  const PrivateKey privateKey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassPhrase, nullptr));
  if (!privateKey) {
    return common::Error::New(fmt::format("'{}' ({}) holds a private key that does not decode ({})",
                                          key, path, LastReason()));
  }
  const Bio certificateBio = MemoryBio(certificatePem);
  const Certificate certificate(
      PEM_read_bio_X509_AUX(certificateBio.get(), nullptr, NoPassPhrase, nullptr));
  if (!certificate || X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
    return common::Error::New(fmt::format("'{}' ({}) does not belong to the certificate of '{}'",
                                          key, path, certificateKey));
  }
  return {};
}

}  // namespace rfid_agent::rpc
