// SPDX-License-Identifier: Apache-2.0
#include "qvhost/cli.h"

namespace qvhost::cli {

// Sends one request to the module and gathers the outcome in an Answer, which the helpers below
// use to read a passtoken or hand one back.
Answer send(Context& context, const RequestSetup& setup) {
  auto request = context.host.make_request(setup);
  context.host.take_service_error();  // a failure of an earlier request is no news here
  context.module.request(*request);
  Answer answer{request->codes(), context.host.take_service_error(), request->acee(),
                request->data(), request->data_length()};
  // After a host failure the module's verdict is dropped, even a success.
  if (!answer.host_error.empty()) answer.codes = Codes{};
  return answer;
}

std::string passtoken_of(const Answer& answer) {
  if (!answer.codes.succeeded() || answer.data == nullptr ||
      answer.data_length != QV_PASSTOKEN_LENGTH)
    return {};
  return std::string(static_cast<const char*>(answer.data), answer.data_length);
}

// The pointer must be the one a generate answer carried, not a copy of its text.
Answer release_text(Context& context, void* text) {
  RequestSetup setup;
  setup.kind = REQ_KIND_RELEASE;
  setup.data = text;
  setup.data_length = QV_PASSTOKEN_LENGTH;
  return send(context, setup);
}

}  // namespace qvhost::cli
