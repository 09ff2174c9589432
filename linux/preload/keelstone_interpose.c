/* libkeelstone: placed in front of the C library through LD_PRELOAD, it asks the daemon over the
 * enforce socket before each execve, execveat, open and openat, and refuses the call with EPERM
 * only when the daemon answers deny. Every failure to ask lets the call through: the kernel
 * programs are the enforcement, this library is the early, advisory check. It starts no
 * threads, runs nothing at load time and writes nothing. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "linux/daemon/enforce_protocol.h"

/* Default visibility exports the four hooks, so the dynamic linker binds the host's execve,
   execveat, open and openat calls to them ahead of the C library; every helper stays static. */
#define KS_EXPORT __attribute__((visibility("default")))
/* Path buffers are this size, so their strings hold at most 4095 bytes plus the terminating NUL. */
#define KS_PATH_MAX 4096

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*execveat_fn)(int, const char*, char* const[], char* const[], int);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* These are filled once by do_init with dlsym(RTLD_NEXT), the next definition after this library.
   Each stays NULL if lookup fails, and its hook then fails with ENOSYS. */
static execve_fn real_execve;
static execveat_fn real_execveat;
static open_fn real_open;
static openat_fn real_openat;
static pthread_once_t g_init_once = PTHREAD_ONCE_INIT;
static char g_socket_path[256];
/* The absolute path of this library, or empty when it is not found, in which case the exec hooks
   pass the caller's environment unchanged. */
static char g_lib_path[KS_PATH_MAX];

/* Set per thread while a question is in progress, so any hooked call made during asking goes
   straight to the real function instead of recursing. */
static __thread int in_hook;
/* The executable path is cached per thread and keyed by pid, so a forked child reads its own link
   again. */
static __thread pid_t tls_self_pid;
static __thread char tls_self_exe[KS_PATH_MAX];

/* The new environment of an exec, in one anonymous mapping: no malloc, so exec stays safe in a
 * signal handler or a vfork child, where the allocator's lock may be held. */
struct preload_env {
  /* The array to hand to the real exec call: either the caller's own, or the one inside block. */
  char* const* envp;
  /* The mapping to unmap afterwards, or NULL when envp is the caller's array. */
  void* block;
  size_t size;
};

/* Runs only from do_init, on the first hooked call, not at load time. It takes the text after the
   last space of the first maps line naming "libkeelstone" as the path. */
static void find_lib_path(void) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == NULL) return;
  char line[KS_PATH_MAX];
  while (fgets(line, sizeof line, maps) != NULL) {
    if (strstr(line, "libkeelstone") == NULL) continue;
    char* start = strrchr(line, ' ');
    start = start != NULL ? start + 1 : line;
    size_t length = strcspn(start, "\n");
    /* A file removed or replaced since loading ends in " (deleted)": no path to pass on. */
    if (start[0] == '/') {
      /* A longer path is cut to 4095 bytes. */
      if (length > sizeof g_lib_path - 1) length = sizeof g_lib_path - 1;
      memcpy(g_lib_path, start, length);
      g_lib_path[length] = '\0';
    }
    /* The scan stops at the first matching line whether or not a path was kept. */
    break;
  }
  fclose(maps);
}

static void do_init(void) {
  real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
  real_execveat = (execveat_fn)dlsym(RTLD_NEXT, "execveat");
  real_open = (open_fn)dlsym(RTLD_NEXT, "open");
  real_openat = (openat_fn)dlsym(RTLD_NEXT, "openat");
  memset(g_socket_path, 0, sizeof g_socket_path);
  /* sizeof on the literal includes its NUL, so the copy is terminated. */
  memcpy(g_socket_path, KS_ENFORCE_SOCKET_PATH, sizeof KS_ENFORCE_SOCKET_PATH);
  find_lib_path();
}

static int starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

/* Judged on the caller's own spelling of the path. */
static int should_skip(const char* path) {
  /* NULL or empty paths, paths starting with /proc/, /dev/ or /sys/, and the enforce socket path
     go to the real call unasked. Because the spelling decides, "dev/null" opened from cwd "/" is
     still asked about. */
  if (path == NULL || path[0] == '\0') return 1;
  if (starts_with(path, "/proc/") || starts_with(path, "/dev/") || starts_with(path, "/sys/")) return 1;
  return strcmp(path, g_socket_path) == 0;
}

