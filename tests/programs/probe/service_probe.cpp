// A small program run by the service host, for the tests of the service layer and of the
// console signals. It keeps a journal "probe.log" in its data directory.
//
// QX_PROBE_MODE: "run" (default) until the stop flag is set; "ignore_stop" notes the stop
// and then never returns (a second signal must end it); "crash_once" aborts 800 ms after
// its first start (the service layer must restart it), then runs normally.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/libwrap.h"
#include "common/service_host.h"

namespace {

void journal(const std::string& line) {
  FILE* f = std::fopen("probe.log", "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

int probe_main(SERVICE_DESCRIPTOR* d) {
  const char* env = std::getenv("QX_PROBE_MODE");
  const std::string mode = env ? env : "run";
  journal("start " + std::to_string(::getpid()));
  bool crash = false;
  if (mode == "crash_once" && ::access("crashed", F_OK) != 0) {
    std::fclose(std::fopen("crashed", "w"));
    crash = true;
  }
  uint32_t waited = 0;
  while (d->stop_flag.load() == 0) {
    libwrap_sleep(10);
    waited += 10;
    if (crash && waited >= 800) std::abort();
  }
  journal("stop");
  if (mode == "ignore_stop") {
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (service_not_admin()) return 1;
  SERVICE_DESCRIPTOR d{};
  d.run_function = probe_main;
  std::snprintf(d.exe_name, sizeof d.exe_name, "qx_service_probe");
  std::snprintf(d.service_name, sizeof d.service_name, "Quorvex Probe");
  std::snprintf(d.registry_key, sizeof d.registry_key, "SOFTWARE\\Quorvex Probe");
  std::snprintf(d.data_path, sizeof d.data_path, "Quorvex Probe");
  d.argc = argc;
  d.argv = argv;
  service_run(&d);
  return 0;
}
