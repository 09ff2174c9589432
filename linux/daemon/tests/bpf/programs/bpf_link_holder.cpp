// Holds one tracepoint program named like the daemon's own attached until it is killed: the stale
// link of a dead instance, for the preflight's tests.
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bpf_link_holder OBJECT\n");
    return 2;
  }
  bpf_object* object = bpf_object__open_file(argv[1], nullptr);
  if (object == nullptr || bpf_object__load(object) != 0) {
    fprintf(stderr, "bpf_link_holder: cannot load %s\n", argv[1]);
    return 1;
  }
  bpf_program* program = bpf_object__find_program_by_name(object, "keelstone_stale");
  bpf_link* link = program == nullptr ? nullptr : bpf_program__attach(program);
  if (link == nullptr) {
    fprintf(stderr, "bpf_link_holder: cannot attach\n");
    return 1;
  }
  printf("attached\n");
  fflush(stdout);
  for (;;) pause();
}
