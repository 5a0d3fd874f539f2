// libssh, loaded the first time an SSH session is made rather than at every start: libssh brings
// the Kerberos/GSSAPI libraries behind it, which were most of what a one-shot `ferrowind invoke`
// still mapped. These definitions stand in for the libssh functions the SSH client calls and
// forward to the library once it is loaded. When it cannot be loaded, ssh_new answers null (the
// caller's "could not create a session") and every other call fails as libssh's own would.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& ssh() {
  static const halcyra::platform::LazyLibrary library("libssh.so.4");
  return library;
}

}  // namespace

#define HALCYRA_SSH(name) HALCYRA_LAZY_FUNCTION(ssh(), name)

extern "C" {

int ssh_blocking_flush(ssh_session session, int timeout) {
  auto f = HALCYRA_SSH(ssh_blocking_flush);
  return f ? f(session, timeout) : SSH_ERROR;
}

int ssh_channel_change_pty_size(ssh_channel channel, int cols, int rows) {
  auto f = HALCYRA_SSH(ssh_channel_change_pty_size);
  return f ? f(channel, cols, rows) : SSH_ERROR;
}

int ssh_channel_close(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_close);
  return f ? f(channel) : SSH_ERROR;
}

void ssh_channel_free(ssh_channel channel) {
  if (auto f = HALCYRA_SSH(ssh_channel_free)) f(channel);
}

int ssh_channel_get_exit_status(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_get_exit_status);
  return f ? f(channel) : SSH_ERROR;
}

int ssh_channel_is_closed(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_is_closed);
  return f ? f(channel) : SSH_ERROR;
}

int ssh_channel_is_eof(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_is_eof);
  return f ? f(channel) : SSH_ERROR;
}

socket_t ssh_get_fd(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_get_fd);
  return f ? f(session) : SSH_INVALID_SOCKET;
}

int ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  auto f = HALCYRA_SSH(ssh_remove_channel_callbacks);
  return f ? f(channel, cb) : SSH_ERROR;
}

void ssh_set_blocking(ssh_session session, int blocking) {
  if (auto f = HALCYRA_SSH(ssh_set_blocking)) f(session, blocking);
}

void ssh_set_counters(ssh_session session, ssh_counter scounter, ssh_counter rcounter) {
  if (auto f = HALCYRA_SSH(ssh_set_counters)) f(session, scounter, rcounter);
}

int ssh_set_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  auto f = HALCYRA_SSH(ssh_set_channel_callbacks);
  return f ? f(channel, cb) : SSH_ERROR;
}

ssh_channel ssh_channel_new(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_channel_new);
  return f ? f(session) : nullptr;
}

int ssh_channel_open_forward(ssh_channel channel, const char* remotehost, int remoteport,
                             const char* sourcehost, int localport) {
  auto f = HALCYRA_SSH(ssh_channel_open_forward);
  return f ? f(channel, remotehost, remoteport, sourcehost, localport) : SSH_ERROR;
}

int ssh_channel_open_session(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_open_session);
  return f ? f(channel) : SSH_ERROR;
}

int ssh_channel_poll(ssh_channel channel, int is_stderr) {
  auto f = HALCYRA_SSH(ssh_channel_poll);
  return f ? f(channel, is_stderr) : SSH_ERROR;
}

int ssh_channel_read(ssh_channel channel, void *dest, uint32_t count, int is_stderr) {
  auto f = HALCYRA_SSH(ssh_channel_read);
  return f ? f(channel, dest, count, is_stderr) : SSH_ERROR;
}

int ssh_channel_read_nonblocking(ssh_channel channel, void *dest, uint32_t count, int is_stderr) {
  auto f = HALCYRA_SSH(ssh_channel_read_nonblocking);
  return f ? f(channel, dest, count, is_stderr) : SSH_ERROR;
}

int ssh_channel_read_timeout(ssh_channel channel, void* dest, uint32_t count, int is_stderr,
                             int timeout_ms) {
  auto f = HALCYRA_SSH(ssh_channel_read_timeout);
  return f ? f(channel, dest, count, is_stderr, timeout_ms) : SSH_ERROR;
}

int ssh_channel_request_exec(ssh_channel channel, const char *cmd) {
  auto f = HALCYRA_SSH(ssh_channel_request_exec);
  return f ? f(channel, cmd) : SSH_ERROR;
}

int ssh_channel_request_pty_size(ssh_channel channel, const char *term, int cols, int rows) {
  auto f = HALCYRA_SSH(ssh_channel_request_pty_size);
  return f ? f(channel, term, cols, rows) : SSH_ERROR;
}

int ssh_channel_request_shell(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_request_shell);
  return f ? f(channel) : SSH_ERROR;
}

int ssh_channel_request_send_signal(ssh_channel channel, const char *sig) {
  auto f = HALCYRA_SSH(ssh_channel_request_send_signal);
  return f ? f(channel, sig) : SSH_ERROR;
}

int ssh_channel_request_subsystem(ssh_channel channel, const char *subsystem) {
  auto f = HALCYRA_SSH(ssh_channel_request_subsystem);
  return f ? f(channel, subsystem) : SSH_ERROR;
}

