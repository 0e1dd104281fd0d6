/* The library headers are C headers: they must compile as C on their own. */
#include "arraylib/decode.h"
#include "arraylib/errlog.h"
#include "arraylib/r7api.h"

typedef char r7_status_is_32_bits[sizeof(R7_E_NOT_ENOUGH_SPACE) == 4 ? 1 : -1];
