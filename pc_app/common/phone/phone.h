// SIP phone layer: the one SIP user agent of the process (transport, local account, one registered
// account per line, calls with RFC 4733 digits, SIP MESSAGE).
//
// Threads: one SIP thread, started by qx_phone_init, owns every SIP object. Every qx_phone_* function may
// be called from any thread; work is posted to the SIP thread and the function returns at once (it never
// waits for the SIP thread, so a caller may hold its own locks). Results that the caller needs at once
// (account ids, call ids, validation, the confirmed state) come from small thread-safe tables.
// Every callback of PHONE_CONFIG runs on the SIP thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Build limits of the user agent.
constexpr int QX_PHONE_MAX_ACCOUNTS = 32;         // the local account 0 and up to 31 lines
constexpr int QX_PHONE_MAX_CALLS = 512;           // call ids 0..511
constexpr int QX_PHONE_IOQ_MAX_HANDLERS = 5000;   // reported only
constexpr int QX_PHONE_DTMF_BASE_DELAY_MS = 200;  // base delay of a delayed digit
constexpr int QX_PHONE_LOCAL_ACCOUNT = 0;

// Transport types of PHONE_CONFIG.transport_type.
constexpr int QX_PHONE_TRANSPORT_UDP = 0;
constexpr int QX_PHONE_TRANSPORT_TCP = 1;
constexpr int QX_PHONE_TRANSPORT_TLS = 2;

// SRTP use of PHONE_CONFIG.srtp_use.
constexpr int QX_PHONE_SRTP_OFF = 0;
constexpr int QX_PHONE_SRTP_OPTIONAL = 1;
constexpr int QX_PHONE_SRTP_MANDATORY = 2;

// Event handlers; every one may be null. All run on the SIP thread.
typedef void (*qx_phone_incoming_call_h)(int line_id, int call_id, const char* number);
typedef void (*qx_phone_call_confirmed_h)(int line_id, int call_id, const char* number);
typedef void (*qx_phone_dtmf_h)(int line_id, int call_id, char digit);
typedef void (*qx_phone_call_ended_h)(int line_id, int call_id, int answered_elsewhere);
typedef void (*qx_phone_reg_state_h)(int line_id, const char* reason, int code, int registered);
typedef void (*qx_phone_call_not_accepted_h)(int line_id, int call_id, int answered_elsewhere);
typedef void (*qx_phone_message_h)(int call_id, const char* from, const char* to, const char* body);
typedef void (*qx_phone_video_window_h)(int call_id, void* window);
typedef void (*qx_phone_dtmf_done_h)(int call_id);

// Filled by the owner before qx_phone_init; the layer keeps the pointer until qx_phone_stop and reads it
// at every event, so the owner keeps it alive and unchanged while the phone runs.
struct PHONE_CONFIG {
  int32_t local_port;             // port of the SIP transport (0: any free port)
  int32_t max_calls;              // most simultaneous calls (at most QX_PHONE_MAX_CALLS)
  int32_t audio_enabled;          // the server runs without audio (0); audio is not built here
  char alert_wav_file[32];        // audio only
  char user_agent[32];            // User-Agent / Server text; empty: none
  int32_t call_slot_default;      // initial microphone-held flag of every call slot
  int32_t use_null_sound_device;  // kept for the owner; there is no sound device
  int32_t pjsip_log_to_file;      // 1: every SIP message is traced to pjsip_log_file (append)
  const char* pjsip_log_file;     // path of that trace file
  int32_t transport_type;         // QX_PHONE_TRANSPORT_*
  int32_t srtp_use;               // QX_PHONE_SRTP_*
  char tls_cert_file[2048];       // PEM certificate (and key) of the TLS transport; empty: none
  int32_t video_enabled;          // video is not built here
  qx_phone_incoming_call_h on_incoming_call;
  qx_phone_call_confirmed_h on_call_confirmed;
  qx_phone_dtmf_h on_dtmf;
  qx_phone_call_ended_h on_call_ended;
  qx_phone_reg_state_h on_reg_state;
  qx_phone_call_not_accepted_h on_call_not_accepted;
  qx_phone_message_h on_message;
  qx_phone_video_window_h on_video_window;
};

// ---- lifecycle ----
// Starts the SIP thread, the transport and the local account 0. 0, or the failing status (errno-style).
[[nodiscard]] int qx_phone_init(PHONE_CONFIG* config);
// Hangs up every call, unregisters every line, ends the SIP thread. 0 stopped, 1 the stack did not stop.
// No callback runs once the stop has begun.
int qx_phone_stop();
// Threads that call in may name themselves (kept for diagnostics only). Always 0.
int qx_phone_thread_register(const char* name);

