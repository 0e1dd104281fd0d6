// vdsraid serve: the storage console over HTTP (the JSON API under /api/ and the page of
// host/console/), over one load of the registered providers that lives as long as the process.
#pragma once

#include "context.h"

#include <host/service.h>

#include <string>
#include <vector>

namespace vdsraid {

// `words`: "serve" and its options, as typed. Returns the exit status.
int Serve(vdshost::Service& service, const Options& options, const std::vector<std::string>& words);

}  // namespace vdsraid
