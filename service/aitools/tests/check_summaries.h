// Short texts of what a check pass put into a result, so the tests of the tool checks compare
// whole lists in one line, and the document helper their tables parse settings texts with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools::test {

// An empty text stands for a missing file.
inline ConfigDocument Doc(const std::string& text, ConfigFormat format) {
  if (text.empty()) return nullptr;
  ParsedConfig parsed = ParseConfigText(text, format);
  EXPECT_TRUE(parsed.document) << text;
  return parsed.document;
}

// "check@origin" of every finding in the result's order, "!" marking high severity.
inline std::vector<std::string> Findings(const ScanResult& result) {
  std::vector<std::string> out;
  for (const Finding& f : result.findings) {
    out.push_back(f.check + "@" + OriginName(f.origin) + (f.severity == Severity::high ? "!" : ""));
  }
  return out;
}

// "name@origin" of every server, "-" marking a disabled one.
inline std::vector<std::string> Servers(const ScanResult& result) {
  std::vector<std::string> out;
  for (const McpServer& s : result.servers) out.push_back(s.name + "@" + OriginName(s.origin) + (s.enabled ? "" : "-"));
  return out;
}

// "code@origin:project" of every error.
inline std::vector<std::string> Errors(const ScanResult& result) {
  std::vector<std::string> out;
  for (const ScanError& e : result.errors) {
    out.push_back(std::string(ErrorCodeName(e.code)) + "@" + OriginName(e.origin) + ":" + e.project);
  }
  return out;
}

}  // namespace keelstone::aitools::test
