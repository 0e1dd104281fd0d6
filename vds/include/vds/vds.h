// Everything of VDS 1.0 that the provider, the host and the tools share.
#pragma once

#include <vds/base.h>
#include <vds/codes.h>
#include <vds/interfaces.h>
#include <vds/types.h>
