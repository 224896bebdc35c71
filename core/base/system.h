// Operating-system failures told in Estonian.
#pragma once

#include <span>
#include <string>

namespace core::base {

// What errno value err means, in Estonian for the failures a user can mend
// ("faili või kausta ei ole", "puudub luba", "kettal pole ruumi", …) and in
// the C library's words for the rest; "tundmatu viga" for 0.
std::string SystemMessage(int err);

// Fills bytes from the system's random source (getrandom): true when every
// byte came from it, false when the source failed.
bool SystemRandom(std::span<unsigned char> bytes);

}  // namespace core::base
