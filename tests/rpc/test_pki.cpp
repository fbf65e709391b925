/*
 * Makes a set of test keys and certificates by running openssl through the shell in a fresh
 * temporary directory. The constructor chains the commands, so the first failure skips the rest
 * and its text is kept as the error. The destructor deletes the directory with everything in it.
 */
#include "test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace rfid_agent::rpc::testing {

namespace {

// A key and a self-signed CA certificate, or a key and a certificate signed by ca.
std::string MakeCa(const std::string& name) {
  return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
         " -subj /CN=" +
         name + " -keyout " + name + ".key -out " + name + ".pem";
}

// Needs ca.pem and ca.key in the current directory, so MakeCa("ca") has to run first. The shell's
// printf turns each \n in extensions into a line break; the text must hold no single quote or
// percent sign.
std::string MakeSigned(const std::string& name, const std::string& extensions) {
  return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
         name + " -keyout " + name + ".key -out " + name + ".csr && printf '" + extensions +
         "' > " + name + ".ext && openssl x509 -req -days 1 -in " + name +
         ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile " + name + ".ext -out " + name +
         ".pem";
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp writes the final name over the XXXXXX, so the path has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "rfid-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  directory_ = pattern;
  (void)(run(MakeCa("ca")) && run(MakeCa("other-ca")) &&
         run(MakeSigned("server",
                        "subjectAltName=DNS:gateway.test\\nextendedKeyUsage=serverAuth")) &&
         run(MakeSigned("client", "extendedKeyUsage=clientAuth")) &&
         run("openssl pkey -in client.key -aes256 -passout pass:test -out " +
             std::string(kClientKeyEncrypted)) &&
         run("openssl ec -in client.key -aes256 -passout pass:test -out " +
             std::string(kClientKeyEncryptedEc)));
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The directory is empty when mkdtemp failed, and then nothing is removed. The error code keeps
  // remove_all from throwing out of the destructor.
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool TestPki::run(const std::string& command) {
  // The braces make the redirection cover every part of a command joined with &&.
  const std::string line =
      "cd '" + directory_.string() + "' && { " + command + "; } >/dev/null 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  error_ = "failed: " + command;
  return false;
}

// A file that cannot be opened gives an empty string.
std::string TestPki::Read(const std::string& name) const {
  std::ifstream file(File(name), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

std::filesystem::path TestPki::Write(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(File(name), std::ios::binary) << content;
  return File(name);
}

}  // namespace rfid_agent::rpc::testing
