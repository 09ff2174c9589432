#pragma once

// The test distributions of the fake wsl.exe: the registrations under the prefix's HKCU Lxss key
// (the same keys the desktop program's registry walk reads) and each one's folder in the prefix.
//
// A distribution's folder (its BasePath) holds:
//   upper/, work/  its own layer over the shared root file system, and the overlay's work folder
//   root/          where the overlay is mounted while it runs
//   kernel/        the kernel it boots: cmdline, lsm, btf (0|1), bpf-lsm (0|1)
// and <prefix>/wsl/run/{GUID}.pid names the running distribution's init.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keelstone::fake_wsl {

struct Distro {
  std::string guid;  // "{...}" as the key is named
  std::string name;
  uint32_t version = 2;
  uint32_t default_uid = 0;
  std::string base_path;  // Windows path
};

std::vector<Distro> ListDistros();
std::string DefaultDistroGuid();
// By name, ignoring case as wsl.exe does.
std::optional<Distro> FindByName(const std::string& name);
std::optional<Distro> FindByGuid(const std::string& guid);

bool WriteDistro(const Distro& distro);
bool SetDefault(const std::string& guid);
bool RemoveDistro(const std::string& guid);

// Linux folders.
std::string WslFolder();  // <prefix>/wsl
std::string NativePath(const std::string& windows_path);
std::string DistroFolder(const Distro& distro);

// The name a distribution's init gives itself, by which it is told from a reused pid.
inline constexpr const char* kInitName = "fake-wsl-init";
// The running init's pid, or 0.
int RunningInit(const Distro& distro);

}  // namespace keelstone::fake_wsl
