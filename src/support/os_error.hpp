// Texts for operating-system errors as clients and logs show them: "Permission denied (os error 13)", and the
// detailed form start-up failures print: Os { code: 13, kind: PermissionDenied, message: "Permission denied" }.
// Pure.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace zelk {

std::string os_error_text(int err);
std::string os_error_text(const boost::system::error_code& ec);
std::string os_error_detail(int err);

}  // namespace zelk
