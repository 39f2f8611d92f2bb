// The further destinations (2 to 8) beside the syslog client's own settings (destination 1):
// their data, the destinations file's text (docs/settings-file.md, "The destinations file")
// and its load and save. A reader of the settings file alone never sees them.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "destination.h"
#include "setting_impl.h"

namespace vexo {
class FileLock;
}

namespace vexosyslog {

// Destination 1 as the syslog client's settings hold it (TLS is TCP with "tls" on).
Destination firstDestination(const VexoSyslogSetting::Impl& settings);
// The same from the settings as loaded.
Destination firstDestination(const VexoSyslogSetting& setting);
// Writes destination 1 back through the settings class: its switch, server, port, transport
// (TLS as TCP with TLS on), format and filters.
void storeFirstDestination(const Destination& first, VexoSyslogSetting* setting);

// Parses a whole destinations file into `destinations` (in the file's order). False:
// malformed, with the line number in `*badLine`.
bool parseDestinationsText(const std::string& text, std::vector<Destination>* destinations,
                           size_t* badLine);
// The file that saving `destinations` writes, in id order.
std::string renderDestinationsText(std::vector<Destination> destinations);

// Destination 1's block in the file holds only its wire options and whether its stream runs
// RELP ("relp=1": the syslog client's settings have no key for them, and say TCP or TLS):
// taken out of `destinations`, and copied into `*first` when given.
void takeFirstWireOptions(std::vector<Destination>* destinations, Destination* first);
// The stream transport over the same TLS or not, with acknowledgements (RELP) or without:
// tcp and relp, tls and relp-tls; UDP stays UDP (it has no stream).
Transport acknowledgedOver(Transport transport, bool acknowledged);
// The wire options (time stamp zone, record facility, host name) and the TLS options of `from`
// in `into`, and RELP over `into`'s stream as `from` has it.
void copyWireOptions(const Destination& from, Destination* into);
bool sameWireOptions(const Destination& a, const Destination& b);

// Loads the further destinations of the file at `path` in id order, and destination 1's wire
// options into `*first` when given; a missing file holds none. Negative: it cannot be read or
// is malformed (logged), and `destinations` is left as it was.
int loadDestinations(const std::string& path, std::vector<Destination>* destinations,
                     Destination* first = nullptr);
// Saves the further destinations atomically and durably, as the settings file is saved, with
// destination 1's wire options from `first`, or as the file holds them without it. Negative:
// failure (logged).
int saveDestinations(const std::string& path, const std::vector<Destination>& destinations,
                     const Destination* first = nullptr);

// Holds the settings file's writers' lock ("<settingsFile>.lock", which every save of it
// takes) for a change that reads, judges and saves more than one file as one: other writers
// wait until it ends, and this thread's own saves of that file go on under it.
class SettingsWriters {
 public:
  explicit SettingsWriters(const std::string& settingsFile);
  SettingsWriters(const SettingsWriters&) = delete;
  SettingsWriters& operator=(const SettingsWriters&) = delete;
  ~SettingsWriters();
  bool held() const;

 private:
  std::unique_ptr<vexo::FileLock> lock_;
  const std::string* previous_;
  std::string path_;
};
// The settings file whose writers' lock this thread holds, or null.
const std::string* settingsWritersHeld();

// Writes `text` as the file `path` as the settings file is written: a temporary file beside
// it, synced, renamed into place, the directory synced. Negative: failure (logged, naming
// the file as `what` does: "settings file").
int saveFileAtomically(const std::string& path, const std::string& text, const char* what);

}  // namespace vexosyslog
