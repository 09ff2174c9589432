#pragma once

// Certificates for TLS tests, made at test time with the openssl command-line tool: a test CA, a
// server certificate for localhost and 127.0.0.1 signed by it, and the bad cases a client must
// refuse (wrong host name, self-signed, expired).

#include <string>

#include "tests/support/mgmt_standin.h"

namespace keelstone::test {

class TestCertificates {
 public:
  // Writes every file into `dir` (which must exist). Throws std::runtime_error when openssl
  // fails.
  explicit TestCertificates(const std::string& dir);

  const std::string& CaFile() const { return ca_file_; }
  // Signed by the test CA, for DNS:localhost and IP:127.0.0.1.
  const MgmtStandin::TlsFiles& Server() const { return server_; }
  // Signed by the test CA, for DNS:wrong.invalid only.
  const MgmtStandin::TlsFiles& WrongName() const { return wrong_name_; }
  // For localhost and 127.0.0.1, but signed by nobody the client trusts.
  const MgmtStandin::TlsFiles& SelfSigned() const { return self_signed_; }
  // Signed by the test CA for localhost and 127.0.0.1, validity ended yesterday.
  const MgmtStandin::TlsFiles& Expired() const { return expired_; }

 private:
  std::string ca_file_;
  MgmtStandin::TlsFiles server_;
  MgmtStandin::TlsFiles wrong_name_;
  MgmtStandin::TlsFiles self_signed_;
  MgmtStandin::TlsFiles expired_;
};

// The public-key pin of the certificate in a PEM file: base64 of the SHA-256 of its
// SubjectPublicKeyInfo, the text libcurl's CURLOPT_PINNEDPUBLICKEY takes after "sha256//".
// Throws std::runtime_error when the file holds no certificate.
std::string PublicKeyPin(const std::string& cert_file);

}  // namespace keelstone::test
