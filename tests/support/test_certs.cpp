/*
 * Builds TLS test material by running the openssl command-line tool in child processes. The
 * constructor first makes a self-signed CA. It then has Signed create a key, a signing request and
 * an extension file for each CA-signed certificate, and last makes a separate self-signed
 * certificate. Any openssl failure becomes std::runtime_error naming the command. PublicKeyPin
 * reads a finished certificate back through the OpenSSL library and turns its public key into a
 * pin string.
 */
#include "tests/support/test_certs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace keelstone::test {
namespace {

// Runs openssl with the given arguments (no shell), its output discarded.
void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // The argv pointers point into the strings of `args`, so `args` must not change until execvp has
  // run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("test_certs: fork failed");
  if (pid == 0) {
    // In the child all three standard streams go to /dev/null; if it cannot be opened, the child
    // keeps the parent's streams.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp("openssl", argv.data());
    // Reached only when execvp fails, for instance when openssl is not on PATH; exit code 127
    // makes the parent throw below.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A death by signal or any non-zero exit throws, with the arguments joined by spaces in the
  // message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("test_certs: failed: " + line);
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state is checked after writing, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("test_certs: cannot write " + path);
}

// Every key made here is an EC key on the prime256v1 curve, passed to openssl req as these four
// arguments.
const char* const kCurve[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};

std::vector<std::string> NewKeyArgs() { return {kCurve[0], kCurve[1], kCurve[2], kCurve[3]}; }

// A key and a certificate for `san` signed by the CA in `dir`, valid for `days` (negative: the
// validity ended that many days ago).
MgmtStandin::TlsFiles Signed(const std::string& dir, const std::string& name,
                             const std::string& cn, const std::string& san, int days) {
  MgmtStandin::TlsFiles files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  // The extension file marks a leaf certificate for server authentication and puts `san` into
  // subjectAltName, which clients match the host name against.
  WriteText(ext, "basicConstraints=critical,CA:FALSE\n"
                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=" + san + "\n");
  std::vector<std::string> req = {"req", "-new"};
  for (auto& a : NewKeyArgs()) req.push_back(a);
  for (const std::string& a : {std::string("-nodes"), std::string("-keyout"), files.key_file,
                               std::string("-out"), csr, std::string("-subj"), "/CN=" + cn}) {
    req.push_back(a);
  }
  // The key and the CSR are written first; the x509 step below needs the CSR and also the CA files
  // the constructor made.
  Openssl(req);
  // -days takes the signed `days` as text, so the expired certificate passes -1 here.
  Openssl({"x509", "-req", "-in", csr, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", files.cert_file, "-days", std::to_string(days), "-extfile",
           ext});
  return files;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& dir) {
  // The CA must exist before any Signed call, since each one reads ca.pem and ca.key from `dir`.
  ca_file_ = dir + "/ca.pem";
  std::vector<std::string> ca = {"req", "-x509"};
  for (auto& a : NewKeyArgs()) ca.push_back(a);
  for (const std::string& a :
       {std::string("-nodes"), std::string("-keyout"), dir + "/ca.key", std::string("-out"),
        ca_file_, std::string("-days"), std::string("2"), std::string("-subj"),
        std::string("/CN=Ostrik Test CA"), std::string("-addext"),
        std::string("basicConstraints=critical,CA:TRUE"), std::string("-addext"),
        std::string("keyUsage=critical,keyCertSign,cRLSign")}) {
    ca.push_back(a);
  }
  Openssl(ca);

  server_ = Signed(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1", 2);
  wrong_name_ = Signed(dir, "wrong_name", "wrong.invalid", "DNS:wrong.invalid", 2);
  expired_ = Signed(dir, "expired", "localhost", "DNS:localhost,IP:127.0.0.1", -1);

  // Names localhost like server_, but no CA signs it, so a client trusting only ca.pem refuses it.
  self_signed_ = {dir + "/self_signed.pem", dir + "/self_signed.key"};
  std::vector<std::string> self = {"req", "-x509"};
  for (auto& a : NewKeyArgs()) self.push_back(a);
  for (const std::string& a :
       {std::string("-nodes"), std::string("-keyout"), self_signed_.key_file, std::string("-out"),
        self_signed_.cert_file, std::string("-days"), std::string("2"), std::string("-subj"),
        std::string("/CN=localhost"), std::string("-addext"),
        std::string("subjectAltName=DNS:localhost,IP:127.0.0.1")}) {
    self.push_back(a);
  }
  Openssl(self);
}

std::string PublicKeyPin(const std::string& cert_file) {
  FILE* file = std::fopen(cert_file.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("test_certs: cannot open " + cert_file);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) throw std::runtime_error("test_certs: no certificate in " + cert_file);
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates `der` and fills it with the DER SubjectPublicKeyInfo; the certificate is
  // freed at once because only that encoding is needed.
  const int der_length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (der_length <= 0) throw std::runtime_error("test_certs: no public key in " + cert_file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(der_length), digest);
  OPENSSL_free(der);
  // A SHA-256 digest is 32 bytes, and base64 makes 4 characters per 3 bytes. So 11 groups give 44
  // characters with one '=' of padding, plus the NUL that EVP_EncodeBlock writes, well inside 64.
  unsigned char text[64];
  const int text_length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  // text_length excludes that terminating NUL, so the string holds the 44 characters only.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(text_length));
}

}  // namespace keelstone::test
