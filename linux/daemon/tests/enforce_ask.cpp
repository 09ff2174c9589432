// enforce-ask SOCKET OP ACCESS EXE TARGET: asks one question on an enforce socket, as the preload
// library would, and prints the answer ("decision=D matched=M rule_id=R"), "closed" when the
// server closed without one, or "connect: <reason>". Exit status 0 after an answer, 1 otherwise.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/daemon/tests/enforce_client.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: enforce-ask SOCKET OP ACCESS EXE TARGET\n");
    return 2;
  }
  const int fd = keelstone::test::ConnectEnforce(argv[1]);
  if (fd < 0) {
    printf("connect: %s\n", strerror(errno));
    return 1;
  }
  const std::string question = keelstone::test::Question(static_cast<uint8_t>(atoi(argv[2])),
                                                         static_cast<uint8_t>(atoi(argv[3])), argv[4], argv[5]);
  (void)keelstone::test::SendAll(fd, question);
  const std::string reply = keelstone::test::ReadToEnd(fd);
  close(fd);
  if (reply.size() != sizeof(enforce_resp)) {
    printf("closed\n");
    return 1;
  }
  enforce_resp response{};
  memcpy(&response, reply.data(), sizeof response);
  printf("decision=%u matched=%u rule_id=%u\n", response.decision, response.matched, response.rule_id);
  return 0;
}
