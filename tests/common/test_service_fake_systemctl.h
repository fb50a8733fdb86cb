// A fake systemctl for the systemd back end's tests: it records every command and answers
// "systemctl show" from a script of unit states.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/service_systemd.h"

// "show" answers from a script (the last answer repeats); every other command succeeds unless
// its first word is listed as failing.
struct FakeSystemctl {
  std::vector<std::string> commands;           // each command, its words joined by blanks
  std::vector<std::string> shows{"inactive"};  // "[not-found ]<ActiveState>[ job]"
  size_t show_pos = 0;
  std::map<std::string, SYSTEMCTL_RESULT> failing;  // first word -> result

  SYSTEMCTL_RESULT run(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& w : args) line += (line.empty() ? "" : " ") + w;
    commands.push_back(line);
    auto it = failing.find(args[0]);
    if (it != failing.end()) return it->second;
    SYSTEMCTL_RESULT r;
    r.status = 0;
    if (args[0] == "show") {
      std::istringstream in(shows[std::min(show_pos++, shows.size() - 1)]);
      std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
      const bool found = words[0] != "not-found";
      if (!found) words.erase(words.begin());
      r.out = "LoadState=" + std::string(found ? "loaded" : "not-found") + "\nActiveState=" + words[0] +
              "\nJob=" + (words.size() > 1 ? "17" : "") + "\n";
    }
    return r;
  }

  // A runner for SERVICE_SYSTEMD that forwards here.
  SYSTEMCTL_RUNNER runner() {
    return [this](const std::vector<std::string>& args) { return run(args); };
  }
};

// The command the back end uses to read a unit's state.
inline std::string fake_systemctl_show(const std::string& unit) {
  return "show --property=LoadState --property=ActiveState --property=Job " + unit;
}
