/*
 * Turns a key=value file into a map and then into DaemonConfig fields. ParseFile reads the whole
 * file at once and splits it by hand. FillDaemonConfigFromMap copies only keys present in the map,
 * so an absent key keeps the value already in the config. A number key also keeps that value when
 * its text is not whole decimal or falls outside its range.
 */
#include "linux/daemon/config_parser.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace keelstone_config {
namespace {

std::string TrimSpacesTabs(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

ConfMap ParseFile(const std::string& path) {
  ConfMap conf;
  std::ifstream in(path, std::ios::binary);
  if (!in) return conf;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // Using start <= size visits the text after the last newline. That text is empty when the file
  // ends in '\n', and it is then skipped for having no '='.
  while (start <= content.size()) {
    size_t newline = content.find('\n', start);
    if (newline == std::string::npos) newline = content.size();
    std::string line = content.substr(start, newline - start);
    start = newline + 1;
    const size_t hash = line.find('#');
    // The '#' cut comes before the '=' search, so "a=b#c" yields "b", "#a=b" is skipped, and no
    // value can contain '#'.
    if (hash != std::string::npos) line.resize(hash);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = TrimSpacesTabs(line.substr(0, equals));
    if (key.empty()) continue;
    // An empty value such as "key =" is stored as "" and overrides an earlier line, unlike a line
    // with no '='.
    conf[key] = TrimSpacesTabs(line.substr(equals + 1));
  }
  return conf;
}

bool ParseBoolField(const std::string& value) {
  std::string lower;
  // Each byte goes through unsigned char so tolower never sees a negative value.
  for (const char c : TrimSpacesTabs(value)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "1" || lower == "true" || lower == "yes";
}

}  // namespace keelstone_config

namespace {

const std::string* Find(const keelstone_config::ConfMap& conf, const char* key) {
  const auto it = conf.find(key);
  return it == conf.end() ? nullptr : &it->second;
}

void TakeString(const keelstone_config::ConfMap& conf, const char* key, std::string& field) {
  if (const std::string* value = Find(conf, key)) field = *value;
}

// Whole decimal text only; anything else leaves the field alone.
bool ParseDecimal(const std::string& text, long long& out) {
  if (text.empty()) return false;
  // errno is cleared so that ERANGE seen afterwards comes from this call alone. For example,
  // "99999999999999999999" fails with ERANGE and "12abc" fails on *end, while "+5" and "-3" parse.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

void FillDaemonConfigFromMap(const keelstone_config::ConfMap& conf, const std::string& chosen_token,
                             DaemonConfig& config) {
  TakeString(conf, "server_url", config.server_url);
  TakeString(conf, "token_path", config.token_path);
  // Both an absent key and an explicit empty value end up with the default token path.
  if (config.token_path.empty()) config.token_path = "/var/lib/ostrik/agent_token";
  TakeString(conf, "db_path", config.db_path);
  TakeString(conf, "socket_path", config.socket_path);
  TakeString(conf, "enforce_socket_path", config.enforce_socket_path);
  TakeString(conf, "log_level", config.log_level);
  TakeString(conf, "log_file", config.log_file);
  long long number = 0;
  // number is shared between keys but read only after its own successful parse. Zero and negative
  // sizes are ignored.
  if (const std::string* v = Find(conf, "log_max_bytes"); v != nullptr && ParseDecimal(*v, number) && number > 0) {
    config.log_max_bytes = static_cast<uint64_t>(number);
  }
  if (const std::string* v = Find(conf, "log_keep");
      v != nullptr && ParseDecimal(*v, number) && number >= 0 && number <= INT32_MAX) {
    config.log_keep = static_cast<int32_t>(number);
  }
  TakeString(conf, "bpf_proc_path", config.bpf_proc_path);
  TakeString(conf, "bpf_file_path", config.bpf_file_path);

  const std::string* file_install = Find(conf, "install_token");
  const std::string* file_bootstrap = Find(conf, "bootstrap_token");
  // A key present with an empty value falls through to the next source rather than clearing the
  // token.
  if (!chosen_token.empty()) {
    config.install_token = chosen_token;
  } else if (file_install != nullptr && !file_install->empty()) {
    config.install_token = *file_install;
  } else if (file_bootstrap != nullptr && !file_bootstrap->empty()) {
    fprintf(stderr, "Warning: config key bootstrap_token is deprecated, rename to install_token.\n");
    config.install_token = *file_bootstrap;
  } else {
    config.install_token.clear();
  }

  TakeString(conf, "healthy_stamp_path", config.healthy_stamp_path);
  TakeString(conf, "last_update_result_path", config.last_update_result_path);
  TakeString(conf, "state_dir", config.state_dir);
  // A present observe_only with unrecognised text, such as "on", sets the field to false instead
  // of leaving it alone.
  if (const std::string* v = Find(conf, "observe_only")) config.observe_only = keelstone_config::ParseBoolField(*v);
}
