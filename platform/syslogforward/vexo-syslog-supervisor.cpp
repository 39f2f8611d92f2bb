// vexo-syslog-supervisor: runs the forwarding instance and starts it again when it dies.
// The forwarding service starts it; it is not meant to be run by hand.
#include <stdio.h>
#include <string.h>

#include "service.h"
#include "vexo/version.h"

int main(int argc, char** argv) {
  // The only words it takes by itself; everything else is the service's option pairs.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("vexo-syslog-supervisor %s\n", VEXO_VERSION);
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(
        "usage: vexo-syslog-supervisor OPTION VALUE...\n"
        "\n"
        "Runs the device's forwarding rsyslogd and starts it again when it dies. The\n"
        "forwarding service (vexo-syslogctl, a \"set\" of the web API) starts it with its\n"
        "options; it is not meant to be run by hand. See vexo-syslog-supervisor(8).\n"
        "\n"
        "  -h, --help   this text\n"
        "  --version    the version\n",
        stdout);
    return 0;
  }
  return vexosyslog::runSupervisor(argc, argv);
}