static const char* get_self_exe(void) {
  const pid_t pid = getpid();
  /* A hit needs the same pid and a non-empty cached path; readlink does not terminate, so the NUL
     is added, and a failure stores "unknown". */
  if (tls_self_pid == pid && tls_self_exe[0] != '\0') return tls_self_exe;
  const ssize_t n = readlink("/proc/self/exe", tls_self_exe, sizeof tls_self_exe - 1);
  if (n > 0) {
    tls_self_exe[n] = '\0';
  } else {
    memcpy(tls_self_exe, "unknown", sizeof "unknown");
  }
  tls_self_pid = pid;
  return tls_self_exe;
}

static const char* try_realpath(const char* path, char* out) {
  /* When realpath fails, for example for a file O_CREAT is about to make, the caller's spelling is
     returned as is. */
  return realpath(path, out) != NULL ? out : path;
}

/* Reads a /proc link into `out` (at most 4095 bytes); 0 on success. */
static int read_link(const char* link, char* out, size_t size) {
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return -1;
  out[n] = '\0';
  return 0;
}

/* Absolute paths are canonicalised directly. Relative ones are joined to the cwd link or the
   dirfd's /proc link and canonicalised, falling back to the joined text; an unreadable base link,
   such as a bad dirfd, returns the path unchanged. */
static const char* resolve_path(int dirfd, const char* path, char* out) {
  if (path[0] == '/') return try_realpath(path, out);
  char base[KS_PATH_MAX];
  char link[64];
  if (dirfd == AT_FDCWD) {
    snprintf(link, sizeof link, "/proc/self/cwd");
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  }
  if (read_link(link, base, sizeof base) != 0) return path;
  /* base "/" path, cut to 4095 bytes. */
  char joined[KS_PATH_MAX];
  /* For example, base "/home/u" and path "a/b" give "/home/u/a/b". With a 4095-byte base no slash
     fits, strnlen gets a limit of 0 and the path is dropped, so joined is always terminated. */
  size_t used = strlen(base);
  memcpy(joined, base, used);
  if (used < sizeof joined - 1) joined[used++] = '/';
  const size_t path_len = strnlen(path, sizeof joined - 1 - used);
  memcpy(joined + used, path, path_len);
  joined[used + path_len] = '\0';
  if (realpath(joined, out) != NULL) return out;
  memcpy(out, joined, strlen(joined) + 1);
  return out;
}

