# SPDX-License-Identifier: Apache-2.0
# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
# Stripping a PE file rewrites its header, and binutils then stamps the time
# of the strip into it unless SOURCE_DATE_EPOCH says otherwise; cpack strips
# while it installs into its staging folder, so the date goes into cpack's
# own environment, where every tool it runs finds it. A date the packager
# chose wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QVESM_SOURCE_DATE_EPOCH}")
endif()
