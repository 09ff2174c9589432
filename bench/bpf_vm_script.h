// Runs one shell script in the eBPF test VM (scripts/bpf-vm) from a benchmark: the build tree is
// the one this program belongs to; every line of the VM's console goes to `on_line`.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

struct VmScriptRun {
  int status = 1;       // the script's exit status; 77 when the VM cannot run here
  std::string skipped;  // the VM's reason for not running
};

inline std::filesystem::path BenchBuildDir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

inline VmScriptRun RunVmScript(const std::string& name, const std::string& script_text, int timeout_seconds,
                               const std::function<void(const std::string&)>& on_line) {
  VmScriptRun run;
  const std::filesystem::path script = std::filesystem::temp_directory_path() / (name + ".sh");
  std::ofstream(script) << script_text;
  const std::string command = std::string(OSTRIK_SOURCE_DIR) + "/scripts/bpf-vm --build " + BenchBuildDir().string() +
                              " --timeout " + std::to_string(timeout_seconds) + " --script " + script.string() +
                              " 2>&1";
  FILE* vm = popen(command.c_str(), "r");
  if (vm == nullptr) return run;
  char line[4096];
  while (fgets(line, sizeof line, vm) != nullptr) {
    const std::string text = line;
    if (text.rfind("bpf-vm: skipped", 0) == 0) run.skipped = text;
    on_line(text);
  }
  const int status = pclose(vm);
  std::filesystem::remove(script);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return run;
}
