/* The access log's reader of benchmarks/compare.py, as the device's system logger holds the
 * log socket: takes every datagram as fast as it comes (in batches of recvmmsg) and counts
 * them by sender, nginx's by their tag and the rest as the host's, so that the benchmark
 * can say how many records a run lost.
 *
 *   log_reader SOCKET_PATH
 *
 * Prints "ready" once bound; each line on its standard input gets "HOST NGINX", the counts
 * so far, once the socket has been drained. Ends at the end of its standard input. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kBatch = 64, kRecord = 1024 };

static char records[kBatch][kRecord];
static unsigned long long hostCount, nginxCount;

/* Everything the socket holds now. */
static void drain(int fd) {
  struct mmsghdr messages[kBatch];
  struct iovec iov[kBatch];
  for (;;) {
    memset(messages, 0, sizeof messages);
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = records[i];
      iov[i].iov_len = kRecord;
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, NULL);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      size_t length = messages[i].msg_len < 64 ? messages[i].msg_len : 64;
      if (memmem(records[i], length, " nginx: ", 8) != NULL) {
        ++nginxCount;
      } else {
        ++hostCount;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: log_reader SOCKET_PATH\n");
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (fd < 0 || strlen(argv[1]) >= sizeof address.sun_path) {
    perror("log_reader: socket");
    return 1;
  }
  strcpy(address.sun_path, argv[1]);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("log_reader: bind");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  struct pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  char line[256];
  for (;;) {
    if (poll(watched, 2, -1) < 0) continue;
    drain(fd);
    if (watched[1].revents != 0) {
      if (fgets(line, sizeof line, stdin) == NULL) return 0;
      printf("%llu %llu\n", hostCount, nginxCount);
      fflush(stdout);
    }
  }
}
