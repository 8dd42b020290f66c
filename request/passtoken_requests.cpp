// Passtoken branches: not served yet. Until they are, a passtoken request
// ends with the codes the host set, and no ACEE is built.
#include "request/passtoken_requests.h"

void req_generate_passtoken(void* request, RequestLocal& local) {
  (void)request;
  (void)local;
}

void req_release_passtoken(void* request, RequestLocal& local) {
  (void)request;
  (void)local;
}

bool req_verify_passtoken(void* request, RequestLocal& local) {
  (void)request;
  (void)local;
  return false;
}

void req_build_acee(void* request, RequestLocal& local) {
  (void)request;
  (void)local;
}
