// SPDX-License-Identifier: Apache-2.0
// The record accessors put every field at its published offset, the same from
// C as from C++, and never rely on the record's alignment.
#include "records_c.h"

#include <qvesm/records.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Checks that request, ACEE and service records have one layout whichever language touches them.
// Functions compiled as C fill zeroed buffers, and the tests read the result as raw bytes at the
// offset constants, through the accessors called from C++, and in part through C again. The raw
// reads copy with memcpy because the request starts at an odd address, where dereferencing a typed
// pointer would be undefined.
template <typename T>
T raw(const std::uint8_t* base, std::size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

// One byte past an aligned start, so every pointer field is misaligned.
struct Misaligned {
  // The alignment fixes the base, so at() gives an odd address on every run. Of the 17 extra bytes
  // one makes up for that shift. The zero fill matters too: the search for stray writes relies on
  // untouched bytes being 0.
  alignas(16) std::array<std::uint8_t, QV_REQ_MIN_SIZE + 17> bytes{};
  std::uint8_t* at() { return bytes.data() + 1; }
};

TEST(Records, CWritesLandAtThePublishedOffsets) {
  Misaligned req;
  Misaligned acee;
  int datum = 0;
  records_c_fill_request(req.at(), acee.at(), &datum);
  const std::uint8_t* r = req.at();
  EXPECT_EQ(r[QV_REQ_KIND_OFFSET], REQ_KIND_GENERATE);
  EXPECT_EQ(r[QV_REQ_FLAGS_OFFSET], REQF_BUILD_ACEE | REQF_PASSTOKEN);
  // Plain numbers, although the C side wrote named constants: if a constant changed, both sides
  // would move together and only a literal would show it.
  EXPECT_EQ(r[QV_REQ_RC_OFFSET], 8);
  EXPECT_EQ(r[QV_REQ_ESM_RC_OFFSET], 104);
  EXPECT_EQ(r[QV_REQ_REASON_OFFSET], 16);
  EXPECT_EQ(raw<std::uint16_t>(r, QV_REQ_DATA_LENGTH_OFFSET), 0x1234);
  EXPECT_EQ(raw<void*>(r, QV_REQ_DATA_OFFSET), &datum);
  EXPECT_EQ(raw<void*>(r, QV_REQ_ACEE_OFFSET), acee.at());
  // Nothing else was written.
  for (std::size_t i = 0; i < QV_REQ_MIN_SIZE; ++i) {
    // Multi-byte fields count with their full width, two bytes for the data length and a whole
    // pointer for the other two. A new field written by the C function must be added here, or its
    // bytes are reported as stray.
    const bool field = i == QV_REQ_KIND_OFFSET || i == QV_REQ_FLAGS_OFFSET ||
                       (i >= QV_REQ_RC_OFFSET && i <= QV_REQ_REASON_OFFSET) ||
                       (i >= QV_REQ_DATA_LENGTH_OFFSET && i < QV_REQ_DATA_LENGTH_OFFSET + 2) ||
                       (i >= QV_REQ_ACEE_OFFSET && i < QV_REQ_ACEE_OFFSET + sizeof(void*)) ||
                       (i >= QV_REQ_DATA_OFFSET && i < QV_REQ_DATA_OFFSET + sizeof(void*));
    if (!field) {
      EXPECT_EQ(r[i], 0) << "offset " << i;
    }
  }
}

TEST(Records, CppReadsWhatCWrote) {
  Misaligned req;
  Misaligned acee;
  int datum = 0;
  records_c_fill_request(req.at(), acee.at(), &datum);
  EXPECT_EQ(qv_req_kind(req.at()), unsigned{REQ_KIND_GENERATE});
  EXPECT_EQ(qv_req_flags(req.at()), unsigned{REQF_BUILD_ACEE | REQF_PASSTOKEN});
  const QvCodes codes = qv_req_codes(req.at());
  EXPECT_EQ(codes.rc, 8);
  EXPECT_EQ(codes.esm_rc, 104);
  EXPECT_EQ(codes.reason, 16);
  // The C side packs the codes into one number, here 524288 + 26624 + 16 = 550928, so swapped
  // fields would change the sum.
  EXPECT_EQ(records_c_sum_codes(req.at()), 8u * 65536u + 104u * 256u + 16u);
  EXPECT_EQ(qv_req_data(req.at()), &datum);
  EXPECT_EQ(qv_req_acee(req.at()), acee.at());
  EXPECT_EQ(qv_req_data_length(req.at()), 0x1234u);
}

TEST(Records, AceeTextFieldsAreCutAtEightAndCarryTheirLength) {
  struct Case {
    const char* user;
    const char* group;
    unsigned user_length, group_length;
  };
  // "exactly8" fills its field and leaves no room for a terminator, so readers must go by the
  // length byte. "muchlongername" is stored as "muchlong" with length 8, and a null text counts as
  // length 0.
  const Case cases[] = {
      {"demo", "staff", 4, 5},
      {"exactly8", "", 8, 0},
      {"muchlongername", "groupnamelong", 8, 8},
      {nullptr, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, QV_ACEE_MIN_SIZE + 4> acee{};
    records_c_fill_acee(acee.data(), c.user, c.group);
    EXPECT_EQ(qv_acee_user_length(acee.data()), c.user_length);
    EXPECT_EQ(qv_acee_group_length(acee.data()), c.group_length);
    EXPECT_EQ(acee[QV_ACEE_USER_LENGTH_OFFSET], c.user_length);
    EXPECT_EQ(acee[QV_ACEE_GROUP_LENGTH_OFFSET], c.group_length);
    // memcmp must not be given a null pointer, even for zero bytes.
    if (c.user != nullptr) {
      EXPECT_EQ(std::memcmp(qv_acee_user(acee.data()), c.user, c.user_length), 0);
    }
    if (c.group != nullptr) {
      EXPECT_EQ(std::memcmp(qv_acee_group(acee.data()), c.group, c.group_length), 0);
    }
    // The user field never spills into the group's length byte.
    EXPECT_EQ(acee[QV_ACEE_USER_OFFSET + QV_ACEE_FIELD_SIZE], c.group_length);
    // First of the four spare bytes behind the record; a group text that ran over the end would
    // show here.
    EXPECT_EQ(acee[QV_ACEE_MIN_SIZE], 0);
  }
}

qv_word log_stub(qv_word, qv_word, const char*, qv_word, qv_word) { return 7; }

TEST(Records, ServiceSlotsReadTheSameFromCAndCpp) {
  ManagerServices services{};
  EXPECT_EQ(service_fn<qv_log_fn>(services, QV_SVC_LOG), nullptr);
  EXPECT_EQ(records_c_log_slot(&services), 0);
  // A slot holds the function's address as an integer word, and 0 stands for an absent service,
  // read back as a null pointer. The call below returns the stub's 7, which shows that the address
  // survived both conversions.
  services.slot[QV_SVC_LOG] = reinterpret_cast<qv_word>(&log_stub);
  const auto log = service_fn<qv_log_fn>(services, QV_SVC_LOG);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log(0, 0, "", 0, 0), 7);
  EXPECT_EQ(records_c_log_slot(&services), reinterpret_cast<qv_word>(&log_stub));
}

}  // namespace
