// SPDX-License-Identifier: Apache-2.0
// The host contract across Windows processes: this program starts itself
// again as a second host process of the same instance (the role is passed in
// the environment), which shares the parent's blocks and lock; a second
// process ended while holding the lock leaves it abandoned, and the parent
// takes it over.
#include "host/host.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char role_variable[] = "QVHOST_TEST_ROLE";
const char instance_variable[] = "QVHOST_TEST_INSTANCE";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string event_name(const std::string& instance) { return "qvhost-test-held-" + instance; }

// Starts this program in a role; the handle of the new process, or null.
HANDLE start(const char* role, const std::string& instance) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string command = std::string("\"") + path + "\" --gtest_filter=SecondProcess.Plays";
  SetEnvironmentVariableA(role_variable, role);
  SetEnvironmentVariableA(instance_variable, instance.c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &si, &pi);
  SetEnvironmentVariableA(role_variable, nullptr);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

DWORD wait_exit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 999;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

std::unique_ptr<qvhost::Host> make_host(const std::string& instance) {
  qvhost::HostOptions options;
  options.instance = instance;
  static qvhost::CaptureSink log;
  options.log = &log;
  std::string error;
  return qvhost::Host::create(options, &error);
}

// The second process. Exit codes: 0 done, 10 and up a step that failed.
TEST(SecondProcess, Plays) {
  const std::string role = env(role_variable);
  if (role.empty()) GTEST_SKIP() << "runs only as the second process of another test";
  auto host = make_host(env(instance_variable));
  if (!host) ExitProcess(10);
  if (role == "write") {
    void* p = nullptr;
    if (host->shared_memory("#QV--Stubs", 1280, &p) != 0) ExitProcess(11);
    if (static_cast<char*>(p)[0] != 'P') ExitProcess(12);  // the parent's block, not a new one
    std::memcpy(static_cast<char*>(p) + 100, "from the child", 15);
    ExitProcess(0);
  }
  if (role == "hold") {
    if (host->lock("#SPT", "Ticket", 6) != 0) ExitProcess(13);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name(env(instance_variable)).c_str());
    if (held == nullptr) ExitProcess(14);
    SetEvent(held);
    Sleep(INFINITE);  // ended from outside, holding the lock
  }
  ExitProcess(20);
}

std::string unique_instance(const char* what) {
  return std::string("pw-") + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Processes, OneBlockPerNameAcrossProcesses) {
  const std::string instance = unique_instance("block");
  auto host = make_host(instance);
  ASSERT_TRUE(host);
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#QV--Stubs", 1280, &p), 0);
  for (int i = 0; i < 1280; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], 0) << i;
  static_cast<char*>(p)[0] = 'P';
  HANDLE child = start("write", instance);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(wait_exit(child), 0u);
  EXPECT_STREQ(static_cast<char*>(p) + 100, "from the child");
}

// Starts a child of the instance that takes the lock and keeps it, and
// returns once it says it holds it (*child null when it did not get there).
void start_holder(const std::string& instance, HANDLE* held, HANDLE* child) {
  *child = nullptr;
  *held = CreateEventA(nullptr, TRUE, FALSE, event_name(instance).c_str());
  ASSERT_NE(*held, nullptr);
  HANDLE started = start("hold", instance);
  ASSERT_NE(started, nullptr);
  HANDLE both[2] = {*held, started};
  // The child either says it holds the lock or ends early (a failed step).
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
  *child = started;
}

TEST(Processes, LockOfAnEndedHolderIsTakenOver) {
  const std::string instance = unique_instance("lock");
  auto host = make_host(instance);
  ASSERT_TRUE(host);
  HANDLE held = nullptr, child = nullptr;
  start_holder(instance, &held, &child);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(host->try_lock("#SPT", "Ticket", 6), 0);
  ASSERT_TRUE(TerminateProcess(child, 77));
  EXPECT_EQ(wait_exit(child), 77u);
  EXPECT_EQ(host->try_lock("#SPT", "Ticket", 6), 1);
  EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->lock("#SPT", "Ticket", 6), 0);
  EXPECT_EQ(host->unlock("#SPT", "Ticket", 6), 0);
  CloseHandle(held);
}

// A named mutex does not tell its owner; the lock's record beside it does, so
// a waiter that gives up names the process it waited for and for how long.
TEST(Processes, WaiterNamesTheProcessThatHoldsTheLock) {
  const std::string instance = unique_instance("stuck");
  auto host = make_host(instance);
  ASSERT_TRUE(host);
  HANDLE held = nullptr, child = nullptr;
  start_holder(instance, &held, &child);
  ASSERT_NE(child, nullptr);
  const DWORD child_pid = GetProcessId(child);
  qvhost::store_test_set_lock_wait(300);
  EXPECT_EQ(host->lock("#SPT", "Ticket", 6), 1);
  qvhost::store_test_set_lock_wait(0);
  const std::string why = host->take_service_error();
  EXPECT_NE(why.find("not released within 0.3 seconds"), std::string::npos) << why;
  EXPECT_NE(why.find("held by process " + std::to_string(child_pid) + " for "), std::string::npos)
      << why;
  ASSERT_TRUE(TerminateProcess(child, 77));
  EXPECT_EQ(wait_exit(child), 77u);
  CloseHandle(held);
}

// The named objects let in only their user, SYSTEM and the Administrators.
TEST(Objects, BlockIsForItsUserSystemAndAdministratorsOnly) {
  const std::string instance = unique_instance("acl");
  auto host = make_host(instance);
  ASSERT_TRUE(host);
  void* p = nullptr;
  ASSERT_EQ(host->shared_memory("#acl", 64, &p), 0);
  HANDLE h = OpenFileMappingA(READ_CONTROL, FALSE, ("qvhost." + instance + ".m._23acl").c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open the block";
  std::vector<std::string> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(&allowed->SidStart, &text));
    trustees.emplace_back(text);
    LocalFree(text);
  }
  LocalFree(sd);
  CloseHandle(h);
  ASSERT_EQ(trustees.size(), 3u);
  EXPECT_EQ(trustees[0], "S-1-5-18");      // SYSTEM
  EXPECT_EQ(trustees[1], "S-1-5-32-544");  // Administrators
  EXPECT_EQ(trustees[2].rfind("S-1-5-21-", 0), 0u) << trustees[2];  // this user
}

// A block someone else made first (here: one whose owner is SYSTEM) is refused.
TEST(Objects, BlockMadeByAnotherOwnerIsRefused) {
  const std::string instance = unique_instance("squat");
  const std::string name = "qvhost." + instance + ".m._23squat";
  HANDLE squat = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(squat, nullptr);
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &system));
  ASSERT_EQ(SetSecurityInfo(squat, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr,
                            nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(system);
  auto host = make_host(instance);
  ASSERT_TRUE(host);
  void* p = nullptr;
  EXPECT_EQ(host->shared_memory("#squat", 64, &p), 3);
  const std::string why = host->take_service_error();
  EXPECT_NE(why.find(name), std::string::npos) << why;
  EXPECT_NE(why.find("made by another user"), std::string::npos) << why;
  // What the store saw of it: the owner it found, beside this process's user.
  EXPECT_NE(why.find("owner S-1-5-18, this process's user S-1-5-"), std::string::npos) << why;
  CloseHandle(squat);
}

}  // namespace
