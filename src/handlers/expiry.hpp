// The expiry wipe: a timer at the session's expiry instant (re-armed whenever store, extend or clear moves it)
// that takes the write lock and wipes the expired session's values, key and challenges from memory. Clients see
// nothing of it: an expired session already answers as none. Start-up calls init_expiring_session() once on
// the main thread instead of init_session(); the timer runs on a strand of the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zelk {

// Fills SESSION with a fresh session whose expiry is wiped on time.
void init_expiring_session(boost::asio::any_io_executor executor);

}  // namespace zelk
