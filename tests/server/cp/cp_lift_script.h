// A scripted lift intercom for the dialogue processors' tests, on the virtual-time phone.
//
// The lift answers the server's messages in turn: its i-th reply answers the server's i-th message,
// keys go out a reply delay after the message's last key and a gap apart. A reply is a text of keys with
// a few marks: '/' waits 1500 ms, "|BYE" at the end hangs up 10 ms after the last key; the reply "BYE"
// hangs up, "LOST" makes the line lose its registration, "TIMEOUT" passes the line's inactivity limit,
// "" keeps silent. After the last reply the lift stays silent; at the end of the run it hangs up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_cp_phone.h"

namespace fake_cp {

struct LIFT_RUN {
  std::vector<std::string> messages;  // the server's complete messages, in order
  std::vector<uint32_t> first_key;    // the instant of each message's first key
  std::vector<uint32_t> key_times;    // every key the server sent, in order
};

inline constexpr uint32_t kLiftReplyDelay = 300;
inline constexpr uint32_t kLiftGap = 200;

// Plays the lift on call (line) from now until `until` (virtual ms since the phone was made). cpc: a
// server message ends with 'D'; otherwise every key is a message.
inline LIFT_RUN run_lift(FakeCpPhone& phone, int line, int call, const std::vector<std::string>& replies, bool cpc,
                         uint32_t until) {
  LIFT_RUN run;
  std::multimap<uint32_t, std::string> plan;  // instant -> one key or a command
  size_t seen = 0;
  std::string current;
  uint32_t current_first = 0;
  auto schedule = [&](const std::string& reply, uint32_t at) {
    if (reply == "BYE" || reply == "LOST" || reply == "TIMEOUT") {
      plan.emplace(at, reply);
      return;
    }
    std::string keys = reply;
    bool bye = false;
    if (keys.size() >= 4 && keys.compare(keys.size() - 4, 4, "|BYE") == 0) {
      bye = true;
      keys.resize(keys.size() - 4);
    }
    uint32_t t = at;
    bool first = true;
    for (char c : keys) {
      if (c == '/') {
        t += 1500;
        first = true;
        continue;
      }
      if (!first) t += kLiftGap;
      first = false;
      plan.emplace(t, std::string(1, c));
    }
    if (bye) plan.emplace(t + 10, "BYE");
  };
  auto message_done = [&](uint32_t last_key) {
    run.messages.push_back(current);
    run.first_key.push_back(current_first);
    const size_t i = run.messages.size() - 1;
    current.clear();
    if (i < replies.size() && !replies[i].empty()) schedule(replies[i], last_key + kLiftReplyDelay);
  };
  while (phone.now() < until && phone.alive(call)) {
    uint32_t next = phone.now() + 10;
    if (!plan.empty() && plan.begin()->first < next) next = plan.begin()->first;
    if (next > until) next = until;
    phone.advance(next - phone.now());
    for (; seen < phone.sent.size(); ++seen) {
      const SENT_DIGIT& k = phone.sent[seen];
      if (k.call_id != call) continue;
      run.key_times.push_back(k.t);
      if (current.empty()) current_first = k.t;
      current += k.digit;
      if (!cpc || k.digit == 'D') message_done(k.t);
    }
    while (!plan.empty() && plan.begin()->first <= phone.now() && phone.alive(call)) {
      const std::string what = plan.begin()->second;
      plan.erase(plan.begin());
      if (what == "BYE")
        phone.caller_ends(call);
      else if (what == "LOST")
        phone.registration_lost(line);
      else if (what == "TIMEOUT")
        phone.inactivity_timeout(call);
      else
        phone.digit(call, what[0]);
    }
  }
  if (phone.alive(call)) phone.caller_ends(call);
  phone.advance(100);  // the end of a call the server hung up
  if (!current.empty()) {
    run.messages.push_back(current);
    run.first_key.push_back(current_first);
  }
  return run;
}

}  // namespace fake_cp
