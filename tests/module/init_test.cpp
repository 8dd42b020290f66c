// SPDX-License-Identifier: Apache-2.0
// esm_init through the reference host and real INI files: every setting, its
// accepted values and its defaults; the failures and their messages.
#include "tests/passtoken/test_facility.h"
#include "module_fixture.h"
#include "tests/passtoken/test_key.h"

#include <ostream>

#include "platform/alloc.h"

#include <cstring>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Runs init over INI text the tests write and checks its result code, the settings left in
// module_state() and test_pt(), and the log lines together. configure() comes before init();
// init_with() is used where a test passes its own services or init block. A bad Enable or Duration
// costs a warning and falls back to a default, and a key that cannot be used leaves passtokens
// without a key, but init still returns 0. A bad Type, refused storage, missing services or
// missing shared memory make it fail.
constexpr const char* bad_type_text = "Unrecognized logon type specified in configuration";

bool logged_initialized(const qvhost::CaptureSink& log) {
  // Used both ways: the line has to be there after a successful init and must be absent after a
  // failed one.
  return log.contains(1000, 0, "QV ESM initialized");
}

// How many lines of severity 4 init wrote: each setting not taken gives one.
int warnings(const qvhost::CaptureSink& log) {
  int n = 0;
  // The conditional binds tighter than +=, so each entry adds 1 or 0 to n.
  for (const auto& e : log.entries()) n += e.severity == 4 ? 1 : 0;
  return n;
}

// ---- "Operation"/"Type" ---------------------------------------------------------

struct TypeCase {
  const char* value;
  int result;
  // Filled in for failures too: a refused value must leave the default 3 in place.
  int logon_type;
};
std::ostream& operator<<(std::ostream& out, const TypeCase& c) { return out << "Type=" << c.value; }

// Also serves plain TEST_F tests. Those must not call GetParam(), because a parameter exists only
// in TEST_P runs.
class LogonType : public ModuleFixture, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(LogonType, SelectsTheTypeOrFails) {
  const TypeCase c = GetParam();
  configure(std::string("[Operation]\nType = ") + c.value + "\n");
  EXPECT_EQ(init(), c.result);
  EXPECT_EQ(module_state().settings.logon_type, c.logon_type);
  if (c.result == 4) {
    // The failure message is the only line, so init neither warned before it nor went on to report
    // success.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_TRUE(log.contains(1010, 8, bad_type_text));
  } else {
    EXPECT_TRUE(logged_initialized(log));
  }
}

// "networks" and "net" rule out a match by prefix in either direction. "2" is the number stored
// for interactive, yet only the word is accepted.
INSTANTIATE_TEST_SUITE_P(Values, LogonType,
                         ::testing::Values(TypeCase{"network", 0, 3}, TypeCase{"NETWORK", 0, 3},
                                           TypeCase{"Network", 0, 3},
                                           TypeCase{"interactive", 0, 2},
                                           TypeCase{"INTERACTIVE", 0, 2},
                                           TypeCase{"batch", 4, 3}, TypeCase{"networks", 4, 3},
                                           TypeCase{"net", 4, 3}, TypeCase{"2", 4, 3}));

TEST_F(LogonType, AbsentKeepsNetwork) {
  // The section exists and holds another key, so what is tested is a missing Type and not a
  // missing section.
  configure("[Operation]\nDomain = CORP\n");
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(module_state().settings.logon_type, 3);
}

TEST_F(LogonType, EmptyValueIsNotAType) {
  // A key with nothing after the equals sign counts as given, so it fails like any unknown type,
  // whereas an absent key keeps the default.
  configure("[Operation]\nType =\n");
  EXPECT_EQ(init(), 4);
  EXPECT_TRUE(log.contains(1010, 8, bad_type_text));
}

