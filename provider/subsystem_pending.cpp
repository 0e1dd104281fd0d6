// LUN creation and LUN sizing are not offered by this build yet: the subsystem answers as for
// an operation the hardware does not offer. (Drive replacement is in subsystem_replace.cpp.)

#include <arraylib/errlog.h>

#include "subsystem.h"
