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
  // 0 accepted, 1 ignored (that version is already in hand), 2 refused as unsafe, 3 a size is 0.
  virtual int OnAnnouncement(const AgentUpdateAnnouncement& announcement) = 0;
  virtual void Tick() = 0;
  virtual int GetState() const = 0;
  virtual void Stop() = 0;

  // What the daemon hands the update helper once the updater is ready, and why it failed.
  virtual std::string TargetVersion() const { return std::string(); }
  virtual int32_t TargetArtifactId() const { return 0; }
  virtual std::string TargetSha256() const { return std::string(); }
  virtual std::string PreviousSha256() const { return std::string(); }
  virtual std::string PendingPkgPath() const { return std::string(); }
  virtual std::string PreviousPkgPath() const { return std::string(); }
  virtual std::string LastError() const { return std::string(); }
  virtual void ResetToIdle() {}
};
