#pragma once

#include <cstdint>
#include <string>

// An agent_update announcement as the sync reply hands it to the package updater.
struct AgentUpdateAnnouncement {
  std::string target_version;
  int32_t target_artifact_id = 0;
  std::string download_url;
  std::string sig_url;
  std::string sha256;
  uint64_t size_bytes = 0;
  std::string previous_url;
  std::string previous_sig_url;
  std::string previous_sha256;
  uint64_t previous_size_bytes = 0;
  int32_t jitter_seconds = 0;
};

// What the daemon drives of its package updater. Tick, OnAnnouncement and Stop may each join the
// updater's worker thread, so the daemon never calls them from two threads at once.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  virtual int OnAnnouncement(const AgentUpdateAnnouncement& announcement) = 0;
  virtual void Tick() = 0;
  virtual int GetState() const = 0;
  virtual void Stop() = 0;
};
