#include "core/guard/guard.h"
