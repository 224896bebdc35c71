#include "core/analysis/analysis.h"
