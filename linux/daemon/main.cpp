// ostrikd: the Linux daemon's process entry. Reads the command line and the key=value
// configuration, applies the edition rules, takes the single-instance lock and hands over to the
// daemon object. Everything decided here is final for the life of the process.
#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/edition.h"
#include "core/edition_defaults.h"
#include "linux/daemon/agent_settings.h"
#include "linux/daemon/backend_factory.h"
#include "linux/daemon/config_parser.h"
#include "linux/daemon/daemon_lock.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

namespace {

// Handlers reach the daemon only through this pointer. It is set once the object exists and
// cleared before the object is destroyed, so a signal outside that window does nothing.
std::atomic<SentrionDaemon*> g_daemon{nullptr};

void signal_handler(int) {
  // SIGTERM and SIGINT both end up here. After Stop, main continues past Run into the shutdown
  // steps.
  if (SentrionDaemon* daemon = g_daemon.load()) daemon->Stop();
}

void sighup_handler(int) {
  // SIGHUP is only forwarded. If it arrives before a daemon is registered or after one is cleared,
  // it is dropped.
  if (SentrionDaemon* daemon = g_daemon.load()) daemon->NotifySigHup();
}

void PrintUsage(const char* program) {
  fprintf(stderr,
          "Usage: %s --config <path> [--install-token <tok>] [--offline]\n"
          "\n"
          "Options:\n"
          "  --config PATH              Configuration file (required)\n"
          "  --install-token TOKEN      One-shot enrollment token (first run only).\n"
          "                             May also be supplied via KEELSTONE_INSTALL_TOKEN env.\n"
          "  --bootstrap-token TOKEN    Deprecated alias for --install-token.\n"
          "  --offline                  Run with no backend connection. Skips enrollment\n"
          "                             and sync; ctl/SQLite/enforcement still work. Useful\n"
          "                             for dev smoke without a server. Equivalent to\n"
          "                             setting offline_mode=1 in the config file.\n"
          "  --help, -h                 Show this help\n",
          program);
}

// Gives the same empty result for an unset variable and for one set to the empty string. Callers
// treat empty as "not supplied".
std::string NonEmptyEnv(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is absent when argc is 0. The name is used only in the usage text.
  const char* program = argc > 0 ? argv[0] : "ostrikd";
  std::string config_path;
  std::string install_token;
  std::string bootstrap_token;
  bool have_install_token = false;
  bool have_bootstrap_token = false;
  bool offline_flag = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last falls through to the unknown-option branch. For
    // example, a trailing "--config" exits with status 1.
    const bool has_value = i + 1 < argc;
    if (arg == "--config" && has_value) {
      config_path = argv[++i];
    } else if (arg == "--install-token" && has_value) {
      install_token = argv[++i];
      have_install_token = true;
    } else if (arg == "--bootstrap-token" && has_value) {
      bootstrap_token = argv[++i];
      have_bootstrap_token = true;
    } else if (arg == "--offline") {
      offline_flag = true;
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(program);
      return 0;
    } else {
      fprintf(stderr, "Unknown option: %s\n", arg.c_str());
      PrintUsage(program);
      return 1;
    }
  }

  // Precedence runs --install-token, then --bootstrap-token, then KEELSTONE_INSTALL_TOKEN, then
  // KEELSTONE_BOOTSTRAP_TOKEN, and the first present wins. A flag counts even with an empty value,
  // so "--install-token ''" leaves the token empty and the environment is never read.
  std::string chosen_token;
  if (have_install_token) {
    if (have_bootstrap_token) {
      fprintf(stderr,
              "Warning: both --install-token and --bootstrap-token provided; using --install-token. "
              "--bootstrap-token is deprecated.\n");
    }
    chosen_token = install_token;
  } else if (have_bootstrap_token) {
    fprintf(stderr, "Warning: --bootstrap-token is deprecated, use --install-token.\n");
    chosen_token = bootstrap_token;
  } else if (const std::string env = NonEmptyEnv("KEELSTONE_INSTALL_TOKEN"); !env.empty()) {
    chosen_token = env;
  } else if (const std::string old_env = NonEmptyEnv("KEELSTONE_BOOTSTRAP_TOKEN"); !old_env.empty()) {
    fprintf(stderr, "Warning: KEELSTONE_BOOTSTRAP_TOKEN is deprecated, use KEELSTONE_INSTALL_TOKEN.\n");
    chosen_token = old_env;
  }

  // This check comes after token resolution, so the deprecation warnings print even when the run
  // then fails.
  if (config_path.empty()) {
    fprintf(stderr, "Error: --config is required\n");
    PrintUsage(program);
    return 1;
  }

  const keelstone_config::ConfMap conf = keelstone_config::ParseFile(config_path);
  // An empty map counts as failure whether the file is unreadable or has no key=value lines. stat
  // then separates the two cases for the message.
  if (conf.empty()) {
    fprintf(stderr, "Error: could not open or parse config file: %s\n", config_path.c_str());
    struct stat st {};
    if (stat(config_path.c_str(), &st) != 0) {
      fprintf(stderr,
              "Error: config file does not exist: %s\n"
              "  A fleet installation needs at least these keys:\n"
              "    edition=fleet\n"
              "    server_url=https://<management server>\n"
              "    install_token=<one-shot enrollment token>\n"
              "    db_path=/var/lib/ostrik/ostrik.db\n"
              "  Write them, then restart the service: systemctl restart ostrikd.service\n",
              config_path.c_str());
    } else {
      fprintf(stderr,
              "Error: could not parse config file: %s\n"
              "  File exists but contains no recognizable key=value lines.\n"
              "  Check syntax (one key=value per line; # for comments).\n",
              config_path.c_str());
    }
    return 1;
  }

