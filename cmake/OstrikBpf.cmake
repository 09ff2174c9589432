# Whether this build can make the eBPF objects: clang with the bpf target, bpftool, the build
# machine's kernel BTF and libbpf. Included by linux/bpf (which builds them) and linux/daemon
# (whose shipped backend depends on them); without any of these the objects are switched off
# with one clear message and the daemon keeps its unavailable backend.
set(OSTRIK_BPF_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF the eBPF objects' vmlinux.h is generated from")
find_program(OSTRIK_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
find_program(OSTRIK_BPF_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)

set(OSTRIK_BPF_OBJECTS ON)
set(_ostrik_bpf_missing "")
if(NOT OSTRIK_BPF_CLANG)
  list(APPEND _ostrik_bpf_missing "clang")
endif()
if(NOT OSTRIK_BPF_BPFTOOL)
  list(APPEND _ostrik_bpf_missing "bpftool")
endif()
if(NOT EXISTS ${OSTRIK_BPF_BTF})
  list(APPEND _ostrik_bpf_missing "kernel BTF at ${OSTRIK_BPF_BTF}")
endif()
if(NOT TARGET PkgConfig::LIBBPF)
  list(APPEND _ostrik_bpf_missing "libbpf (libbpf-dev)")
endif()
if(_ostrik_bpf_missing)
  set(OSTRIK_BPF_OBJECTS OFF)
  string(REPLACE ";" ", " _ostrik_bpf_missing "${_ostrik_bpf_missing}")
  get_property(_ostrik_bpf_told GLOBAL PROPERTY OSTRIK_BPF_TOLD)
  if(NOT _ostrik_bpf_told)
    set_property(GLOBAL PROPERTY OSTRIK_BPF_TOLD TRUE)
    message(WARNING "ostrik: the eBPF objects are not built (missing: ${_ostrik_bpf_missing}); ostrikd will report "
                    "enforcement unavailable")
  endif()
endif()