// Runs fn on the SIP thread, after the commands queued before it; false when the phone is not
// running. The way for the layers above to touch state that only the SIP thread owns.
[[nodiscard]] bool qx_phone_post(std::function<void()> fn);
// True on the SIP thread itself (where fn may run at once instead of being posted).
bool qx_phone_on_sip_thread();

// ---- build limits ----
int qx_phone_max_accounts();
int qx_phone_max_calls();
int qx_phone_ioq_max_handlers();
int qx_phone_fd_setsize_setable();
int qx_phone_dtmf_base_delay();

// ---- lines (accounts) ----
// Adds one registered account; the REGISTER goes out at once and its outcome arrives through on_reg_state.
// 0 with *line_id set, 1 failed (empty server, invalid URI, 32 accounts, phone not running).
[[nodiscard]] int qx_phone_add_line(const char* server, const char* domain, const char* registrar, const char* username,
                                    const char* authname, const char* password, int32_t reg_timeout, int* line_id);
// Unregisters and deletes one line. 0 removed, 1 unknown line.
[[nodiscard]] int qx_phone_remove_line(int line_id);
// There is no sound device; kept for the owner's start sequence.
void qx_phone_mute_local_port();

// ---- calls ----
// accept 1: answer with 200; QX_PHONE_ANSWER_OVERLOADED: refuse with 503 and Retry-After
// (QX_PHONE_RETRY_AFTER_S); otherwise the call is released without any report. 0 or 1.
constexpr int QX_PHONE_ANSWER_OVERLOADED = 2;
constexpr int QX_PHONE_RETRY_AFTER_S = 5;
[[nodiscard]] int qx_phone_answer(int call_id, int accept);
// Hangs up (603 for a ringing incoming call, CANCEL for an unanswered outgoing one, BYE otherwise).
// The end is reported through on_call_ended or on_call_not_accepted. 0 or 1 (no such call).
[[nodiscard]] int qx_phone_hangup(int call_id);
// Places a call through an account. 0 with *call_id set; 1 on an invalid URI, unknown line or full table.
// A call the stack cannot start later ends through on_call_not_accepted.
[[nodiscard]] int qx_phone_make_call(int line_id, const char* uri, int* call_id);
// "sip:" number ["@" domain] [";transport=tls"], validated. 0 with out_uri set, 1 invalid.
[[nodiscard]] int qx_phone_build_uri(const char* domain, const char* number, std::string& out_uri, int tls);
// RFC 4733 digit on a confirmed call ("0123456789*#ABCD"). 0 queued, 1 not confirmed or not a digit.
[[nodiscard]] int qx_phone_send_dtmf(int call_id, char digit);
// The same after delay_ms; done (may be null) runs on the SIP thread after the attempt. A digit whose call
// ends first is not sent, and done runs before the call's end is reported.
[[nodiscard]] int qx_phone_send_dtmf_delayed(int call_id, int delay_ms, char digit, qx_phone_dtmf_done_h done);
// SIP MESSAGE (text/plain) through an account; a digest challenge is answered once. 0 queued, 1 refused.
[[nodiscard]] int qx_phone_send_message(int line_id, const char* uri, const char* text);

// ---- dormant audio and video (no sound device, no video in this server) ----
[[nodiscard]] int qx_phone_connect_call_audio(int call_id);
int qx_phone_set_player(int sound_device);
int qx_phone_reconnect_player();
int qx_phone_set_video_window_pos(int x, int y);
int qx_phone_set_video_window_size(int width, int height);

// ---- queries and pure helpers ----
// Caller number from a SIP address text: the user part, or the dotted host of a URI without one.
// 0 with number set (at most 255 characters), 1 not parsable.
[[nodiscard]] int qx_phone_parse_clip(const char* text, std::string& number);
// 1 when text is a sip: or sips: URI that is safe to place into a request line and headers.
int qx_phone_verify_url(const char* text);
// The line (account) of a live call, or -1.
int qx_phone_call_line(int call_id);
// 1 when the call was answered or reached the confirmed state.
int qx_phone_call_confirmed(int call_id);
// 1 when the call was placed by this side.
int qx_phone_call_outgoing(int call_id);
// Bytes waiting unread in the receive queue of the UDP transport's socket, and the queue's size (0 and 0
// without a UDP transport). The SIP thread.
void qx_phone_rx_backlog(uint32_t* queued, uint32_t* capacity);