TEST_F(LogonType, BadTypeStopsBeforeThePasstokenKeys) {
  const std::string secret = write_file("secret.bin", "file key");
  // Each passtoken setting here differs from its default, such as Duration 30 against 60, so
  // reading any of them before the failure on Type would show in the checks below.
  configure("[Operation]\nDomain = CORP\nType = batch\n"
            "[Passtoken]\nEnable = yes\nSecretFile = " + secret + "\nSecret = text key\nDuration = 30\n");
  EXPECT_EQ(init(), 4);
  // What was read before the failure stays; nothing after it was read.
  EXPECT_STREQ(module_state().settings.default_domain, "CORP");
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
  EXPECT_EQ(test_pt().settings.duration, 60);
  EXPECT_EQ(installed_key(), default_key());
  EXPECT_EQ(test_pt().table, nullptr);
  EXPECT_FALSE(logged_initialized(log));
  // The host was never called on behalf of the facility, which fits the null table above.
  EXPECT_EQ(host->host_defined_calls(), 0);
}

// ---- "Operation"/"Domain" and "PamService" ------------------------------------------

TEST_F(ModuleFixture, DomainIsTheHostsTextItself) {
  configure("[Operation]\nDomain = CORP.EXAMPLE\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(module_state().settings.default_domain, "CORP.EXAMPLE");
  // The setting is the pointer the host handed out, not a copy.
  void* handle = nullptr;
  const char* value = nullptr;
  ASSERT_EQ(host->open_config((dir / "qvesm.ini").string().c_str(), &handle), 0);
  ASSERT_EQ(host->config_value(handle, "Operation", "Domain", &value), 0);
  // Compares the two addresses: a second lookup of the same key must return the very pointer init
  // stored. The setting is therefore good only as long as the host keeps its configuration text
  // alive.
  EXPECT_EQ(module_state().settings.default_domain, value);
}

TEST_F(ModuleFixture, DefaultsWithoutKeys) {
  // The file opens and has a section, just none that init looks for, so the defaults below come
  // from missing keys and not from a missing file.
  configure("[Other]\nKey = value\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(module_state().settings.default_domain, ".");
  EXPECT_EQ(module_state().settings.logon_type, 3);
  EXPECT_STREQ(module_state().settings.pam_service, "qvesm");
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
  EXPECT_EQ(test_pt().settings.duration, 60);
  EXPECT_EQ(installed_key(), default_key());
  EXPECT_TRUE(logged_initialized(log));
}

#ifndef _WIN32
TEST_F(ModuleFixture, PamServiceNamesTheStack) {
  // Tested only off Windows, which has no PAM. The setting's default is still checked in every
  // build by DefaultsWithoutKeys.
  configure("[Operation]\nPamService = login-qv\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(module_state().settings.pam_service, "login-qv");
}

TEST_F(ModuleFixture, EmptyPamServiceKeepsTheDefault) {
  configure("[Operation]\nPamService =\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(module_state().settings.pam_service, "qvesm");
  // Unlike an empty Type, an empty PamService does not stop init; it costs one warning that names
  // the value used instead.
  EXPECT_TRUE(log.contains(1011, 4, "PamService = \"\" not taken (empty): the PAM service qvesm is used"));
}
#endif

TEST_F(ModuleFixture, SectionAndKeyNamesIgnoreCase) {
  configure("[OPERATION]\ndomain = LOWER\n[passtoken]\nENABLE = self\n");
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(module_state().settings.default_domain, "LOWER");
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_SELF);
}

// ---- "Passtoken"/"Enable" -------------------------------------------------------------

struct EnableCase {
  const char* value;
  PasstokenMode mode;
  // Tells apart the two ways to end up disabled: "no" asks for it silently, while "true" is not
  // understood and is reported.
  bool taken;  // false: not a value of Enable, logged once
};
std::ostream& operator<<(std::ostream& out, const EnableCase& c) { return out << "Enable=" << c.value; }

class Enable : public ModuleFixture, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(Enable, ChoosesTheModeAndSaysWhenAValueIsNotTaken) {
  // The Secret is there so that the warning about a missing key cannot add to the count of
  // warnings below.
  configure(std::string("[Passtoken]\nEnable = ") + GetParam().value + "\nSecret = k\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().settings.mode, GetParam().mode);
  // The facility starts exactly when passtokens are on.
  EXPECT_EQ(test_pt().table != nullptr, GetParam().mode != PT_MODE_DISABLED);
  // Starting the facility makes one call to the host; a disabled mode makes none.
  EXPECT_EQ(host->host_defined_calls(), GetParam().mode != PT_MODE_DISABLED ? 1 : 0);
  EXPECT_TRUE(logged_initialized(log));
  const std::string line = std::string("Enable = \"") + GetParam().value +
                           "\" not taken (not self, any, yes, no or off): passtokens are off";
  // Checked in both directions: the line must appear for a refused value and must not appear for
  // an accepted one.
  EXPECT_EQ(log.contains(1011, 4, line), !GetParam().taken);
  EXPECT_EQ(warnings(log), GetParam().taken ? 0 : 1);
}

// "yes" means the same as "any". "selfish" shows that the whole word is compared, and the empty
// value is reported like any other unknown one.
INSTANTIATE_TEST_SUITE_P(Values, Enable,
                         ::testing::Values(EnableCase{"self", PT_MODE_SELF, true},
                                           EnableCase{"SELF", PT_MODE_SELF, true},
                                           EnableCase{"any", PT_MODE_ANY, true},
                                           EnableCase{"Any", PT_MODE_ANY, true},
                                           EnableCase{"yes", PT_MODE_ANY, true},
                                           EnableCase{"Yes", PT_MODE_ANY, true},
                                           EnableCase{"YES", PT_MODE_ANY, true},
                                           EnableCase{"no", PT_MODE_DISABLED, true},
                                           EnableCase{"OFF", PT_MODE_DISABLED, true},
                                           EnableCase{"true", PT_MODE_DISABLED, false},
                                           EnableCase{"1", PT_MODE_DISABLED, false},
                                           EnableCase{"selfish", PT_MODE_DISABLED, false},
                                           EnableCase{"", PT_MODE_DISABLED, false}));

// ---- "Passtoken"/"Duration" -------------------------------------------------------------

struct DurationCase {
  const char* value;
  int duration;
};
std::ostream& operator<<(std::ostream& out, const DurationCase& c) {
  return out << "Duration=" << c.value;
}

// Shared by the value table and by a plain TEST_F, which has no parameter to read.
class Duration : public ModuleFixture, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(Duration, TakesOnlyPlainSecondsUpToADay) {
  configure(std::string("[Passtoken]\nEnable = self\nSecret = k\nDuration = ") + GetParam().value +
            "\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().settings.duration, GetParam().duration);
  // Works out from the expected number whether the text was accepted: "0030" expects 30 and counts
  // as taken, while "86401" expects the fallback of 60 and does not.
  const bool taken = std::string(GetParam().value) != "" && GetParam().duration != 60;
  const std::string line = std::string("Duration = \"") + GetParam().value +
                           "\" not taken (not whole seconds in 1..86400): 60 seconds are used";
  // "60" is both a valid value and the fallback, so the rule above would count it as refused and
  // expect a warning. Its log is left unchecked for that reason.
  if (std::string(GetParam().value) != "60") {
    EXPECT_EQ(log.contains(1011, 4, line), !taken);
    EXPECT_EQ(warnings(log), taken ? 0 : 1);
  }
}

// The ends of the range, 1 and 86400, are accepted, and their neighbours 0 and 86401 are not.
// "0030" is decimal 30, not octal. Signs, blanks, units, exponents and hex are refused. The last
// values reach the largest 32-bit int, pass it, and pass 64 bits, so a parser that wrapped around
// on overflow could not be relied on to refuse them.
INSTANTIATE_TEST_SUITE_P(
    Values, Duration,
    ::testing::Values(DurationCase{"30", 30}, DurationCase{"1", 1}, DurationCase{"0030", 30},
                      DurationCase{"86400", 86400}, DurationCase{"60", 60},
                      DurationCase{"86401", 60}, DurationCase{"+45", 60}, DurationCase{"30x", 60},
                      DurationCase{"x30", 60}, DurationCase{"3 0", 60}, DurationCase{"0", 60},
                      DurationCase{"-5", 60}, DurationCase{"-0", 60}, DurationCase{"", 60},
                      DurationCase{"1e3", 60}, DurationCase{"60s", 60}, DurationCase{"0x10", 60},
                      // Tokens that never expire are not a duration.
                      DurationCase{"2147483647", 60}, DurationCase{"2147483648", 60},
                      DurationCase{"99999999999999999999", 60}));

TEST_F(Duration, IsReadAlsoWhenPasstokensAreOff) {
  // Enable is absent, which leaves the mode disabled, yet Duration is still taken.
  configure("[Passtoken]\nDuration = 30\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
  EXPECT_EQ(test_pt().settings.duration, 30);
}

// ---- The passtoken key ---------------------------------------------------------------------

class Key : public ModuleFixture {};

// The key includes the blank inside the text but not the one after the equals sign.
TEST_F(Key, SecretTextIsTheKey) {
  configure("[Passtoken]\nEnable = self\nSecret = text key\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(installed_key(), "text key");
  EXPECT_TRUE(lock_is_free());
}

// The std::string is built with an explicit length of 8, because a plain literal would end at the
// NUL after the "k". A Secret is configured as well, so the test also shows that the file wins
// over it.
TEST_F(Key, SecretFileBytesAreTheKey) {
  // Binary bytes, a NUL and line ends among them, come through unchanged.
  const std::string bytes("k\0y\r\nz\x80\xff", 8);
  const std::string path = write_file("secret.bin", bytes);
  configure("[Passtoken]\nEnable = any\nSecretFile = " + path + "\nSecret = text key\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(installed_key(), bytes);
}

TEST_F(Key, SecretFileOverOneChunkIsReadWhole) {
  // The sizes lie just below, at and just above 1024, then at two full chunks and at several with
  // a rest: 5000 is 4 * 1024 + 904.
  for (const std::size_t size : {1023u, 1024u, 1025u, 2048u, 5000u}) {
    SCOPED_TRACE(size);
    // gtest runs SetUp and TearDown once per test, so each size renews the fixture by hand. The
    // calls stay paired: this TearDown closes the previous SetUp, and gtest's own closes the last
    // one.
    TearDown();
    SetUp();
    std::string bytes(size, '\0');
    // Neighbouring bytes always differ, so a lost or doubled byte shifts what follows and breaks
    // the comparison. The pattern holds NULs too: at i = 219 it gives 1536, which is 6 * 256 and
    // so masks to 0.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string path = write_file("secret.bin", bytes);
    configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(installed_key(), bytes);
  }
}

// A SecretFile that gives no key is never replaced by Secret or by the
// built-in key: passtokens are then refused, and the log says which setting
// failed and why.
struct BrokenFileCase {
  // Selects the set-up branch in the loop below and labels the failure output, so a new row needs
  // a branch there unless a plain missing file or a good one is what it wants.
  const char* name;
  // Has to match the reason in the log message word for word.
  const char* cause;
  bool posix_only;  // POSIX file types and mode bits; Windows has neither
};

TEST_F(Key, ASecretFileThatGivesNoKeyIsRefusedLoudly) {
  namespace fs = std::filesystem;
  const BrokenFileCase cases[] = {
      {"missing", "no such file", false},
      {"directory", "not a regular file", false},
      {"fifo", "not a regular file", true},
      {"empty", "empty", false},
      {"too large", "larger than 64 KiB", false},
      {"group readable", "group or others may access it (mode must be 0600 or 0400)", true},
      {"others writable", "group or others may access it (mode must be 0600 or 0400)", true},
      {"owner executable", "group or others may access it (mode must be 0600 or 0400)", true},
      // Giving a file away takes root, which the test suites run as.
      {"foreign owner", "owned by another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.posix_only) continue;
#endif
    // A fresh directory, host and log for each case; otherwise the key path and log lines of one
    // case could reach the next.
    TearDown();
    SetUp();
    const std::string name = c.name;
    // Nothing is created at this path for "missing"; the other cases put something there first.
    std::string path = (dir / "key").string();
    if (name == "directory") {
      fs::create_directory(path);
    } else if (name == "fifo") {
#ifndef _WIN32
      // Nobody writes to this fifo, and an ordinary blocking open for reading would wait for a
      // writer. The case can only finish if init does not wait.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
    } else if (name == "empty") {
      path = write_file("key", "");
    } else if (name == "too large") {
      // 65537 bytes, one more than the limit of 64 KiB.
      path = write_file("key", std::string(64 * 1024 + 1, 'k'));
    } else if (name != "missing") {
      // The remaining cases start from a file with usable content, so only its mode or owner can
      // be the reason for refusal.
      path = write_file("key", "a good key");
      // Each case adds a single bit to the mode. From 0600 they give 0640, 0602 and 0700; the last
      // is refused although it gives group and others nothing, since only 0600 and 0400 pass.
      if (name == "group readable") fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
      if (name == "others writable") fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
      if (name == "owner executable") fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
#ifndef _WIN32
      // This case is last in the table, so where the test lacks root the ASSERT below ends it only
      // after the other cases have run.
      if (name == "foreign owner") {
        // Owned by neither this user nor root.
        ASSERT_EQ(geteuid(), 0u) << "giving the file to another user takes root";
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
#endif
    }
    // Secret holds a good key on purpose: falling back to it would make the null checks below
    // fail.
    configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\nSecret = text key\n");
    // An unusable key file does not stop the module from starting. It only leaves passtokens
    // without a key, which the error line of severity 8 reports.
    ASSERT_EQ(init(), 0);
    // Null and length 0 mean no key at all; the built-in key, in place before init, has been taken
    // out as well.
    EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].bytes, nullptr);
    EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].length, 0u);
    EXPECT_NE(test_pt().table, nullptr);
    EXPECT_TRUE(log.contains(1010, 8, "Passtoken key not read from SecretFile " + path + ": " + c.cause +
                                          "; passtoken requests are refused"));
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(logged_initialized(log));
  }
}

TEST_F(Key, AProtectedReadOnlyFileIsTaken) {
  const std::string path = write_file("key", "read-only key");
  // Without further options permissions() replaces the whole mode, so on POSIX the file ends up at
  // exactly 0400.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(installed_key(), "read-only key");
  EXPECT_EQ(warnings(log), 0);
}

TEST_F(Key, SecretBesideAWorkingSecretFileIsSaidToBeUnused) {
  const std::string path = write_file("key", "file key");
  configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\nSecret = text key\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(installed_key(), "file key");
  // The warning names the unused setting but not its value, which would put key text in the log.
  EXPECT_TRUE(log.contains(1011, 4, "Secret not taken (SecretFile is given): the key is read from SecretFile"));
  // The text of the key itself is in no log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("text key"), std::string::npos) << line;
}

TEST_F(Key, EmptySecretFileNameFallsBackToSecret) {
  // An empty path counts as no file given, so Secret is used. A path that names an unusable file
  // gets no such fallback.
  configure("[Passtoken]\nEnable = self\nSecretFile =\nSecret = fallback\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(installed_key(), "fallback");
  EXPECT_TRUE(log.contains(1011, 4, "SecretFile = \"\" not taken (an empty path): Secret is used"));
}

TEST_F(Key, EmptySecretIsRefusedLoudly) {
  configure("[Passtoken]\nEnable = self\nSecret =\n");
  ASSERT_EQ(init(), 0);
  // A Secret that is given but empty is not treated as absent: the built-in key does not step in.
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].bytes, nullptr);
  EXPECT_TRUE(log.contains(1010, 8, "Passtoken key not read from Secret: empty; passtoken requests are refused"));
}

TEST_F(Key, WithoutAConfiguredKeyTheBuiltInKeyIsInForceAndSaidToBe) {
  configure("[Passtoken]\nEnable = self\n");
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  EXPECT_TRUE(log.contains(1011, 4, "No passtoken key configured (Secret or SecretFile): the built-in key is in force"));
}

TEST_F(Key, ABuildWithoutABuiltInKeyHasNoKeyUntilOneIsConfigured) {
  // Has to come before init, which otherwise finds the built-in key in place. The INI text is the
  // same as in the test above, so the different outcome comes from the build's key alone.
  reset_without_builtin_key();
  configure("[Passtoken]\nEnable = self\n");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(test_pt().keys[PT_SLOT_CURRENT].bytes, nullptr);
  EXPECT_FALSE(pt_has_key(test_pt()));
  EXPECT_TRUE(log.contains(1011, 4, "No passtoken key configured (Secret or SecretFile): passtoken requests are refused"));
}

TEST_F(Key, NotInstalledWhilePasstokensAreOff) {
  configure("[Passtoken]\nEnable = no\nSecret = text key\n");
  ASSERT_EQ(init(), 0);
  // The configured text was not installed: the current slot still holds the built-in key.
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  EXPECT_EQ(test_pt().table, nullptr);
}

TEST_F(Key, NoStorageForTheSecretFileFailsWithThree) {
  // The first allocation is the file's storage, sized from the file.
  const std::string path = write_file("secret.bin", std::string(1500, 'k'));
  configure("[Passtoken]\nEnable = self\nSecretFile = " + path + "\nSecret = text key\n");
  // Refuses the first allocation from here on; the 0 after init switches this off again.
  plat_test_fail_alloc(1);
  // Storage trouble makes init itself fail, whereas the other unusable key files leave it at 0.
  EXPECT_EQ(init(), 3);
  plat_test_fail_alloc(0);
  EXPECT_TRUE(log.contains(1010, 8, "Passtoken key not read from SecretFile " + path +
                                        ": no memory; passtoken requests are refused"));
  // Two error lines are expected: the one above gives the file and the cause, this one the reason
  // why init gave up.
  EXPECT_TRUE(log.contains(1010, 8, "Could not allocate storage"));
  EXPECT_FALSE(logged_initialized(log));
  EXPECT_TRUE(pt_is_default_key(test_pt().keys[PT_SLOT_CURRENT].bytes));
  // The file is read before the facility starts, so a failure at that point leaves no ticket table
  // behind.
  EXPECT_EQ(test_pt().table, nullptr);
}

// ---- Without a configuration ------------------------------------------------------------------

TEST_F(ModuleFixture, WithoutService16DefaultsApply) {
  // Had this file been read, "batch" would have made init return 4, so the 0 below proves that it
  // was not.
  configure("[Operation]\nType = batch\n[Passtoken]\nEnable = yes\n");
  ManagerServices services = *host->services();
  services.slot[QV_SVC_CONFIG_OPEN] = 0;
  EXPECT_EQ(init_with(&services, host->init_block()), 0);
  EXPECT_EQ(module_state().settings.logon_type, 3);
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
  // Running without a configuration is not worth a warning: the success line stands alone.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(logged_initialized(log));
}

TEST_F(ModuleFixture, ConfigurationThatCannotBeOpenedGivesDefaults) {
  // The host is built around a file that does not exist, so the open service is there but fails.
  make_host((dir / "absent.ini").string());
  EXPECT_EQ(init(), 0);
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
  EXPECT_TRUE(logged_initialized(log));
}

TEST_F(ModuleFixture, NoConfigurationNameGivesDefaults) {
  // "batch" is again the tell-tale: reading this file through the host by mistake would turn a 0
  // into a 4.
  configure("[Operation]\nType = batch\n");
  // A null init block, and a block whose name pointer is null or empty.
  EXPECT_EQ(init_with(host->services(), nullptr), 0);
  // All bytes are zero, so the name pointer in the block reads as null.
  std::vector<unsigned char> block(QV_INIT_BLOCK_MIN_SIZE, 0);
  EXPECT_EQ(init_with(host->services(), block.data()), 0);
  const char* empty = "";
  // Copies the bytes of the pointer itself, not the text it points to, because the block holds an
  // address at that offset.
  std::memcpy(block.data() + QV_INIT_CONFIG_NAME_OFFSET, &empty, sizeof empty);
  EXPECT_EQ(init_with(host->services(), block.data()), 0);
  EXPECT_EQ(module_state().settings.logon_type, 3);
}

TEST_F(ModuleFixture, NameIsReadFromByte1308) {
  // Interactive is stored as 2, unlike the default 3, so the final check proves that the name was
  // found and the file read.
  configure("[Operation]\nType = interactive\n");
  // The same name at an unaligned copy of the block: read with memcpy.
  std::vector<unsigned char> raw(QV_INIT_BLOCK_MIN_SIZE + 1, 0);
  const std::string path = (dir / "qvesm.ini").string();
  // Points into path, which has to stay alive until init has used the name.
  const char* name = path.c_str();
  std::memcpy(raw.data() + 1 + QV_INIT_CONFIG_NAME_OFFSET, &name, sizeof name);
  // The extra byte in raw lets the block start one byte late. A plain pointer load from a
  // misaligned address is undefined, so init has to copy the pointer out.
  EXPECT_EQ(init_with(host->services(), raw.data() + 1), 0);
  EXPECT_EQ(module_state().settings.logon_type, 2);
}

// ---- The services --------------------------------------------------------------------------

TEST_F(ModuleFixture, MissingServicesGiveTwoWithoutAMessage) {
  configure("[Passtoken]\nEnable = yes\n");
  EXPECT_EQ(init_with(nullptr, host->init_block()), 2);
  ManagerServices services = *host->services();
  // Values on both sides of the accepted level 1, so neither a check for non-zero nor one for "at
  // least 1" would pass.
  for (const qv_word level : {qv_word{0}, qv_word{2}, qv_word{-1}}) {
    services.slot[QV_SVC_LEVEL] = level;
    EXPECT_EQ(init_with(&services, host->init_block()), 2);
  }
  // The vector with the wrong level does carry a working log service, but init must not use any
  // slot before the level is accepted.
  EXPECT_TRUE(log.entries().empty());
  // Nothing was copied: the module has no log service to call.
  EXPECT_EQ(module_state().facility.services.slot[QV_SVC_LOG], 0);
  EXPECT_EQ(test_pt().settings.mode, PT_MODE_DISABLED);
}

TEST_F(ModuleFixture, CopiesTheServiceVector) {
  configure("[Operation]\nDomain = CORP\n");
  // A copy owned by the test, which can be changed after init without touching the host's own
  // vector.
  ManagerServices services = *host->services();
  ASSERT_EQ(init_with(&services, host->init_block()), 0);
  // Later changes to the host's vector do not reach the module.
  const qv_word log_slot = services.slot[QV_SVC_LOG];
  services.slot[QV_SVC_LOG] = 0;
  EXPECT_EQ(module_state().facility.services.slot[QV_SVC_LOG], log_slot);
}

TEST_F(ModuleFixture, NoLogServiceNoMessages) {
  configure("[Operation]\nType = batch\n");
  ManagerServices services = *host->services();
  services.slot[QV_SVC_LOG] = 0;
  // The result code still reports the failure. With the slot at 0 init has to skip the call, since
  // there is no function to jump to.
  EXPECT_EQ(init_with(&services, host->init_block()), 4);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ModuleFixture, NoSharedMemoryFailsWithThree) {
  configure("[Passtoken]\nEnable = self\n");
  ManagerServices services = *host->services();
  services.slot[QV_SVC_SHARED_MEMORY] = 0;
  // The same 3 as for refused storage; only the log message tells the two apart.
  EXPECT_EQ(init_with(&services, host->init_block()), 3);
  EXPECT_TRUE(log.contains(1010, 8,
                           "Could not allocate shared memory: the host offers no shared-memory "
                           "service"));
  EXPECT_FALSE(logged_initialized(log));
}

}  // namespace
