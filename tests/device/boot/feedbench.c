/* The booted-device stage's numbered records: a sender that logs them through syslog(3) (the
 * system logger's socket, so journald sees them as any program's) and a TCP receiver that
 * counts them as they arrive, as rsyslog's testbench counts: each record is "KEY N." (the stop
 * ends the number, which octet-counted framing would run into the next frame's length), and the
 * receiver keeps which N it saw, so what is missing and what came twice is counted, not
 * guessed. Built on the build machine by booted-device.sh and run inside the container.
 *
 *   feedbench send PROGRAM KEY COUNT RATE SECONDS
 *     logs "KEY 1." ... as PROGRAM at RATE records/s (0: as fast as syslog(3) takes them)
 *     until COUNT were logged (0: no bound) or SECONDS passed (0: no bound); prints how
 *     many it logged and how long that took ("sent N in S s").
 *   feedbench receive PORT KEY MAX STATUS
 *     listens on 127.0.0.1:PORT (TCP, any framing), counts every "KEY N." (1 <= N <= MAX)
 *     and writes "distinct D total T last S missing M" to STATUS whenever it changed (S: the
 *     seconds since the receiver started at which the last record arrived; M: the first
 *     number not seen below the highest seen, 0 for none), until SIGTERM. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int sendRecords(const char* program, const char* key, long count, double rate,
                       double seconds) {
  openlog(program, LOG_NDELAY, LOG_LOCAL3);
  const double start = now();
  long sent = 0;
  while (count == 0 || sent < count) {
    double elapsed = now() - start;
    if (seconds > 0 && elapsed >= seconds) break;
    if (rate > 0 && sent >= elapsed * rate) {
      /* Ahead of the rate: wait for the next record's moment. */
      double wait = (double)(sent + 1) / rate - elapsed;
      struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
      nanosleep(&t, NULL);
      continue;
    }
    ++sent;
    /* The stop ends the number: octet-counted framing puts the next length right after. */
    syslog(LOG_ERR, "%s %ld.", key, sent);
  }
  printf("sent %ld in %.2f s\n", sent, now() - start);
  return 0;
}

static volatile sig_atomic_t gStop = 0;
static void onTerm(int sig) {
  (void)sig;
  gStop = 1;
}

struct Counts {
  unsigned char* seen;
  long max, distinct, total;
  double last;
};

/* Counts every complete "KEY N." in buf[0, n) and returns how many bytes were scanned: the
 * rest (a record cut by the end of the read, or the start of one) is kept for the next. */
static size_t scan(const char* buf, size_t n, const char* key, size_t keyLen, struct Counts* c,
                   double at) {
  for (size_t i = 0; i < n; ++i) {
    if (n - i < keyLen) {
      if (memcmp(buf + i, key, n - i) == 0) return i;
      continue;
    }
    if (memcmp(buf + i, key, keyLen) != 0) continue;
    size_t j = i + keyLen;
    long v = 0;
    int digits = 0;
    while (j < n && buf[j] >= '0' && buf[j] <= '9' && digits < 18) {
      v = v * 10 + (buf[j] - '0');
      ++j;
      ++digits;
    }
    if (j == n) return i;
    if (digits == 0 || buf[j] != '.') continue;
    ++c->total;
    c->last = at;
    if (v >= 1 && v <= c->max && !(c->seen[v >> 3] & (1u << (v & 7)))) {
      c->seen[v >> 3] |= (unsigned char)(1u << (v & 7));
      ++c->distinct;
    }
    i = j;
  }
  return n;
}

static void writeStatus(const char* path, const struct Counts* c) {
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.tmp", path);
  FILE* f = fopen(temporary, "w");
  if (f == NULL) return;
  /* The first number not seen below the highest one seen (0: none missing so far). */
  long missing = 0, high = 0;
  for (long v = c->max; v >= 1 && high == 0; --v) {
    if (c->seen[v >> 3] == 0 && (v & 7) == 7) {
      v -= 7;
      continue;
    }
    if (c->seen[v >> 3] & (1u << (v & 7))) high = v;
  }
  for (long v = 1; v < high && missing == 0; ++v) {
    if (!(c->seen[v >> 3] & (1u << (v & 7)))) missing = v;
  }
  fprintf(f, "distinct %ld total %ld last %.2f missing %ld\n", c->distinct, c->total, c->last,
          missing);
  if (fclose(f) == 0) rename(temporary, path);
}

enum { kMaxConnections = 16, kCarry = 256, kChunk = 1 << 16 };

static int receiveRecords(int port, const char* key, long max, const char* status) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    perror("feedbench: receive: listen");
    return 1;
  }
  struct Counts c = {calloc((size_t)max / 8 + 1, 1), max, 0, 0, 0};
  char keyBlank[256];
  snprintf(keyBlank, sizeof keyBlank, "%s ", key);
  key = keyBlank;
  const size_t keyLen = strlen(key);
  struct pollfd fds[1 + kMaxConnections];
  char* carry[1 + kMaxConnections];
  size_t carried[1 + kMaxConnections];
  int open = 0;
  fds[0].fd = listener;
  fds[0].events = POLLIN;
  char* buf = malloc(kChunk + kCarry);
  const double start = now();
  long written = -1;
  while (!gStop) {
    int ready = poll(fds, (nfds_t)(1 + open), 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & POLLIN) && open < kMaxConnections) {
      int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++open;
        fds[open].fd = fd;
        fds[open].events = POLLIN;
        fds[open].revents = 0;
        carry[open] = malloc(kCarry);
        carried[open] = 0;
      }
    }
    for (int k = 1; ready > 0 && k <= open; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      memcpy(buf, carry[k], carried[k]);
      ssize_t got = read(fds[k].fd, buf + carried[k], kChunk);
      size_t n = carried[k] + (got > 0 ? (size_t)got : 0);
      size_t used = scan(buf, n, key, keyLen, &c, now() - start);
      carried[k] = n - used < kCarry ? n - used : 0;
      memcpy(carry[k], buf + used, carried[k]);
      if (got <= 0) {
        close(fds[k].fd);
        free(carry[k]);
        fds[k] = fds[open];
        carry[k] = carry[open];
        carried[k] = carried[open];
        --open;
        --k;
      }
    }
    if (c.total != written) {
      writeStatus(status, &c);
      written = c.total;
    }
  }
  writeStatus(status, &c);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "send") == 0)
    return sendRecords(argv[2], argv[3], atol(argv[4]), atof(argv[5]), atof(argv[6]));
  if (argc == 6 && strcmp(argv[1], "receive") == 0)
    return receiveRecords(atoi(argv[2]), argv[3], atol(argv[4]), argv[5]);
  fprintf(stderr,
          "usage: feedbench send PROGRAM KEY COUNT RATE SECONDS\n"
          "       feedbench receive PORT KEY MAX STATUS\n");
  return 2;
}