/* One question on its own connection; 0 with the 4-byte answer in `reply`, -1 on any failure. */
static int query_daemon(uint8_t op, uint8_t access, const char* exe, const char* target, unsigned char* reply) {
  const size_t exe_len = strlen(exe);
  const size_t target_len = strlen(target);
  /* Empty names or names over KS_ENFORCE_MAX_PATH are refused, since the header carries each
     length in a uint16_t; every -1 lets the call through. */
  if (exe_len < 1 || exe_len > KS_ENFORCE_MAX_PATH || target_len < 1 || target_len > KS_ENFORCE_MAX_PATH) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  /* 200 ms send and receive timeouts bound how long a hooked call waits on a daemon that stops
     responding. */
  const struct timeval limit = {0, 200000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  /* The copy leaves at least one byte of the zeroed sun_path as the terminator. */
  memcpy(address.sun_path, g_socket_path, strnlen(g_socket_path, sizeof address.sun_path - 1));
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }

  struct enforce_req_header header;
  header.op = op;
  header.access = access;
  header.exe_len = (uint16_t)exe_len;
  header.target_len = (uint16_t)target_len;
  /* Header, executable and target go out as one gathered write without NULs; the header's lengths
     delimit the two names. */
  struct iovec parts[3] = {{&header, sizeof header}, {(void*)exe, exe_len}, {(void*)target, target_len}};
  struct iovec* next = parts;
  int left = 3;
  while (left > 0) {
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = next;
    message.msg_iovlen = (size_t)left;
    /* A daemon that hangs up early must not end the host program with SIGPIPE. */
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    /* After a partial send, fully sent parts are dropped and the first unfinished one is advanced:
       if the whole header and 5 bytes of the executable went out, the header part is dropped and
       the executable part starts 5 bytes in. */
    while (left > 0 && (size_t)sent >= next->iov_len) {
      sent -= (ssize_t)next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = (char*)next->iov_base + sent;
      next->iov_len -= (size_t)sent;
    }
  }

  size_t got = 0;
  /* Exactly one response is read; end of file, a timeout or any other error gives -1. */
  while (got < sizeof(struct enforce_resp)) {
    const ssize_t n = read(fd, reply + got, sizeof(struct enforce_resp) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    got += (size_t)n;
  }
  close(fd);
  return 0;
}

/* 1 when the daemon answered deny for this question. The caller sets in_hook. */
static int ask_denies(uint8_t op, uint8_t access, const char* target) {
  unsigned char reply[sizeof(struct enforce_resp)];
  if (query_daemon(op, access, get_self_exe(), target, reply) != 0) return 0;
  /* Only the first reply byte decides. */
  return reply[0] == KS_ENFORCE_DENY;
}

/* Asking leaves errno as the caller had it: a call let through must look as it would without
 * this library. */
static int ask_path_denies(uint8_t op, uint8_t access, int dirfd, const char* path) {
  const int saved = errno;
  char resolved[KS_PATH_MAX];
  in_hook = 1;
  const int denied = ask_denies(op, access, resolve_path(dirfd, path, resolved));
  in_hook = 0;
  errno = saved;
  return denied;
}

/* Asks about whatever file the descriptor's /proc link names; if the link cannot be read, nothing
   is asked and the exec proceeds. */
static int ask_fd_denies(int dirfd) {
  const int saved = errno;
  char link[64];
  char target[KS_PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  in_hook = 1;
  const int denied = read_link(link, target, sizeof target) == 0 && ask_denies(KS_ENFORCE_OP_EXEC, 0, target);
  in_hook = 0;
  errno = saved;
  return denied;
}

/* 1 for read-only, 2 for write-only, 3 for O_RDWR and any other access-mode value. */
static uint8_t access_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return 1;
    case O_WRONLY:
      return 2;
    default:
      return 3;
  }
}

/* O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a test of any bit would
   also match a plain O_DIRECTORY open. */
static int takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

static void* map_block(size_t size) {
  void* block = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? NULL : block;
}

/* The environment for the next program, with this library kept in LD_PRELOAD. */
static struct preload_env ensure_preload(char* const* envp) {
  /* The caller's envp is returned untouched when this library already appears as a ':'-separated
     element of any LD_PRELOAD entry, or when mapping fails. For example, "LD_PRELOAD=/a.so:<lib>"
     matches at its second element. */
  struct preload_env result = {envp, NULL, 0};
  static const char kKey[] = "LD_PRELOAD=";
  const size_t key_len = sizeof kKey - 1;
  const size_t lib_len = strlen(g_lib_path);
  size_t count = 0;
  /* Index of the last LD_PRELOAD entry; only that entry is extended, and earlier ones are copied
     unchanged. */
  long last = -1;
  if (envp != NULL) {
    for (; envp[count] != NULL; ++count) {
      if (strncmp(envp[count], kKey, key_len) != 0) continue;
      last = (long)count;
      const char* element = envp[count] + key_len;
      for (;;) {
        const size_t length = strcspn(element, ":");
        if (length == lib_len && memcmp(element, g_lib_path, lib_len) == 0) return result;
        if (element[length] == '\0') break;
        element += length + 1;
      }
    }
  }

