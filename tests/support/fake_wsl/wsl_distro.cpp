// ostrik-wsl-distro: edits the test distributions of a machine prefix (OSTRIK_WIN_ROOT), the
// registrations the fake wsl.exe and the desktop program's registry walk both read.
//   add NAME [--guid G] [--version N] [--default]   prints the new registration's GUID
//   rename G NAME | remove G
//   kernel G [--cmdline T] [--lsm L] [--btf 0|1] [--bpf-lsm 0|1]
// A new distribution boots a WSL 2 kernel as it is before .wslconfig is edited: BTF, the BPF LSM
// built in, but bpf neither in its active LSM list nor on its command line.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_wsl/lxss.h"

namespace {

namespace fw = keelstone::fake_wsl;

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-wsl-distro add NAME [--guid G] [--version N] [--default]\n"
               "       ostrik-wsl-distro rename G NAME | remove G\n"
               "       ostrik-wsl-distro kernel G [--cmdline T] [--lsm L] [--btf 0|1] [--bpf-lsm 0|1]\n");
  return 2;
}

std::string NewGuid() {
  std::random_device device;
  std::mt19937_64 random(device());
  const char* hex = "0123456789ABCDEF";
  std::string out = "{";
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[random() % 16];
  }
  return out + "}";
}

void MakeDirs(const std::string& path) {
  std::string partial;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    mkdir(partial.c_str(), 0755);
  }
}

void WriteFact(const fw::Distro& d, const std::string& name, const std::string& value) {
  const std::string kernel = fw::DistroFolder(d) + "/kernel";
  MakeDirs(kernel);
  std::ofstream(kernel + "/" + name, std::ios::binary) << value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Usage();
  const std::string& verb = args[0];
  if (verb == "add") {
    fw::Distro d;
    d.name = args[1];
    d.guid = NewGuid();
    d.default_uid = 1000;
    bool make_default = false;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--guid" && i + 1 < args.size()) {
        d.guid = args[++i];
      } else if (args[i] == "--version" && i + 1 < args.size()) {
        d.version = static_cast<uint32_t>(std::stoul(args[++i]));
      } else if (args[i] == "--default") {
        make_default = true;
      } else {
        return Usage();
      }
    }
    d.base_path = "C:\\WSL\\" + d.guid;
    if (!fw::WriteDistro(d) || (make_default && !fw::SetDefault(d.guid))) {
      std::fprintf(stderr, "ostrik-wsl-distro: cannot write the registration\n");
      return 1;
    }
    MakeDirs(fw::DistroFolder(d));
    WriteFact(d, "cmdline", "initrd=\\initrd.img WSL_ROOT_INIT=1 panic=-1 nr_cpus=4 console=hvc0 pty.legacy_count=0\n");
    WriteFact(d, "lsm", "lockdown,capability,landlock,yama");
    WriteFact(d, "btf", "1");
    WriteFact(d, "bpf-lsm", "1");
    std::printf("%s\n", d.guid.c_str());
    return 0;
  }
  auto d = fw::FindByGuid(args[1]);
  if (!d) {
    std::fprintf(stderr, "ostrik-wsl-distro: no registration %s\n", args[1].c_str());
    return 1;
  }
  if (verb == "rename" && args.size() == 3) {
    d->name = args[2];
    return fw::WriteDistro(*d) ? 0 : 1;
  }
  if (verb == "remove" && args.size() == 2) return fw::RemoveDistro(d->guid) ? 0 : 1;
  if (verb == "kernel") {
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
      const std::string& key = args[i];
      const std::string& value = args[i + 1];
      if (key == "--cmdline") {
        WriteFact(*d, "cmdline", value + "\n");
      } else if (key == "--lsm") {
        WriteFact(*d, "lsm", value);
      } else if (key == "--btf") {
        WriteFact(*d, "btf", value);
      } else if (key == "--bpf-lsm") {
        WriteFact(*d, "bpf-lsm", value);
      } else {
        return Usage();
      }
    }
    return (args.size() % 2 == 0) ? 0 : Usage();
  }
  return Usage();
}