  DaemonConfig config;
  // Everything in the config except the token comes from the map. The token resolved above is
  // passed in separately.
  FillDaemonConfigFromMap(conf, chosen_token, config);

  std::string error;
  if (!keelstone::ParseEditionFromConfMap(conf, config.edition, error)) {
    fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }

  // offline_mode_explicit stays empty when the key is absent. This keeps "not set" distinct from
  // "set to 0" in the value handed to ApplyEditionDefaults.
  const auto offline_key = conf.find("offline_mode");
  if (offline_key != conf.end()) config.offline_mode_explicit = keelstone_config::ParseBoolField(offline_key->second);
  // --offline forces offline even when the file says offline_mode=0. Without the flag, only an
  // explicit true value enables it.
  config.offline_mode = offline_flag || (config.offline_mode_explicit.has_value() && *config.offline_mode_explicit);

  if (config.observe_only) {
    fprintf(stderr,
            "WARNING: observe_only=1 active. NO ENFORCEMENT, NO POLICY, NO SQLITE. AppList redesign investigation "
            "tool. Remove for production.\n");
  }

  // Each of these four keys changes the config only when present in the file.
  if (const auto it = conf.find("announcements_check_enabled"); it != conf.end()) {
    config.announcements_check_enabled = keelstone_config::ParseBoolField(it->second);
  }
  if (const auto it = conf.find("usage_ping_enabled"); it != conf.end()) {
    config.usage_ping_enabled = keelstone_config::ParseBoolField(it->second);
  }
  if (const auto it = conf.find("announcements_url"); it != conf.end()) config.announcements_url = it->second;
  if (const auto it = conf.find("announcements_cache_path"); it != conf.end()) {
    config.announcements_cache_path = it->second;
  }

  AgentSettings settings;
  // The view holds pointers into config and settings, so ApplyEditionDefaults may write offline
  // and working-mode values in place. The offline/server_url check below runs afterwards and sees
  // any such write.
  keelstone::EditionConfigView view{&config.edition,          &config.offline_mode_explicit,
                                    &settings.working_mode_set, &config.offline_mode,
                                    &settings.local_policy_audit_upload, &settings.working_mode};
  if (!keelstone::ApplyEditionDefaults(view, error)) {
    fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
  }

  if (config.offline_mode) {
    fprintf(stderr,
            "Notice: offline mode active — no enrollment, no sync, no event upload.\n"
            "        Use only for dev smoke / local iteration.\n");
  } else if (config.server_url.empty()) {
    fprintf(stderr,
            "Error: server_url is required in config\n"
            "Hint: pass --offline (or set offline_mode=1 in config) to run\n"
            "      without a backend for dev smoke.\n");
    return 1;
  }

  // Handlers are installed only after every config check has passed. Until g_daemon is set they do
  // nothing.
  signal(SIGTERM, signal_handler);
  signal(SIGINT, signal_handler);
  signal(SIGHUP, sighup_handler);
  // Ignoring SIGPIPE makes a write to a closed socket or pipe return an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // libcurl's global setup runs once, before the daemon starts any threads. It is paired with
  // curl_global_cleanup as the very last step.
  curl_global_init(CURL_GLOBAL_ALL);

  keelstone::LoggerConfig logger;
  logger.level = keelstone::ParseLogLevel(config.log_level);
  logger.file = config.log_file;
  logger.max_bytes = config.log_max_bytes;
  logger.keep = config.log_keep;
  logger.queue_capacity = 8192;
  keelstone::Logger::Instance().Configure(logger);

  auto daemon = std::make_unique<SentrionDaemon>();
  // Registered before the lock and Init, so a stop request from here on reaches the object.
  g_daemon = daemon.get();
  daemon->SetConfigPath(config_path);
  daemon->SetBackend(CreateEnforcementBackend());

  log_printf("Ostrik daemon starting (config=%s)\n", config_path.c_str());
  daemon->StartWatchdogThread();
  daemon->SetAgentSettings(settings);

  const std::string lock_path = DaemonLockPath();
  // A negative result means another instance holds the lock. The handler pointer is cleared before
  // the object, whose watchdog thread is already running, is destroyed.
  if (keelstone::acquire_daemon_lock(lock_path) < 0) {
    fprintf(stderr, "ostrikd: another instance holds %s; exiting\n", lock_path.c_str());
    g_daemon = nullptr;
    daemon.reset();
    return 1;
  }

  // Init runs only while this process holds the single-instance lock.
  const int rc = daemon->Init(config);
  if (rc != 0) {
    fprintf(stderr, "Error: daemon init failed (rc=%d)\n", rc);
    g_daemon = nullptr;
    daemon.reset();
    return 1;
  }

  // Run blocks until the daemon stops. Enforcement is released before the handler pointer is
  // cleared and the object destroyed. The logger is shut down after that, and curl last.
  daemon->Run();
  daemon->ReleaseEnforcementForShutdown();
  g_daemon = nullptr;
  log_printf("Ostrik daemon exited cleanly\n");
  daemon.reset();
  keelstone::Logger::Instance().Shutdown();
  curl_global_cleanup();
  return 0;
}
