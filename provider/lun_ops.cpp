// The LUN operations that change the array: extension, unmasking, deletion.
#include "lun.h"

#include <arraylib/errlog.h>

// Extension is in lun_extend.cpp, SetMask in masking_list.cpp, deletion in lun_delete.cpp.
