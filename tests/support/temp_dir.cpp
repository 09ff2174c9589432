/*
 * Each TempDir makes a uniquely named directory under the system temporary path with mkdtemp and
 * removes it with all contents when destroyed; the file helpers read and write whole files in
 * binary mode.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace keelstone::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrik-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, hence writing through pattern.data().
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("temp_dir: mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace keelstone::test
