/* preload-probe: makes one call and prints its result and errno, so that a run with the preload
 * library can be compared with a run without it.
 *   open PATH MODE            MODE: r, w, rw, wc (write, create 0640), tmp (O_TMPFILE in PATH)
 *   openat DIR PATH MODE      DIR opened with O_DIRECTORY first
 *   exec PATH [ARG...]        execve with this environment
 *   execveat-fd PATH [ARG...] execveat on an O_PATH descriptor with AT_EMPTY_PATH
 *   execvp NAME [ARG...]      execvp (a search the C library does itself)
 *   spawn PATH                posix_spawn, then wait
 *   fopen PATH                fopen for reading
 *   vfork-exec PATH [ARG...]  execve from a vfork child; prints the child's status
 *   exec-env ENV PATH [ARG...]  execve with the environment ENV: "-" for none (null), else
 *                             entries separated by ';' ("" for an empty one)
 *   loop PATH N               N times open (read) and close; prints nanoseconds per pair
 *   replace-exec NEW LIB PATH [ARG...]  renames NEW over LIB (the preloaded library), then
 *                             execve with an empty environment */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int report(const char* call, long result) {
  const int error = errno;
  if (result < 0) {
    printf("%s: -1 %s\n", call, strerror(error));
  } else {
    printf("%s: ok\n", call);
  }
  fflush(stdout);
  return result < 0 ? 1 : 0;
}

static int open_flags(const char* mode) {
  if (strcmp(mode, "r") == 0) return O_RDONLY;
  if (strcmp(mode, "w") == 0) return O_WRONLY;
  if (strcmp(mode, "rw") == 0) return O_RDWR;
  if (strcmp(mode, "wc") == 0) return O_WRONLY | O_CREAT;
  if (strcmp(mode, "tmp") == 0) return O_RDWR | O_TMPFILE;
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: preload-probe CALL ARGS...\n");
    return 2;
  }
  const char* call = argv[1];
  errno = 0;
  if (strcmp(call, "open") == 0 && argc == 4) {
    const int fd = open(argv[2], open_flags(argv[3]), 0640);
    return report("open", fd);
  }
  if (strcmp(call, "openat") == 0 && argc == 5) {
    const int dir = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (dir < 0) return report("open dir", dir);
    const int fd = openat(dir, argv[3], open_flags(argv[4]), 0640);
    return report("openat", fd);
  }
  if (strcmp(call, "exec") == 0) {
    execve(argv[2], argv + 2, environ);
    return report("execve", -1);
  }
  if (strcmp(call, "execveat-fd") == 0) {
    const int fd = open(argv[2], O_PATH | O_CLOEXEC);
    if (fd < 0) return report("open", fd);
    execveat(fd, "", argv + 2, environ, AT_EMPTY_PATH);
    return report("execveat", -1);
  }
  if (strcmp(call, "execvp") == 0) {
    execvp(argv[2], argv + 2);
    return report("execvp", -1);
  }
  if (strcmp(call, "spawn") == 0) {
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ);
    if (rc != 0) {
      errno = rc;
      return report("posix_spawn", -1);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return report("posix_spawn", 0);
  }
  if (strcmp(call, "fopen") == 0) {
    FILE* file = fopen(argv[2], "r");
    return report("fopen", file != NULL ? 0 : -1);
  }
  if (strcmp(call, "vfork-exec") == 0) {
    const pid_t pid = vfork();
    if (pid == 0) {
      execve(argv[2], argv + 2, environ);
      _exit(errno == EPERM ? 126 : 127);
    }
    int status = 0;
    (void)waitpid(pid, &status, 0);
    printf("vfork-exec: status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
  }
  if (strcmp(call, "exec-env") == 0 && argc >= 4) {
    char* entries[64];
    size_t count = 0;
    char** envp = NULL;
    if (strcmp(argv[2], "-") != 0) {
      for (char* entry = strtok(argv[2], ";"); entry != NULL && count < 63; entry = strtok(NULL, ";")) {
        entries[count++] = entry;
      }
      entries[count] = NULL;
      envp = entries;
    }
    execve(argv[3], argv + 3, envp);
    return report("execve", -1);
  }
  if (strcmp(call, "loop") == 0 && argc == 4) {
    const long count = atol(argv[3]);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
      const int fd = open(argv[2], O_RDONLY);
      if (fd < 0) return report("open", fd);
      close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ns = (double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec);
    printf("%.1f\n", count > 0 ? ns / (double)count : 0.0);
    return 0;
  }
  if (strcmp(call, "replace-exec") == 0 && argc >= 5) {
    if (rename(argv[2], argv[3]) != 0) return report("rename", -1);
    char* empty[] = {NULL};
    execve(argv[4], argv + 4, empty);
    return report("execve", -1);
  }
  fprintf(stderr, "preload-probe: unknown call %s\n", call);
  return 2;
}
