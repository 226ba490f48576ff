// URL reservations: which prefix is granted to whom, kept for the user across
// runs in $XDG_STATE_HOME/quorvel/urlacl (~/.local/state/quorvel/urlacl when the
// variable is unset or not absolute).
//
// The store is a text file of "prefix<TAB>descriptor" lines, readable and
// writable by its owner only (0600). Every change happens under an exclusive
// lock on "urlacl.lock" beside it and replaces the file atomically (a temporary
// file renamed over it), so concurrent writers never lose each other's entries
// and a crash never leaves the store half written. Linux enforces no
// descriptor: the store records the grant. Thread- and process-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

// All access for Everyone.
inline constexpr std::string_view kEveryoneDescriptor = "D:(A;;GA;;;S-1-1-0)";

struct TUrlReservation {
  RawUtf8 Prefix;
  RawUtf8 Descriptor;
};

// The store's path, from the environment at the time of the call.
std::string UrlReservationStorePath();

// Deletes the reservation of `prefix` (ASCII case ignored) and, unless
// `onlyDelete`, adds it again with `descriptor`. Returns an empty text on
// success, else what failed ("open /path: Permission denied").
RawUtf8 ReplaceUrlReservation(std::string_view prefix, std::string_view descriptor,
                              bool onlyDelete);

// The reservations in the store, in file order; none when it does not exist.
std::vector<TUrlReservation> ReadUrlReservations();

}  // namespace quorvel::httpapi
