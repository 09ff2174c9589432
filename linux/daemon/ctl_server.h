#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctl_dispatcher.h"
#include "core/event_broadcaster.h"
#include "core/event_record.h"
#include "linux/daemon/connection_admission.h"
#include "linux/daemon/peer_cred.h"

// The caller of one control request, as the handlers that need it see it.
struct CtlContext {
  int fd = -1;
  uint32_t uid = 0;
};

struct CtlWorkerArg;

// Admission counter and worker threads, shared by the server and every worker so that a worker
// can give its slot back even while the server is being torn down. Connections are served by
// worker threads that stay alive for a while after their connection ends, so a burst of requests
// does not pay for a new thread each; at most `limit` connections are served at once.
struct CtlWorkerSlots {
  std::mutex mutex;
  std::condition_variable changed;  // `active` or `streaming` went down
  std::condition_variable work;     // a connection was queued, or the pool is closing
  int limit = 32;
  int active = 0;      // admitted connections not yet finished
  int streaming = 0;   // workers currently holding a stream subscription
  int threads = 0;     // worker threads alive
  int idle = 0;        // worker threads waiting for a connection
  bool closing = false;
  std::vector<CtlWorkerArg*> queue;
};

// The daemon's control socket: one JSON request and one reply per connection, served on a
// detached worker thread each (at most 32 at once), or a long-lived event / network-state stream.
// Only root is served; everyone else gets the permission-denied reply from the listener's
// admission (connection_admission.h) and never occupies a worker.
class CtlServer : public keelstone::IEventBroadcaster {
 public:
  using Plain = std::function<std::string()>;
  using WithRequest = std::function<std::string(const std::string& raw)>;
  using WithCaller = std::function<std::string(const std::string& raw, const CtlContext& caller)>;

  // One slot per verb; a slot the daemon leaves empty answers "not available".
  struct Slots {
    Plain status;
    Plain break_glass;
    Plain disable_break_glass;
    Plain get_break_glass_status;
    Plain get_local_policy;
    Plain get_merged_policy;
    Plain policy_dump;
    Plain perf_stats;
    Plain diag;
    Plain get_org_policy;
    Plain get_init_applist;
    Plain get_watch_applist;
    Plain get_volumes;
    Plain list_pickable_processes;
    Plain get_network_state;
    WithCaller get_events;
    WithRequest analyze_noise;
    WithCaller set_break_glass;
    WithCaller set_local_policy;
    WithCaller get_onboarding_info;
    WithCaller reload;
    WithCaller set_event_retention;
    WithCaller delete_all_events;
    // Not a verb: run after a network-state subscriber attached, so it gets a first frame.
    std::function<void()> network_state_attach;
  };

  CtlServer();
  ~CtlServer() override;
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

  Slots& slots() { return slots_; }

  // 0 on success, -1 on failure (after undoing what was done and writing one line to stderr).
  int Start(const char* socket_path);
  // Stops listening, removes the socket file and waits (bounded) for request workers to finish.
  // Stream subscribers stay attached across a Stop/Start.
  void Stop();
  bool running() const { return running_.load(); }

  static void SetPostResponse(std::function<void()> action);
  static std::function<void()> TakePostResponse();

  void BroadcastEvent(const keelstone::EventRecord& record) override;
  void BroadcastNetworkState(const std::string& frame);

  // The dispatch layer: parse one request text and answer it.
  std::string HandleClient(const std::string& request, const CtlContext& caller);
  void RegisterVerbs();

  static bool IsReadOnlyCmd(const char* verb);
  static bool IsAuthRefGatedCmd(const char* verb);

  // How long Stop and destruction wait for workers before giving up.
  static constexpr std::chrono::seconds kWorkerDrainLimit{12};

 private:
  int PrepareSocketParent(const std::string& path);
  int BindListenerSocket(const std::string& path);
  void RunListener(int listen_fd);
  static void WorkerLoop(std::shared_ptr<CtlWorkerSlots> pool);
  bool HandOff(int fd, const PeerCredInfo& peer);
  void ServeClient(int fd, const PeerCredInfo& peer);
  std::string HandleParsed(const std::string& request, keelstone::CtlParse parse, const std::string& verb,
                           const CtlContext& caller);
  void ServeStream(int fd, bool events);
  void WaitForWorkers(bool including_streams);
  void DropSubscriber(std::atomic<int>& slot, int fd);

  Slots slots_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> running_{false};
  std::string socket_path_;
  bool created_parent_ = false;
  keelstone::CtlDispatcher dispatcher_;
  std::atomic<int> tail_fd_{-1};
  std::mutex tail_mutex_;
  std::atomic<int> netstate_fd_{-1};
  std::mutex netstate_mutex_;
  std::shared_ptr<CtlWorkerSlots> pool_;
  std::thread listener_;
  bool listener_started_ = false;
  // The listener's admission and refusal pool; destroyed only after the destructor body has
  // joined the listener, its one caller.
  keelstone::ConnectionAdmission admission_;
};

// The sent-over-the-wire line of one event on the tail stream: a compact JSON object of 22
// members, then a newline.
std::string format_event_ndjson(const keelstone::EventRecord& record);

// {"error":"<message>"} written compactly.
std::string make_error(const char* message);
