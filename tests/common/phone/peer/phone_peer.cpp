// A second phone in its own process for the tests: answers every call, sends its greeting digits once a
// call is confirmed, echoes every digit it receives, and places a call on "call <uri>" from standard
// input. Usage: phone_peer <port> <transport 0|1> <greeting digits> [srtp 0|1|2]. Prints one line per event.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "common/phone/phone.h"

static std::mutex g_out;
static std::string g_greeting;

static void say(const std::string& s) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fprintf(stderr, "PEER %s\n", s.c_str());
  std::fflush(stderr);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  g_greeting = argv[3];
  PHONE_CONFIG cfg{};
  cfg.local_port = std::atoi(argv[1]);
  cfg.max_calls = 512;
  cfg.transport_type = std::atoi(argv[2]);
  cfg.srtp_use = argc > 4 ? std::atoi(argv[4]) : 0;
  std::strcpy(cfg.user_agent, "Velmor Quorvex Server");
  cfg.on_incoming_call = [](int, int call, const char* number) {
    say(std::string("incoming ") + number);
    (void)qx_phone_answer(call, 1);
  };
  cfg.on_call_confirmed = [](int, int call, const char*) {
    say("confirmed");
    for (char d : g_greeting) (void)qx_phone_send_dtmf(call, d);
  };
  cfg.on_dtmf = [](int, int call, char digit) {
    say(std::string("dtmf ") + digit);
    (void)qx_phone_send_dtmf(call, digit);
  };
  cfg.on_call_ended = [](int, int, int) { say("ended"); };
  cfg.on_call_not_accepted = [](int, int, int) { say("notacc"); };
  if (qx_phone_init(&cfg) != 0) return 1;
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("call ", 0) == 0) {
      int call = -1;
      say(qx_phone_make_call(0, line.substr(5).c_str(), &call) == 0 ? "calling" : "call refused");
    } else if (line == "quit") {
      break;
    }
  }
  return qx_phone_stop();
}
