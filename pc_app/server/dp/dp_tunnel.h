// Tunnels: a desktop client (or a communicator) talks to a lift device that
// is connected over the Data protocol as if the two were connected directly.
//
// A tunnel is two cross-linked TUNNEL rows of the runtime database, one per
// end; each end's row id is the tunnel id its connection puts in the message
// header. Every received message with a non-zero tunnel id is passed
// unchanged to the other end, only the tunnel id being exchanged
// (dp_tunnel_forward, run by the dispatcher before anything else).
//
// Requests (transaction id at body+4, registered under the client's id):
//   512 open   body 22: u32 len, u32 transaction id, u16, u32 lift id at 14
//              -> 0x8200 {u32 0, u16 own tunnel id}; the lift gets a 512
//                 {u32 0, u32 transaction id, u16 its tunnel id, zeros}
//   513 close  body 10: u32 10, u32 transaction id, u16 own tunnel id
//              -> 0x8201 {u32 0, u16 0}; the peer gets a 513
//                 {u32 0, u32 transaction id, u16 its tunnel id}
// The peer's answer is reported to the requester as message 4 (accepted,
// {u32 8, u32 transaction id}) or 5 (refused, the peer's code and text),
// which the requester acknowledges with DP_MSG_OK.
//
// Who may open: a logged-in user or communicator whose current USER row is
// admin or whose ROLE row holds lift_management or an unplanned_actions_*
// right (read per request); the lift id must be > 0 and name a connection
// logged in as that lift. Tunnel ids are u16 on the wire: an open whose rows
// would get larger ids is refused.
//
// While the peer's answer is awaited, the requester's transaction is also
// entered in the peer's manager; only answers reach it there. Whichever
// connection closes first, the core drops the entry and the owner releases
// the transaction once.
//
// Thread: network thread only.
#pragma once

#include <cstdint>
#include <string>

#include "server/dp/dp_transaction.h"

struct TCP_CLIENT;

// Largest tunnel id a message header can carry.
constexpr int32_t TUNNEL_MAX_ID = 65535;

// 1 when the message names no tunnel (dispatch goes on); 0 when it was
// forwarded to the other end or refused here (33 "unknown tunnel", 35
// "client not connected", answered on the sender's own link).
int dp_tunnel_forward(TCP_CLIENT* session, const DP_RX& message, DP_TRANSACTION_MANAGER* manager);

// 1 when the session may open tunnels (see above); 0 otherwise.
int tunnel_may_open(const TCP_CLIENT* session);

// Creates the two rows of a tunnel from the session to the connection logged
// in as the lift. 0 done; 1 failed with 35 "client not connected" (logged).
int tunnel_open_to_lift(TCP_CLIENT* session, int32_t lift_id, int32_t* tunnel_id, int32_t* lift_tunnel_id,
                        int32_t* lift_conn_id, int32_t* code, std::string* text);

// Deletes both rows of the session's tunnel end. 0 done with the other end's
// id and CONNECTION id; 1 failed with 33 "unknown tunnel" (logged) when the
// row is missing or belongs to another connection.
int tunnel_close(TCP_CLIENT* session, int32_t tunnel_id, int32_t* other_tunnel_id, int32_t* other_conn_id,
                 int32_t* code, std::string* text);

// Constructors of the server-side transactions of requests 512 and 513.
DP_TRANSACTION* tunnel_open_server(DP_TRANSACTION_MANAGER* manager);
DP_TRANSACTION* tunnel_close_server(DP_TRANSACTION_MANAGER* manager);

// The server's own 513 telling a peer that the other end of its tunnel went
// away; registered on the peer's manager.
DP_TRANSACTION* tunnel_close_client(uint16_t tunnel_id);

// Deletes every tunnel of a closing connection and sends each other end a
// 513 (the connection asks for it as it closes, TCP_CLIENT_EVENTS::releasing).
void tunnel_close_connection(TCP_CLIENT* client);

// Registers requests 512 and 513 with the dispatcher (done once at start;
// calling it again is harmless).
void dp_tunnel_register_requests();
