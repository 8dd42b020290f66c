// SPDX-License-Identifier: Apache-2.0
// A pause of the calling thread.
#pragma once

void plat_sleep_ms(unsigned milliseconds);
// Any thread may call. Test hook: replace the pause (null restores the real
// one), so a test can see that a pause was asked for without waiting for it;
// the hook is atomic and may be set at any time.
void plat_test_set_sleep(void (*fn)(unsigned milliseconds));
