/*
 * Keeps each trace session as a directory under the machine root, named by the hex of its
 * lowercased UTF-8 name and holding a lock file, a text state file and an append-only events file
 * for each instance. Callers hold SessionLock, an exclusive flock, around ReadState and
 * WriteState, so producers, controllers and consumers in different processes see one state at a
 * time. Events are length-prefixed little-endian records written by SerializeEvent and read back
 * by ParseEvents. The state's "delivered" count is the byte length consumers may read, and Flush
 * and FlushOnTimer advance it. Event payloads are property blocks built by EncodeProperties and
 * searched by FindProperty.
 */
#include "compat/win32/trace_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32::etw {

namespace {

// Little-endian on every host: PutU32(0x01020304) appends 04 03 02 01.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

// Writes 8, 4 and 4 hex digits, then the 8 Data4 bytes as one run of 16 digits, which is the form
// ParseGuid reads.
std::string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}
// All 11 fields must convert, and any text after them is ignored.
bool ParseGuid(const std::string& text, GUID* g) {
  unsigned d1, d2, d3, b[8];
  if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return false;
  }
  g->Data1 = d1;
  g->Data2 = static_cast<uint16_t>(d2);
  g->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// Two lowercase digits per byte, so "ab" becomes "6162". Session names become directory-safe
// tokens this way.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// With create false the directory must already exist, or the open fails. The lock file itself is
// always created if it is missing. flock blocks until the lock is exclusively held. On any failure
// fd_ is left unassigned.
SessionLock::SessionLock(const std::string& dir, bool create) {
  if (create && !MakeDirectories(dir)) return;
  int fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (create ? 0 : 0), 0644);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::string SessionsRoot() { return MachineRoot() + "/etw"; }

// AsciiLower makes the mapping case-insensitive: "Foo" and "FOO" share one directory.
std::string SessionDirectory(std::wstring_view name) {
  return SessionsRoot() + "/" + Hex(ToUtf8(AsciiLower(name)));
}

// Lists every entry not starting with '.', without checking its type. Callers skip non-sessions
// when SessionLock or ReadState fails on them.
std::vector<std::string> AllSessionDirectories() {
  std::vector<std::string> out;
  std::string root = SessionsRoot();
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.push_back(root + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

std::string EventsPath(const std::string& dir, uint64_t instance) {
  return dir + "/events-" + std::to_string(instance);
}

// Reads one key per line. Unknown keys are ignored and missing ones keep their defaults. An absent
// file or an instance of 0 fails the read, which is why NewInstanceNumber never returns 0.
bool ReadState(const std::string& dir, SessionState* state) {
  std::ifstream in(dir + "/state");
  if (!in) return false;
  SessionState s;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "instance") fields >> s.instance;
    else if (key == "running") { int r = 0; fields >> r; s.running = r != 0; }
    else if (key == "name") { std::string hex; fields >> hex; std::string raw;
      // Decodes hex pairs back into bytes; a trailing odd digit is dropped.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      s.name = ToWide(raw); }
    else if (key == "buffers") fields >> s.buffer_kb >> s.minimum_buffers >> s.maximum_buffers;
    else if (key == "flush_timer") fields >> s.flush_timer_s;
    else if (key == "clock") fields >> s.clock_type;
    else if (key == "mode") fields >> s.log_file_mode;
    else if (key == "lost") fields >> s.events_lost;
    else if (key == "delivered") fields >> s.delivered;
    else if (key == "last_flush") fields >> s.last_flush_ns;
    else if (key == "provider") {
      ProviderEnable p;
      std::string guid;
      unsigned level = 0, has = 0, in_flag = 0;
      size_t count = 0;
      fields >> guid >> level >> has >> in_flag >> count;
      // A provider line with an unreadable GUID is skipped. Its IDs stop at the cap or at the
      // first unreadable field.
      if (!ParseGuid(guid, &p.provider)) continue;
      p.level = static_cast<UCHAR>(level);
      p.has_id_filter = has != 0;
      p.filter_in = in_flag != 0;
      for (size_t i = 0; i < count && i < MAX_EVENT_FILTER_EVENT_ID_COUNT; ++i) {
        unsigned id = 0;
        if (!(fields >> id)) break;
        p.ids.push_back(static_cast<USHORT>(id));
      }
      s.providers.push_back(std::move(p));
    }
  }
  if (s.instance == 0) return false;
  *state = std::move(s);
  return true;
}

bool WriteState(const std::string& dir, const SessionState& s) {
  std::ostringstream out;
  out << "instance " << s.instance << "\n"
      << "running " << (s.running ? 1 : 0) << "\n"
      << "name " << Hex(ToUtf8(s.name)) << "\n"
      << "buffers " << s.buffer_kb << " " << s.minimum_buffers << " " << s.maximum_buffers << "\n"
      << "flush_timer " << s.flush_timer_s << "\n"
      << "clock " << s.clock_type << "\n"
      << "mode " << s.log_file_mode << "\n"
      << "lost " << s.events_lost << "\n"
      << "delivered " << s.delivered << "\n"
      << "last_flush " << s.last_flush_ns << "\n";
  for (const ProviderEnable& p : s.providers) {
    out << "provider " << GuidText(p.provider) << " " << static_cast<unsigned>(p.level) << " "
        << (p.has_id_filter ? 1 : 0) << " " << (p.filter_in ? 1 : 0) << " " << p.ids.size();
    for (USHORT id : p.ids) out << " " << id;
    out << "\n";
  }
  // Written beside and renamed, so a reader never sees half a state.
  std::string tmp = dir + "/state.tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    if (!file) return false;
    file << out.str();
    if (!file.flush()) return false;
  }
  // Within one directory, rename replaces the old state in a single step.
  return std::rename(tmp.c_str(), (dir + "/state").c_str()) == 0;
}

