#pragma once

// Machine-wide real-time trace sessions of the ETW stand-in. Each session is a folder under
// <machine prefix>/etw/ holding a state file and the file of its buffered events; every access
// takes the folder's lock file (flock), so sessions are shared by all processes of the prefix and
// outlive a crashed owner until someone stops them. A session handle is the session's instance
// number, unique on the machine, so any process can use it.

#include <windows.h>
#include <evntrace.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::win32::etw {

struct ProviderEnable {
  GUID provider{};
  UCHAR level = 0;
  bool has_id_filter = false;
  bool filter_in = true;
  std::vector<USHORT> ids;
};

struct SessionState {
  uint64_t instance = 0;
  bool running = false;
  std::wstring name;
  ULONG buffer_kb = 0;
  ULONG minimum_buffers = 0;
  ULONG maximum_buffers = 0;
  ULONG flush_timer_s = 0;
  ULONG clock_type = 0;
  ULONG log_file_mode = 0;
  uint64_t events_lost = 0;
  uint64_t delivered = 0;     // bytes of the events file handed to consumers
  int64_t last_flush_ns = 0;  // CLOCK_MONOTONIC, shared by all processes of the machine
  std::vector<ProviderEnable> providers;
};

// Holds a session folder's lock for its lifetime (creating the folder when asked).
class SessionLock {
 public:
  SessionLock(const std::string& dir, bool create);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string SessionsRoot();
// The folder of a session name (names compare case-insensitively).
std::string SessionDirectory(std::wstring_view name);
// Every session folder that exists.
std::vector<std::string> AllSessionDirectories();
std::string EventsPath(const std::string& dir, uint64_t instance);

// Callers hold the folder's lock.
bool ReadState(const std::string& dir, SessionState* state);
bool WriteState(const std::string& dir, const SessionState& state);
// Size of the events file of the state's instance (0 when missing).
uint64_t EventsSize(const std::string& dir, const SessionState& state);
// Hands every buffered event to the consumers.
void Flush(const std::string& dir, SessionState* state);
// Flushes when the session's flush timer has run out since the last flush.
void FlushOnTimer(const std::string& dir, SessionState* state);

// Finds the running session of a handle; false when none.
bool FindByHandle(TRACEHANDLE handle, std::string* dir);

int64_t MonotonicNs();
uint64_t NewInstanceNumber();

// One event as stored in a session's events file.
struct StoredEvent {
  GUID provider{};
  uint32_t pid = 0;
  uint32_t thread_id = 0;
  uint64_t time_stamp = 0;
  uint16_t id = 0;
  uint8_t version = 0;
  uint8_t level = 0;
  std::vector<uint8_t> user_data;  // the property block that the TDH stand-in reads
};

std::vector<uint8_t> SerializeEvent(const StoredEvent& event);
// Parses events from `bytes`; returns how many bytes whole events took.
size_t ParseEvents(const std::vector<uint8_t>& bytes, std::vector<StoredEvent>* out);

}  // namespace keelstone::win32::etw

namespace keelstone::win32::etw {

// The property block of an event: u32 total length, u32 count, then per property the UTF-8 name
// and the bytes, each behind a u32 length.
std::vector<uint8_t> EncodeProperties(const std::vector<std::pair<std::wstring, std::vector<uint8_t>>>& props);
// Finds a property in a block; false when absent or the block is malformed.
bool FindProperty(const void* block, std::wstring_view name, const uint8_t** data, uint64_t* size);

}  // namespace keelstone::win32::etw
