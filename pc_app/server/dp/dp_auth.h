// Who may read and write which configuration table over the Data protocol,
// and which fields of a row a reader may see.
//
// The gate of dp_session only tells a logged-in session from one that is not.
// This step runs after it for every configuration request: it checks the
// operation against the table's rule (one table in dp_auth.cpp) with the
// session's rights. Those are read from its USER row and that user's ROLE
// row once, and read again after any change of a USER or ROLE row was
// dispatched (dp_auth_rights_changed), so a changed role counts from the
// request after the dispatching turn and a deleted user is refused from
// then on.
//   - Admin (user_flags bit 0 of the current USER row) may do everything.
//   - Lift sessions read only TIME and their own LIFT row and write nothing.
//   - Users and communicators read every table; a write needs the table's
//     right in the ROLE row.
// Secret fields (passwords, certificates) are sent in clear only to admin,
// to the row's own user and to holders of the table's write right; everyone
// else gets them zero-filled. An update whose secret field is zero-filled
// keeps the stored value, so a reader that saw the masked row can still
// write it back.
//
// Thread: network thread (reads the databases through the typed access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum DP_AUTH_OP : int32_t {
  DP_AUTH_READ = 0,
  DP_AUTH_INSERT = 1,
  DP_AUTH_UPDATE = 2,
  DP_AUTH_REMOVE = 3,
};

// The session as the authorisation sees it for one request.
struct DP_AUTH_SUBJECT {
  bool known = false;  // a current USER row, or a lift login
  bool admin = false;
  bool lift = false;  // a lift login
  int32_t user_id = 0;
  int32_t lift_id = 0;
  uint32_t rights = 0;  // DP_RIGHT_* bits held through the ROLE row
};

// The subject of a login (user_id for users and communicators, else
// lift_id), read from its USER and ROLE rows. A user whose row is gone is not
// known (every check refuses). The session keeps what it read and reads again
// when dp_auth_generation has moved since.
DP_AUTH_SUBJECT dp_auth_load(int32_t user_id, int32_t lift_id);

// Counts the dispatched USER and ROLE changes (dp_auth_rights_changed).
uint64_t dp_auth_generation();

// A USER or ROLE row changed: every session reads its rights again on its
// next request. The change-notification sink calls it on the network thread.
void dp_auth_rights_changed();

// 1 when the subject may do op on the table. record is the row a write
// carries (insert, update; nullptr otherwise), row_id the row a read or
// remove addresses. The update of one's own USER row reads the stored row.
int dp_auth_check(const DP_AUTH_SUBJECT& subject, int32_t op, int table_type, const uint8_t* record, int32_t row_id);

// Zero-fills the secret fields of count rows (row_size bytes each) of the
// table unless the subject may see them.
void dp_auth_mask_rows(const DP_AUTH_SUBJECT& subject, int table_type, uint8_t* rows, size_t count, size_t row_size);

// For an update: every secret field of the record that is all zero gets the
// value of the stored row (when there is one).
void dp_auth_keep_secrets(int table_type, uint8_t* record, size_t row_size);
