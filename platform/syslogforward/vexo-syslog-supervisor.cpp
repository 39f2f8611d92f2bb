// vexo-syslog-supervisor: runs the forwarding instance and starts it again when it dies.
// The forwarding service starts it; it is not meant to be run by hand.
#include "service.h"

int main(int argc, char** argv) { return vexosyslog::runSupervisor(argc, argv); }
