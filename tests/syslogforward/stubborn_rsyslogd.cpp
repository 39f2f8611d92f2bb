// A stand-in for rsyslogd that will not stop: it passes the configuration check, daemonises
// (unless told -n, as rsyslogd), writes its pid file, takes the input socket handed to it
// (LISTEN_FDS, as rsyslogd) or binds the one named by STUBBORN_SOCKET, never reads it, and
// ignores SIGTERM. Only SIGKILL ends it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* pidFile = nullptr;
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-N1") == 0) return 0;
    if (strcmp(argv[i], "-n") == 0) foreground = true;
    if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) pidFile = argv[i + 1];
  }
  if (pidFile == nullptr) return 2;
  signal(SIGTERM, SIG_IGN);
  const char* socketPath = getenv("STUBBORN_SOCKET");
  const char* handed = getenv("LISTEN_FDS");
  int input = handed != nullptr && atoi(handed) >= 1 ? 3 : socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (input == 3) {
    // Handed over: nothing to bind.
  } else if (socketPath == nullptr || input < 0 ||
             snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath) >=
                 static_cast<int>(sizeof addr.sun_path) ||
             bind(input, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 3;
  }
  pid_t child = foreground ? 0 : fork();
  if (child < 0) return 4;
  if (child > 0) return 0;  // the caller sees a daemon that has initialised
  if (!foreground) setsid();
  int devNull = open("/dev/null", O_RDWR);
  dup2(devNull, 0);
  dup2(devNull, 1);
  dup2(devNull, 2);
  FILE* out = fopen(pidFile, "w");
  if (out == nullptr) return 5;
  fprintf(out, "%d\n", static_cast<int>(getpid()));
  fclose(out);
  for (;;) pause();
}
