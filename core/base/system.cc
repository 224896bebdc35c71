/*
 * Turns errno values into Estonian messages and fills buffers from getrandom; both are plain
 * functions with no shared state.
 */
#include "core/base/system.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace core::base {

std::string SystemMessage(int err) {
  switch (err) {
    case 0: return "tundmatu viga";
    case ENOENT: return "faili või kausta ei ole";
    case ENOTDIR: return "tee osa ei ole kaust";
    case EISDIR: return "see on kaust, mitte fail";
    case EACCES:
    case EPERM: return "puudub luba";
    case ENOSPC: return "kettal pole ruumi";
#ifdef EDQUOT
    case EDQUOT: return "kettakvoot on täis";
#endif
    case EROFS: return "failisüsteem on ainult lugemiseks";
    case ENAMETOOLONG: return "nimi on liiga pikk";
    case EEXIST: return "fail on juba olemas";
    case EMFILE:
    case ENFILE: return "liiga palju avatud faile";
    case EIO: return "sisend-väljundviga";
    case EXDEV: return "faili ei saa teisele failisüsteemile ümber nimetada";
    default: break;
  }
  return std::strerror(err);
}

bool SystemRandom(std::span<unsigned char> bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the rest; a return of 0 counts as failure so the loop cannot spin.
    const ssize_t k = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace core::base
