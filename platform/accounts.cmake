# SPDX-License-Identifier: Apache-2.0
# The account services. qvesm_accounts is the real one for this OS; whatever
# links the module picks it (tests of the request code link a scripted double
# instead, so the request library itself links neither).
if(QVESM_WINDOWS)
  qvesm_library(qvesm_accounts SOURCES accounts_win.cpp LIBS qvesm_platform advapi32 netapi32)
else()
  find_library(QVESM_PAM_LIBRARY pam REQUIRED)
  find_path(QVESM_PAM_INCLUDE security/pam_appl.h REQUIRED)
  qvesm_library(qvesm_accounts SOURCES accounts_pam.cpp LIBS qvesm_platform ${QVESM_PAM_LIBRARY})
  target_include_directories(qvesm_accounts PRIVATE ${QVESM_PAM_INCLUDE})
endif()
