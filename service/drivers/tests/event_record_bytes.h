#pragma once

// Driver event records as the drivers write them (the layouts of ks_abi.h), as raw bytes for a
// batch.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"

namespace keelstone::windows::test {

inline constexpr uint64_t kRecordTime = 133500000000000000ull;

inline std::vector<uint8_t> ExecRecordBytes(uint8_t kind, uint8_t verdict, uint64_t pid) {
  ExecEventRecord r{};
  r.timestamp = kRecordTime;
  r.pid = pid;
  r.parent_pid = 1;
  r.kind = kind;
  r.verdict = verdict;
  const std::u16string image = u"C:\\tools\\agent.exe";
  std::memcpy(r.image, image.data(), image.size() * 2);
  r.image_len = static_cast<uint16_t>(image.size() * 2);
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

inline std::vector<uint8_t> FsRecordBytes(uint8_t verdict, uint64_t pid, size_t size = KS_FS_EVENT_V2_BYTES) {
  FsEventRecord r{};
  r.timestamp = kRecordTime;
  r.pid = pid;
  r.verdict = verdict;
  const std::u16string target = u"C:\\Users\\dev\\.ssh\\id_ed25519";
  std::memcpy(r.path2, target.data(), target.size() * 2);
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &r, size);
  return bytes;
}

inline std::vector<uint8_t> NetRecordBytes(uint8_t verdict) {
  NetEventRecord r{};
  r.timestamp = kRecordTime;
  r.pid = 77;
  r.remote_v4 = 0x0A000001u;
  r.remote_port = 443;
  r.protocol = 6;
  r.family = 4;
  r.verdict = verdict;
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

// A version 2 meta record of the driver (0 exec, 1 fs, 2 net): the process is admitted into an
// agent tree as a root (scope type 1) or member (2), or refused (any other value).
inline std::vector<uint8_t> MetaRecordBytes(uint8_t driver, uint64_t pid, uint64_t create_time, uint8_t scope_type) {
  auto fill = [&](auto& r, uint8_t kind) {
    r.timestamp = kRecordTime;
    r.pid = pid;
    r.parent_pid = 1;
    r.kind = kind;
    r.create_time = create_time;
    r.root_pid = pid;
    r.root_create_time = create_time;
    r.scope_type = scope_type;
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
  };
  if (driver == 0) {
    ExecEventRecord r{};
    return fill(r, KS_EXEC_EVENT_META);
  }
  if (driver == 1) {
    FsEventRecord r{};
    return fill(r, 5);
  }
  NetEventRecord r{};
  return fill(r, KS_NET_EVENT_META);
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace keelstone::windows::test
