/* The floor under the host's HTTP figures: libmicrohttpd run as the host runs it (epoll in
 * a pool of internal threads, the same connection limits, idle timeout and per-connection
 * memory) answering every request with the same reply bytes, with no token check, no body
 * parsing, no module and no access log. benchmarks/compare.py runs it beside the host.
 *
 *   bare_library REPLY_FILE PORT_FILE [THREADS [CONNECTION_MEMORY]]
 *
 * Listens on 127.0.0.1 on a port of the system's choosing and writes it to PORT_FILE; runs
 * until SIGTERM or SIGINT. */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char reply[64 * 1024];
static size_t replyLength;

static enum MHD_Result answer(void* cls, struct MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* data,
                              size_t* dataSize, void** conCls) {
  (void)cls, (void)url, (void)method, (void)version, (void)data;
  if (*conCls == NULL) {  // the headers: wait for the body
    *conCls = connection;
    return MHD_YES;
  }
  if (*dataSize != 0) {  // the body, dropped
    *dataSize = 0;
    return MHD_YES;
  }
  struct MHD_Response* response =
      MHD_create_response_from_buffer(replyLength, reply, MHD_RESPMEM_PERSISTENT);
  if (response == NULL) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  enum MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s REPLY_FILE PORT_FILE [THREADS [CONNECTION_MEMORY]]\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 2;
  }
  replyLength = fread(reply, 1, sizeof reply, in);
  fclose(in);
  unsigned threads = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 4;
  size_t memory = argc > 4 ? (size_t)strtoul(argv[4], NULL, 10) : 32 * 1024;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* The host's limits: 2048 connections, half of them per address, 10 s idle. */
  struct MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
                       0, NULL, NULL, answer, NULL, MHD_OPTION_SOCK_ADDR, &address,
                       MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 2048u,
                       MHD_OPTION_PER_IP_CONNECTION_LIMIT, 1024u, MHD_OPTION_CONNECTION_TIMEOUT,
                       10u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_END);
  if (daemon == NULL) {
    fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  char partial[4096];
  snprintf(partial, sizeof partial, "%s.partial", argv[2]);
  FILE* out = fopen(partial, "w");
  if (out == NULL || info == NULL || fprintf(out, "%u\n", (unsigned)info->port) < 0 ||
      fclose(out) != 0 || rename(partial, argv[2]) != 0) {
    fprintf(stderr, "cannot write the port file %s\n", argv[2]);
    MHD_stop_daemon(daemon);
    return 1;
  }
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
