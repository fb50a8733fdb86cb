// The login session record, private to the session module (tests build
// their fixtures with it). A connection holds its session as an opaque
// DP_SESSION*; every field here is written by dp_session.cpp alone, and the
// other modules read them through the session_* queries.
//
// Thread: network thread only.
#pragma once

#include <cstdint>

#include "server/dp/dp_auth.h"
#include "server/dp/dp_session.h"

// The rights last read for a login, and the identity and rights
// generation they were read for.
struct DP_SESSION_RIGHTS {
  DP_AUTH_SUBJECT subject;
  uint64_t generation = 0;  // 0: never read
  int32_t user_id = 0;
  int32_t lift_id = 0;
};

struct DP_SESSION {
  int32_t state = SESSION_CONNECTED;   // SESSION_STATE; closed also while its connection is closing
  int32_t user_id = 0;                 // USER id of a user or communicator login
  int32_t lift_id = 0;                 // LIFT id of a lift login
  int32_t communicator_id = 0;         // USER id of a communicator login
  uint32_t user_flags = 0;             // USER.user_flags of the logged-in user
  int failed_logins = 0;               // refused logins on this connection
  uint32_t unauthenticated_since = 0;  // ms tick: started, or dropped back by a version request
  DP_SESSION_RIGHTS rights;            // the rights last read for this login
};