  /* One block holds the pointer array and then the text. With 5 variables and no LD_PRELOAD there
     are 7 slots, for 5 entries, the appended entry and NULL; otherwise the entries plus NULL. */
  const size_t slots = last < 0 ? count + 2 : count + 1;
  const size_t old_len = last < 0 ? 0 : strlen(envp[last]);
  /* An existing "LD_PRELOAD=/a.so" becomes "LD_PRELOAD=/a.so:<lib>"; the +1 in size is the NUL. */
  const size_t text_len = last < 0 ? key_len + lib_len : old_len + 1 + lib_len;
  const size_t size = slots * sizeof(char*) + text_len + 1;
  char** array = map_block(size);
  if (array == NULL) return result;
  char* text = (char*)(array + slots);
  if (last < 0) {
    memcpy(text, kKey, key_len);
    memcpy(text + key_len, g_lib_path, lib_len + 1);
  } else {
    memcpy(text, envp[last], old_len);
    text[old_len] = ':';
    memcpy(text + old_len + 1, g_lib_path, lib_len + 1);
  }
  /* Apart from the one rewritten or appended string, every pointer still refers to the caller's
     own strings. */
  for (size_t i = 0; i < count; ++i) array[i] = (long)i == last ? text : envp[i];
  if (last < 0) array[count++] = text;
  array[count] = NULL;
  result.envp = array;
  result.block = array;
  result.size = size;
  return result;
}

/* This runs only when exec returned, which means it failed; after a successful exec the mapping
   goes with the old image. */
static void release_preload(struct preload_env* env) {
  if (env->block != NULL) (void)munmap(env->block, env->size);
}

KS_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  pthread_once(&g_init_once, do_init);
  if (real_execve == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (in_hook || should_skip(path)) return real_execve(path, argv, envp);
  /* A deny fails with EPERM before any exec; otherwise the library path is added to the new
     program's environment so the check follows it. */
  if (ask_path_denies(KS_ENFORCE_OP_EXEC, 0, AT_FDCWD, path)) {
    errno = EPERM;
    return -1;
  }
  if (g_lib_path[0] == '\0') return real_execve(path, argv, envp);
  struct preload_env env = ensure_preload(envp);
  const int rc = real_execve(path, argv, env.envp);
  /* errno is saved across munmap so the caller sees the exec's own error. */
  const int saved = errno;
  release_preload(&env);
  errno = saved;
  return rc;
}

KS_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  pthread_once(&g_init_once, do_init);
  if (real_execveat == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (path == NULL || in_hook) return real_execveat(dirfd, path, argv, envp, flags);
  /* With AT_EMPTY_PATH and an empty path, the descriptor itself is what gets executed. */
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
    /* The file open on the descriptor, as its link names it; nothing is asked without one. */
    if (ask_fd_denies(dirfd)) {
      errno = EPERM;
      return -1;
    }
  } else {
    if (should_skip(path)) return real_execveat(dirfd, path, argv, envp, flags);
    if (ask_path_denies(KS_ENFORCE_OP_EXEC, 0, dirfd, path)) {
      errno = EPERM;
      return -1;
    }
  }
  if (g_lib_path[0] == '\0') return real_execveat(dirfd, path, argv, envp, flags);
  struct preload_env env = ensure_preload(envp);
  const int rc = real_execveat(dirfd, path, argv, env.envp, flags);
  const int saved = errno;
  release_preload(&env);
  errno = saved;
  return rc;
}

KS_EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  /* The mode is read from the variadic arguments only when the flags call for one; otherwise 0 is
     passed, and the real call ignores it. */
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, unsigned int);
    va_end(args);
  }
  pthread_once(&g_init_once, do_init);
  if (real_open == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (in_hook || should_skip(path)) return real_open(path, flags, mode);
  /* The access byte is derived from the open flags; a deny fails with EPERM before the file is
     opened. */
  if (ask_path_denies(KS_ENFORCE_OP_OPEN, access_of(flags), AT_FDCWD, path)) {
    errno = EPERM;
    return -1;
  }
  return real_open(path, flags, mode);
}

KS_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, unsigned int);
    va_end(args);
  }
  pthread_once(&g_init_once, do_init);
  if (real_openat == NULL) {
    errno = ENOSYS;
    return -1;
  }
  /* should_skip sends a NULL path straight to the real call, as in open. */
  if (in_hook || should_skip(path)) return real_openat(dirfd, path, flags, mode);
  if (ask_path_denies(KS_ENFORCE_OP_OPEN, access_of(flags), dirfd, path)) {
    errno = EPERM;
    return -1;
  }
  return real_openat(dirfd, path, flags, mode);
}