// A missing events file reads as size 0.
uint64_t EventsSize(const std::string& dir, const SessionState& state) {
  struct stat st {};
  if (::stat(EventsPath(dir, state.instance).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Hands over every byte written so far. The caller must persist the state with WriteState.
void Flush(const std::string& dir, SessionState* state) {
  state->delivered = EventsSize(dir, *state);
  state->last_flush_ns = MonotonicNs();
}

void FlushOnTimer(const std::string& dir, SessionState* state) {
  if (!state->running || state->flush_timer_s == 0) return;
  int64_t now = MonotonicNs();
  if (now - state->last_flush_ns < static_cast<int64_t>(state->flush_timer_s) * 1000000000LL) {
    return;
  }
  uint64_t size = EventsSize(dir, *state);
  state->last_flush_ns = now;
  state->delivered = size;
}

// Zero and INVALID_PROCESSTRACE_HANDLE never match. Only running sessions match, and each
// directory is checked under its own lock, which is released again before returning.
bool FindByHandle(TRACEHANDLE handle, std::string* dir) {
  if (handle == 0 || handle == INVALID_PROCESSTRACE_HANDLE) return false;
  for (const std::string& candidate : AllSessionDirectories()) {
    SessionLock lock(candidate, false);
    SessionState state;
    if (lock.ok() && ReadState(candidate, &state) && state.running && state.instance == handle) {
      *dir = candidate;
      return true;
    }
  }
  return false;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Each thread seeds its own generator. Shifting right by 16 leaves 48 bits, so every value is
// below 2^48.
uint64_t NewInstanceNumber() {
  static thread_local std::mt19937_64 gen(std::random_device{}() ^
                                          (static_cast<uint64_t>(::getpid()) << 32) ^
                                          static_cast<uint64_t>(MonotonicNs()));
  uint64_t v = 0;
  // Small enough to never collide with INVALID_PROCESSTRACE_HANDLE, never 0.
  while (v == 0) v = gen() >> 16;
  return v;
}

// A record is a u32 body length followed by the body. The body holds the 16-byte GUID with
// little-endian fields, then pid, thread id, a u64 timestamp, a u16 id, version, level, a u32
// user-data length and the user data.
std::vector<uint8_t> SerializeEvent(const StoredEvent& e) {
  std::vector<uint8_t> body;
  PutU32(&body, e.provider.Data1);
  body.push_back(static_cast<uint8_t>(e.provider.Data2));
  body.push_back(static_cast<uint8_t>(e.provider.Data2 >> 8));
  body.push_back(static_cast<uint8_t>(e.provider.Data3));
  body.push_back(static_cast<uint8_t>(e.provider.Data3 >> 8));
  body.insert(body.end(), e.provider.Data4, e.provider.Data4 + 8);
  PutU32(&body, e.pid);
  PutU32(&body, e.thread_id);
  PutU64(&body, e.time_stamp);
  body.push_back(static_cast<uint8_t>(e.id));
  body.push_back(static_cast<uint8_t>(e.id >> 8));
  body.push_back(e.version);
  body.push_back(e.level);
  PutU32(&body, static_cast<uint32_t>(e.user_data.size()));
  body.insert(body.end(), e.user_data.begin(), e.user_data.end());
  std::vector<uint8_t> out;
  PutU32(&out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

size_t ParseEvents(const std::vector<uint8_t>& bytes, std::vector<StoredEvent>* out) {
  // The 40 bytes of fixed fields that SerializeEvent writes before the user data.
  constexpr size_t kFixed = 16 + 4 + 4 + 8 + 2 + 1 + 1 + 4;
  size_t pos = 0;
  // Example: 100 bytes whose first record has length 50 end at position 54. If the next header
  // says 60 but only 42 bytes follow it, parsing stops and 54 is returned.
  while (bytes.size() - pos >= 4) {
    uint32_t len = GetU32(&bytes[pos]);
    if (bytes.size() - pos - 4 < len) break;
    const uint8_t* p = &bytes[pos + 4];
    // Records too short for the fixed fields are skipped but still consumed. User data is kept
    // only when its stated length fits in the record.
    if (len >= kFixed) {
      StoredEvent e;
      e.provider.Data1 = GetU32(p);
      e.provider.Data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
      e.provider.Data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
      std::memcpy(e.provider.Data4, p + 8, 8);
      e.pid = GetU32(p + 16);
      e.thread_id = GetU32(p + 20);
      e.time_stamp = GetU64(p + 24);
      e.id = static_cast<uint16_t>(p[32] | p[33] << 8);
      e.version = p[34];
      e.level = p[35];
      uint32_t data_len = GetU32(p + 36);
      if (data_len <= len - kFixed) e.user_data.assign(p + kFixed, p + kFixed + data_len);
      out->push_back(std::move(e));
    }
    pos += 4 + len;
  }
  return pos;
}

// Layout: a u32 total size, patched in at the end, and a u32 count. Each property follows as a u32
// name length, the UTF-8 name, a u32 value length and the value. An empty list gives 8 bytes with
// a total of 8.
std::vector<uint8_t> EncodeProperties(
    const std::vector<std::pair<std::wstring, std::vector<uint8_t>>>& props) {
  std::vector<uint8_t> out;
  PutU32(&out, 0);
  PutU32(&out, static_cast<uint32_t>(props.size()));
  for (const auto& [name, bytes] : props) {
    std::string utf8 = ToUtf8(name);
    PutU32(&out, static_cast<uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
    PutU32(&out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  uint32_t total = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

// Each length read is checked against the total from the block's own header, and truncation
// returns false. The first property whose name matches wins, and data points into the block
// itself.
bool FindProperty(const void* block, std::wstring_view name, const uint8_t** data,
                  uint64_t* size) {
  if (block == nullptr) return false;
  const uint8_t* base = static_cast<const uint8_t*>(block);
  uint64_t total = GetU32(base);
  if (total < 8) return false;
  uint32_t count = GetU32(base + 4);
  std::string wanted = ToUtf8(name);
  uint64_t pos = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (total - pos < 4) return false;
    uint32_t name_len = GetU32(base + pos);
    pos += 4;
    if (total - pos < name_len) return false;
    std::string_view found(reinterpret_cast<const char*>(base + pos), name_len);
    pos += name_len;
    if (total - pos < 4) return false;
    uint32_t len = GetU32(base + pos);
    pos += 4;
    if (total - pos < len) return false;
    if (found == wanted) {
      *data = base + pos;
      *size = len;
      return true;
    }
    pos += len;
  }
  return false;
}

}  // namespace keelstone::win32::etw