int ssh_channel_send_eof(ssh_channel channel) {
  auto f = HALCYRA_SSH(ssh_channel_send_eof);
  return f ? f(channel) : SSH_ERROR;
}

int ssh_channel_write(ssh_channel channel, const void *data, uint32_t len) {
  auto f = HALCYRA_SSH(ssh_channel_write);
  return f ? f(channel, data, len) : SSH_ERROR;
}

void ssh_clean_pubkey_hash(unsigned char **hash) {
  if (auto f = HALCYRA_SSH(ssh_clean_pubkey_hash)) f(hash);
}

int ssh_connect(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_connect);
  return f ? f(session) : SSH_ERROR;
}

void ssh_disconnect(ssh_session session) {
  if (auto f = HALCYRA_SSH(ssh_disconnect)) f(session);
}

int ssh_event_add_session(ssh_event event, ssh_session session) {
  auto f = HALCYRA_SSH(ssh_event_add_session);
  return f ? f(event, session) : SSH_ERROR;
}

int ssh_event_dopoll(ssh_event event, int timeout) {
  auto f = HALCYRA_SSH(ssh_event_dopoll);
  return f ? f(event, timeout) : SSH_ERROR;
}

void ssh_event_free(ssh_event event) {
  if (auto f = HALCYRA_SSH(ssh_event_free)) f(event);
}

ssh_event ssh_event_new(void) {
  auto f = HALCYRA_SSH(ssh_event_new);
  return f ? f() : nullptr;
}

int ssh_event_remove_session(ssh_event event, ssh_session session) {
  auto f = HALCYRA_SSH(ssh_event_remove_session);
  return f ? f(event, session) : SSH_ERROR;
}

void ssh_free(ssh_session session) {
  if (auto f = HALCYRA_SSH(ssh_free)) f(session);
}

const char *ssh_get_error(void *error) {
  auto f = HALCYRA_SSH(ssh_get_error);
  return f ? f(error) : "libssh could not be loaded";
}

int ssh_get_publickey_hash(const ssh_key key, enum ssh_publickey_hash_type type,
                           unsigned char** hash, size_t* hlen) {
  auto f = HALCYRA_SSH(ssh_get_publickey_hash);
  return f ? f(key, type, hash, hlen) : SSH_ERROR;
}

int ssh_get_status(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_get_status);
  return f ? f(session) : SSH_CLOSED_ERROR;
}

int ssh_get_server_publickey(ssh_session session, ssh_key *key) {
  auto f = HALCYRA_SSH(ssh_get_server_publickey);
  return f ? f(session, key) : SSH_ERROR;
}

void ssh_key_free(ssh_key key) {
  if (auto f = HALCYRA_SSH(ssh_key_free)) f(key);
}

const char* ssh_get_cipher_out(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_get_cipher_out);
  return f ? f(session) : nullptr;
}

int ssh_is_connected(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_is_connected);
  return f ? f(session) : 0;
}

ssh_session ssh_new(void) {
  auto f = HALCYRA_SSH(ssh_new);
  return f ? f() : nullptr;
}

int ssh_options_set(ssh_session session, enum ssh_options_e type, const void *value) {
  auto f = HALCYRA_SSH(ssh_options_set);
  return f ? f(session, type, value) : SSH_ERROR;
}

int ssh_pki_import_privkey_file(const char* filename, const char* passphrase,
                                ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey) {
  auto f = HALCYRA_SSH(ssh_pki_import_privkey_file);
  return f ? f(filename, passphrase, auth_fn, auth_data, pkey) : SSH_ERROR;
}

int ssh_session_set_disconnect_message(ssh_session session, const char *message) {
  auto f = HALCYRA_SSH(ssh_session_set_disconnect_message);
  return f ? f(session, message) : SSH_ERROR;
}

int ssh_userauth_kbdint(ssh_session session, const char *user, const char *submethods) {
  auto f = HALCYRA_SSH(ssh_userauth_kbdint);
  return f ? f(session, user, submethods) : SSH_ERROR;
}

int ssh_userauth_kbdint_getnprompts(ssh_session session) {
  auto f = HALCYRA_SSH(ssh_userauth_kbdint_getnprompts);
  return f ? f(session) : SSH_ERROR;
}

const char *ssh_userauth_kbdint_getprompt(ssh_session session, unsigned int i, char *echo) {
  auto f = HALCYRA_SSH(ssh_userauth_kbdint_getprompt);
  return f ? f(session, i, echo) : nullptr;
}

int ssh_userauth_kbdint_setanswer(ssh_session session, unsigned int i, const char *answer) {
  auto f = HALCYRA_SSH(ssh_userauth_kbdint_setanswer);
  return f ? f(session, i, answer) : SSH_ERROR;
}

int ssh_userauth_password(ssh_session session, const char *username, const char *password) {
  auto f = HALCYRA_SSH(ssh_userauth_password);
  return f ? f(session, username, password) : SSH_ERROR;
}

int ssh_userauth_publickey(ssh_session session, const char *username, const ssh_key privkey) {
  auto f = HALCYRA_SSH(ssh_userauth_publickey);
  return f ? f(session, username, privkey) : SSH_ERROR;
}

}  // extern "C"
