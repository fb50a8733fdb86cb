// The data directory's lock: every server process, console or service, holds an exclusive
// flock on "<data dir>/server.lock" for its whole life, so that tools which replace files in
// the data directory (database import or migration) can see that a server uses it.
#pragma once

constexpr char SERVICE_DATA_LOCK_FILE[] = "server.lock";

// Takes the lock of the directory without waiting. The lock file is for its owner only (0600,
// an older one is set so). Returns the descriptor that holds it (keep it open), or -1 with errno
// EWOULDBLOCK when another process holds it, or why the file cannot be opened.
[[nodiscard]] int service_data_lock_acquire(const char* dir);

// Releases a lock taken by service_data_lock_acquire (-1 is ignored).
void service_data_lock_release(int fd);

// 1 when some process (this one included) holds the directory's lock, else 0.
int service_data_lock_held(const char* dir);
