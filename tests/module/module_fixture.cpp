// SPDX-License-Identifier: Apache-2.0
#include "tests/passtoken/test_facility.h"
#include "tests/passtoken/test_key.h"
#include "tests/platform/private_file.h"
#include "module_fixture.h"

#include "store/store.h"
#include "platform/alloc.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

namespace {
std::atomic<int> serial{0};

std::string unique_name() {
  static const unsigned seed = std::random_device{}();
  return "mt" + std::to_string(seed) + "-" + std::to_string(++serial);
}
}  // namespace

std::string ModuleFixture::initial_key_;

void ModuleFixture::SetUp() {
  module_state().settings = RequestSettings{};
  reset_with_test_builtin_key();
  // The key a fresh facility holds: the build's default key.
  initial_key_ = installed_key();
  plat_test_fail_alloc(0);
  dir = std::filesystem::temp_directory_path() / ("qvesm-" + unique_name());
  std::filesystem::create_directories(dir);
  std::string error;
  module = qvhost::Module::from_descriptor(module_descriptor(), &error);
  ASSERT_TRUE(module) << error;
}

void ModuleFixture::TearDown() {
  plat_test_fail_alloc(0);
  host.reset();
  // The host keeps a used-token record past the instance's last process; a
  // test's instances go whole with the test.
  for (const std::string& instance : instances_) {
    std::string ignored_why;
    qvhost::remove_instance_objects(instance, &ignored_why);
  }
  instances_.clear();
  reset_with_test_builtin_key();
  module_state().settings = RequestSettings{};
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string ModuleFixture::write_file(const std::string& name, const std::string& bytes) {
  const auto path = dir / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // As a key file (or a configuration with a key in it) must be kept: for its owner only.
  EXPECT_TRUE(test_files::make_private(path.string())) << path;
  return path.string();
}

void ModuleFixture::configure(const std::string& ini_text) {
  make_host(write_file("qvesm.ini", ini_text));
}

void ModuleFixture::make_host(const std::string& config_path) {
  host.reset();
  qvhost::HostOptions options;
  options.instance = unique_name();
  instances_.push_back(options.instance);
  options.config_path = config_path;
  options.log = &log;
  std::string error;
  host = qvhost::Host::create(options, &error);
  ASSERT_TRUE(host) << error;
}

int ModuleFixture::init() {
  if (!host) make_host();
  return module->init(*host);
}

int ModuleFixture::init_with(const ManagerServices* services, void* init_block) {
  if (!host) make_host();
  return module->init(host.get(), init_block, services);
}

std::string ModuleFixture::installed_key() {
  if (test_pt().keys[PT_SLOT_CURRENT].bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(test_pt().keys[PT_SLOT_CURRENT].bytes), test_pt().keys[PT_SLOT_CURRENT].length);
}

std::string ModuleFixture::default_key() { return initial_key_; }

bool ModuleFixture::lock_is_free() {
  // From another thread: a Windows mutex would let its own holder in again.
  int taken = -1;
  std::thread probe([&] {
    taken = host->try_lock("#SPT", "Ticket", 6);
    if (taken == 1) host->unlock("#SPT", "Ticket", 6);
  });
  probe.join();
  return taken == 1;
}
