// Stands in for the request entry until it is built: decides nothing, so the
// host's own "no decision" codes stay in the request.
#include "request/request.h"

extern "C" int esm_request(void*) { return 0; }
