// The request side of the daemon: the slot SESSION, the dispatcher and every request handler, whatever
// transport the request came by. Handlers run as coroutines on the runtime's worker threads; each returns exactly one
// Response and takes the session lock only for its work on the session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "protocol/protocol.hpp"
#include "session/session.hpp"

namespace zelk {

// Fills the process-wide slot once; a second call stops the process ("Session already initialized").
void init_session(SharedSession session);
// The slot's holder; an empty slot is a programming error ("Session not initialized").
AsyncRwLock<Session>& session_lock();

// Parses one request line and answers it; never fails. The line must stay alive until the call completes.
boost::asio::awaitable<Response> handle_request(std::string_view line);

// One handler per method.
boost::asio::awaitable<Response> handle_store(request::Store params);
boost::asio::awaitable<Response> handle_clear();
boost::asio::awaitable<Response> handle_status();
boost::asio::awaitable<Response> handle_list();
boost::asio::awaitable<Response> handle_extend(request::Extend params);
boost::asio::awaitable<Response> handle_add_secrets(request::AddSecrets params);
boost::asio::awaitable<Response> handle_run(request::Run params);
boost::asio::awaitable<Response> handle_reveal(request::Reveal params);
boost::asio::awaitable<Response> handle_reveal_confirm(request::RevealConfirm params);
boost::asio::awaitable<Response> handle_reveal_all();
boost::asio::awaitable<Response> handle_reveal_all_confirm(request::RevealAllConfirm params);
boost::asio::awaitable<Response> handle_unlock(request::Unlock params);
boost::asio::awaitable<Response> handle_check_hello();
boost::asio::awaitable<Response> handle_backup_key();
boost::asio::awaitable<Response> handle_migrate(request::Migrate params);

}  // namespace zelk
