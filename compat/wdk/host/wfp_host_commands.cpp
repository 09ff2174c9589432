// Host commands of the filtering-platform stand-in: "connect" runs one connect attempt through
// the engine, "wfp" lists its objects and holds or releases a layer's callout.
#include <arpa/inet.h>

#include <array>
#include <map>
#include <sstream>

#include "compat/wdk/host/host_commands.h"
#include "compat/wdk/wfp_sim.h"

namespace keelstone::wdk {
namespace {

// Collects only the words of the form key=value into a map. A word without '=' is skipped, and a
// repeated key keeps its last value. "pid=" stores an empty value, which Number then rejects.
std::map<std::string, std::string> Words(std::istringstream& in) {
  std::map<std::string, std::string> words;
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) words[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return words;
}

// Base 0 lets stoull take decimal, "0x" hex or leading-zero octal, so "0x50" gives 80. Any text
// left after the digits makes it false, and an empty string throws inside stoull, which is caught
// as false.
bool Number(const std::string& text, uint64_t* value) {
  try {
    size_t used = 0;
    *value = std::stoull(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// Every field is checked in turn, and the first bad one returns the usage text unchanged. Reading
// a missing key through operator[] gives an empty string, which fails Number the same way a
// malformed value does.
std::string ConnectCommand(std::istringstream& in) {
  const char* usage =
      "error usage: connect family=<4|6> addr=<address> port=<n> proto=<n> (pid=<n> | nopid=1) [nov6=1] [noright=1]";
  auto words = Words(in);
  ConnectAttempt attempt;
  uint64_t number = 0;
  if (!Number(words["family"], &number) || (number != 4 && number != 6)) return usage;
  attempt.family = static_cast<int>(number);
  if (attempt.family == 4) {
    in_addr address{};
    if (inet_pton(AF_INET, words["addr"].c_str(), &address) != 1) return usage;
    // The IPv4 address is stored in host byte order, while the IPv6 bytes are copied as inet_pton
    // wrote them.
    attempt.v4 = ntohl(address.s_addr);
  } else {
    in6_addr address{};
    if (inet_pton(AF_INET6, words["addr"].c_str(), &address) != 1) return usage;
    std::copy(address.s6_addr, address.s6_addr + 16, attempt.v6.begin());
  }
  if (!Number(words["port"], &number) || number > 65535) return usage;
  attempt.port = static_cast<uint16_t>(number);
  if (!Number(words["proto"], &number) || number > 255) return usage;
  attempt.protocol = static_cast<uint8_t>(number);
  // Either pid=<n> or nopid=1 is required. When both are given, pid wins and nopid is never looked
  // at.
  if (words.count("pid")) {
    if (!Number(words["pid"], &number)) return usage;
    attempt.pid = number;
  } else if (words["nopid"] != "1") {
    return usage;
  }
  // Only the exact value "1" counts, so nov6=yes leaves v6_array_missing false and noright=0 keeps
  // write_right true.
  attempt.v6_array_missing = words["nov6"] == "1";
  attempt.write_right = words["noright"] != "1";
  return Connect(attempt).answer;
}

std::string WfpCommand(std::istringstream& in) {
  std::string verb;
  // With no verb it lists the objects one per line, or answers "empty" when there are none.
  if (!(in >> verb)) {
    std::string out;
    for (const auto& line : WfpObjects()) out += line + "\n";
    return out.empty() ? "empty" : out;
  }
  std::string layer;
  if ((verb != "hold" && verb != "release") || !(in >> layer) || (layer != "v4" && layer != "v6")) {
    return "error usage: wfp [hold|release <v4|v6>]";
  }
  return HoldCallout(layer == "v4" ? 4 : 6, verb == "hold") ? "ok" : "error no callout registered on " + layer;
}

// A static object whose constructor registers both commands while this file's globals are
// initialised, so they are in place before main runs.
struct Registrar {
  Registrar() {
    RegisterHostCommand("connect", ConnectCommand);
    RegisterHostCommand("wfp", WfpCommand);
  }
} g_registrar;

}  // namespace
}  // namespace keelstone::wdk
