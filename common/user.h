// user.h
// User-database lookup by user ID, through a buffer of its own per call. Used
// by the main thread at start-up; any thread could call it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace common {

// The entry's user name. Errors: "user: unknown userid N" when the database has
// no entry, "user: lookup userid N: <system text>" when the lookup itself fails.
std::expected<std::string, std::string> lookup_user_name(uid_t uid);

}  // namespace common
