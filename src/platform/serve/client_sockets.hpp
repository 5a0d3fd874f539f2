// The sockets of the back end's own client connections (HTTP exchanges, database servers), held
// from their connect until their owner closes them, so that the back end's end can shut every
// one still open (a read or a connect waiting on its peer returns at once, and the call fails)
// and refuse any made after it.
#pragma once

#include <stop_token>

namespace halcyra::platform {

// Holds the socket for its owner (the handle that will close it). False once the end has begun:
// the socket is then shut at once, and the caller gives the connection up.
bool hold_client_socket(int fd, const void* owner);
// Before the owner closes it: the end never shuts a number another descriptor took. A socket
// held for another owner (a number reused since) stays held.
void release_client_socket(int fd, const void* owner);
// The end: every socket held is shut, and every later one refused. Called once, by the end.
void end_client_sockets();
bool client_sockets_ended();
// Raised by the end: for a connect that waits inside a library before it has a socket to hold
// (a database handshake), beside the caller's own limit.
std::stop_token client_sockets_end_stop();

}  // namespace halcyra::platform
