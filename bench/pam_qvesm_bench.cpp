// SPDX-License-Identifier: Apache-2.0
// pam_qvesm under real PAM (pam_wrapper, in the sandbox of tests/pam_qvesm):
// one pam_authenticate that a passtoken passes through
// "auth sufficient pam_qvesm.so" over pam_matrix, against one that a password
// passes through pam_matrix alone. Both include pam_start and pam_end, which
// load and unload the stack's modules every time, as a service that starts a
// handle per sign-on does.
#include <benchmark/benchmark.h>
#include <security/pam_appl.h>
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "token_maker.h"

namespace {

constexpr const char* KEY = "pam-bench-key-0123456789-abcdefghijklmnop";

std::string sandbox_file(const std::string& name) {
  return std::string(std::getenv("QVESM_PAM_SANDBOX")) + "/" + name;
}

std::string pam_matrix_path() {
  std::ifstream in(sandbox_file("pam.d/qvesm"));
  for (std::string word; in >> word;)
    if (word.size() > 13 && word.compare(word.size() - 13, 13, "pam_matrix.so") == 0) return word;
  return {};
}

// The host instance pam_qvesm attaches to: the program's own, removed when it
// ends (pam_qvesm leaves an instance's shared memory to the host).
std::string instance() { return "qvesm-bench-" + std::to_string(getpid()); }

void remove_instance() {
  const std::string prefix = "qvhost." + instance() + ".";
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) shm_unlink(("/" + name).c_str());
    }
    closedir(dir);
  }
}

// The stacks and the configuration, written once into the sandbox.
void write_stacks() {
  const std::string config = sandbox_file("bench.ini");
  std::ofstream(config) << "[Passtoken]\nEnable = self\nDuration = 86400\nSecret = " << KEY << "\n";
  // A key in a file others may read is refused: the file is the owner's alone.
  std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  const std::string matrix = pam_matrix_path();
  std::ofstream(sandbox_file("pam.d/bench-qvesm"))
      << "auth sufficient " QV_PAM_QVESM_PATH " config=" << config << " instance=" << instance()
      << "\n"
      << "auth required " << matrix << "\n";
  std::ofstream(sandbox_file("pam.d/bench-matrix")) << "auth required " << matrix << "\n";
}

// pam_wrapper must be preloaded from the first instruction, and it copies
// the service files when it starts: outside the sandbox the program runs
// itself again inside scripts/pam-sandbox, and there once more after writing
// its stacks.
__attribute__((constructor)) void enter_sandbox(int argc, char** argv) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
  std::vector<char*> args;
  if (std::getenv("QVESM_PAM_SANDBOX") == nullptr) {
    args = {const_cast<char*>(QV_PAM_SANDBOX_SCRIPT), const_cast<char*>("--accounts"),
            const_cast<char*>(QV_PAM_ACCOUNTS), const_cast<char*>("--"), self};
  } else if (std::getenv("QVESM_BENCH_STACKS") == nullptr) {
    write_stacks();
    setenv("QVESM_BENCH_STACKS", "1", 1);
    args = {self};
  } else {
    std::atexit(remove_instance);
    return;
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::perror("exec");
  std::exit(1);
}

int answer(int count, const struct pam_message** messages, struct pam_response** responses,
           void* data) {
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      replies[i].resp = strdup(static_cast<const char*>(data));
  *responses = replies;
  return PAM_SUCCESS;
}

void sign_on(benchmark::State& state, const char* service, const std::string& text) {
  const struct pam_conv conversation = {answer, const_cast<char*>(text.c_str())};
  for (auto _ : state) {
    pam_handle_t* h = nullptr;
    if (pam_start(service, "alice", &conversation, &h) != PAM_SUCCESS) {
      state.SkipWithError("pam_start failed");
      break;
    }
    const int r = pam_authenticate(h, 0);
    pam_end(h, r);
    if (r != PAM_SUCCESS) {
      state.SkipWithError("the sign-on was refused");
      break;
    }
  }
}

void token_ours(benchmark::State& state) {
  sign_on(state, "bench-qvesm",
          token_maker::make("alice", "", static_cast<std::int64_t>(std::time(nullptr)), 0, KEY));
}
void token_pam_matrix(benchmark::State& state) { sign_on(state, "bench-matrix", "alice-secret"); }
// A password on the pam_qvesm stack: pam_qvesm asks, finds no passtoken and
// leaves it to pam_matrix. The same modules are loaded as for a passtoken.
void password_through_qvesm(benchmark::State& state) {
  sign_on(state, "bench-qvesm", "alice-secret");
}

}  // namespace

// Against the stack of pam_matrix alone, and against a password on the same
// stack (which loads the same two modules).
BENCHMARK(token_ours)->Name("pam_authenticate/ours");
BENCHMARK(token_pam_matrix)->Name("pam_authenticate/pam_matrix");
BENCHMARK(token_ours)->Name("pam_authenticate_same_stack/ours");
BENCHMARK(password_through_qvesm)->Name("pam_authenticate_same_stack/pam_matrix");
