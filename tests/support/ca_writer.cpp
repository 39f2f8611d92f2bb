// Linked into a test that runs the module's CA upload in its own process. Such a process is
// one of the client CA's writers, as every host that runs the module is, so it holds the
// writers' shared lock for its life: a host started meanwhile (other tests start many) then
// does not take its upload's temporary for one left by a writer that is gone.
#include <fcntl.h>
#include <unistd.h>

#include "vexo/root.h"

namespace {

struct CaWriter {
  CaWriter() {
    fd = ::open(VEXO_CLIENT_CA_DIR ".writers", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // no sandbox root yet: nothing to write either
    struct flock shared = {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &shared);
  }
  ~CaWriter() {
    if (fd >= 0) ::close(fd);
  }
  CaWriter(const CaWriter&) = delete;
  CaWriter& operator=(const CaWriter&) = delete;
  int fd = -1;
};

const CaWriter gCaWriter;

}  // namespace
